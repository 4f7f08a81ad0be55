// Kubeconfig files parsed once and reused while they are unchanged.
#pragma once

#include <memory>
#include <string>

#include "src/base/error.h"
#include "src/kube/kubeconfig.h"

namespace calvane::kube {

// The parsed file at `path`, or nullptr when no file is there. A file is
// parsed again when its device, inode, size, modification or change time
// (in nanoseconds) differ from the cached parse, and also while it was
// changed too recently for its times to tell edits apart, so an edit is seen
// by the next load. Errors read "error loading config file "<path>": <why>".
// Safe for concurrent use.
Result<std::shared_ptr<const Kubeconfig>> LoadKubeconfigFile(const std::string& path);

}  // namespace calvane::kube
