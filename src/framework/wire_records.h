// Translations between the action records and the wire messages. The host's
// resources are decoded in host_resources.h.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "Shared.pb.h"
#include "src/base/error.h"
#include "src/framework/action.h"
#include "src/framework/host_resources.h"

namespace calvane::framework {

// Lists keep their order; empty lists stay absent on the wire.
generated::ResourceSelector ResourceSelectorToProto(const ResourceSelector& selector);
generated::ResourceIdentifier ResourceIdentifierToProto(const ResourceIdentifier& id);

// A request's item bytes moved into the answer rather than copied. gRPC
// hands a handler its request as const, but the message is made for that
// call alone and dropped when the handler returns, and nothing reads the
// field after the answer takes it.
inline std::string TakeRequestBytes(const std::string& field) { return std::move(const_cast<std::string&>(field)); }

}  // namespace calvane::framework
