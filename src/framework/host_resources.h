// Decoding of the host's Backup and Restore resources, apart from the wire
// messages so that it builds and runs without the protocol code.
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/framework/action.h"

namespace calvane::framework {

// The host's Backup and Restore resources as JSON. Any JSON object (or null)
// is accepted and kept unread; malformed JSON, including an empty field, fails
// with the parser's text, and any other JSON value is refused. Errors record
// no stack: the service records it where decoding failed.
Result<Backup> DecodeBackup(std::string_view bytes);
Result<Restore> DecodeRestore(std::string_view bytes);

}  // namespace calvane::framework
