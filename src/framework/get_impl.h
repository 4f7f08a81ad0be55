// The lookup every kind's service starts with: the named handler, checked to
// offer the kind's operations.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/framework/action.h"
#include "src/framework/server_mux.h"

namespace calvane::framework {

// The demangled name of the handler's dynamic type; "<nil>" for none.
std::string HandlerTypeName(const Handler* handler);

// The handler registered under `name`, as the kind's interface `Action`.
// Fails with the registry's error, or with "<type> <notKind>" (such as
// "... is not a backup item action") recording the stack here.
template <class Action>
Result<Action*> getImpl(ServerMux& mux, std::string_view name, std::string_view notKind) {
  Result<Handler*> handler = mux.GetHandler(name);
  if (!handler) return std::unexpected(std::move(handler.error()));
  auto* action = dynamic_cast<Action*>(*handler);
  if (action == nullptr) {
    return std::unexpected(Error::New(fmt::format("{} {}", HandlerTypeName(*handler), notKind)));
  }
  return action;
}

}  // namespace calvane::framework
