// Translations between the action records and the wire messages, and the
// decoding of the host's resources.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "Shared.pb.h"
#include "src/base/error.h"
#include "src/framework/action.h"

namespace calvane::framework {

// Lists keep their order; empty lists stay absent on the wire.
generated::ResourceSelector ResourceSelectorToProto(const ResourceSelector& selector);
generated::ResourceIdentifier ResourceIdentifierToProto(const ResourceIdentifier& id);

// The host's Backup and Restore resources as JSON. Any JSON object (or null)
// is accepted and kept unread; malformed JSON, including an empty field, fails
// with the parser's text, and any other JSON value is refused. Errors record
// no stack: the service records it where decoding failed.
Result<Backup> DecodeBackup(std::string_view bytes);
Result<Restore> DecodeRestore(std::string_view bytes);

// A request's item bytes moved into the answer rather than copied. gRPC
// hands a handler its request as const, but the message is made for that
// call alone and dropped when the handler returns, and nothing reads the
// field after the answer takes it.
inline std::string TakeRequestBytes(const std::string& field) { return std::move(const_cast<std::string&>(field)); }

}  // namespace calvane::framework
