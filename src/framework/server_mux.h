// The registry of named handlers of one plug-in kind.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/log/log.h"
#include "src/framework/action.h"
#include "src/framework/plugin_kinds.h"
#include "src/framework/plugin_name.h"

namespace calvane::framework {

// Makes a handler instance; given the server logger. Called at most once per
// successful lookup of a name, and again after it failed.
using HandlerInitializer = std::function<Result<std::unique_ptr<Handler>>(FieldLogger&)>;

// Safe for concurrent use. Names are registered on the start-up thread before
// serving; lookups come from request threads. Handler instances are made by
// the first successful lookup of their name and owned here for good.
class ServerMux {
 public:
  // `serverLog` is handed to every initializer and must outlive the registry.
  ServerMux(PluginKind kind, FieldLogger& serverLog) : kind_(kind), serverLog_(serverLog) {}
  ServerMux(const ServerMux&) = delete;
  ServerMux& operator=(const ServerMux&) = delete;

  // Stores the initializer under `name`. An invalid or duplicate name is only
  // logged, at error level, and leaves the registry as it was.
  void Register(std::string name, HandlerInitializer initializer);

  // The registered names in ascending byte order.
  std::vector<std::string> Names() const;

  // The instance registered under `name`, made on first use. Fails with the
  // not-found error for unknown names, or with the initializer's own error,
  // in which case nothing is kept and the next lookup calls it again.
  Result<Handler*> GetHandler(std::string_view name);

  PluginKind Kind() const { return kind_; }
  FieldLogger& ServerLog() const { return serverLog_; }

 private:
  const PluginKind kind_;
  FieldLogger& serverLog_;

  mutable std::mutex mu_;
  std::map<std::string, HandlerInitializer, std::less<>> initializers_;    // guarded by mu_
  std::map<std::string, std::unique_ptr<Handler>, std::less<>> handlers_;  // guarded by mu_
};

std::unique_ptr<ServerMux> NewServerMux(PluginKind kind, FieldLogger& serverLog);

}  // namespace calvane::framework
