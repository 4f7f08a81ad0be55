// The factories the program entry registers for the two actions. The handler
// registry calls one with its server logger the first time a request names
// the action, and keeps the instance.
#pragma once

#include <functional>
#include <memory>

#include "src/base/error.h"
#include "src/framework/action.h"
#include "src/kube/client.h"
#include "src/log/log.h"

namespace calvane::policy {

using ActionInitializer = std::function<Result<std::unique_ptr<Handler>>(FieldLogger&)>;

// Each factory keeps a reference to `mapper`, which must outlive every action
// it makes. They never fail and never talk to the cluster.
ActionInitializer newBackupItemAction(kube::CachedMapper& mapper);
ActionInitializer newRestoreItemAction(kube::CachedMapper& mapper);

}  // namespace calvane::policy
