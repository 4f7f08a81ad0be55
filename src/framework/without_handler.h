// What the services of kinds without handlers do with every call.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "src/base/error.h"
#include "src/framework/get_impl.h"
#include "src/framework/server_errors.h"

namespace calvane::framework {

// Looks up the named plug-in and fails with the lookup's error as a status
// error; nothing else of the request is read. A handler that is found cannot
// be served either: this program implements none of these kinds' operations.
template <class Kind>
Result<> LookupOnly(ServerMux& mux, std::string_view plugin, std::string_view notKind) {
  Result<Kind*> impl = getImpl<Kind>(mux, plugin, notKind);
  if (!impl) return std::unexpected(NewGRPCError(impl.error()));
  return std::unexpected(NewGRPCErrorWithCode(
      Error::New(fmt::format("{} operations are not implemented by this plug-in process", mux.Kind())),
      grpc::StatusCode::UNIMPLEMENTED));
}

}  // namespace calvane::framework
