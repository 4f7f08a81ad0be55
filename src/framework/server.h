// The plug-in server: what the program registers its actions with and then
// starts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/framework/config.h"
#include "src/framework/flag_set.h"
#include "src/framework/server_mux.h"
#include "src/log/log.h"
#include "src/transport/serve.h"

namespace calvane::framework {

// The environment variable in which the host passes HostCookie.
inline constexpr char kCookieKey[] = "ORMUND_PLUGIN";

// Used from the start-up thread only: create, register, then Serve once.
// Every registration returns the server itself so that calls can be chained;
// a rejected name is only logged.
class Server {
 public:
  virtual ~Server() = default;

  // Binds "log-level" and "log-format" to `flags` (which must outlive the
  // server) and has it skip flags it does not know; Serve then parses it.
  virtual Server& BindFlags(FlagSet& flags) = 0;

  virtual Server& RegisterBackupItemAction(std::string name, HandlerInitializer initializer) = 0;
  virtual Server& RegisterBackupItemActionV2(std::string name, HandlerInitializer initializer) = 0;
  virtual Server& RegisterVolumeSnapshotter(std::string name, HandlerInitializer initializer) = 0;
  virtual Server& RegisterObjectStore(std::string name, HandlerInitializer initializer) = 0;
  virtual Server& RegisterRestoreItemAction(std::string name, HandlerInitializer initializer) = 0;
  virtual Server& RegisterRestoreItemActionV2(std::string name, HandlerInitializer initializer) = 0;
  virtual Server& RegisterDeleteItemAction(std::string name, HandlerInitializer initializer) = 0;
  virtual Server& RegisterItemBlockAction(std::string name, HandlerInitializer initializer) = 0;

  using Initializers = std::map<std::string, HandlerInitializer>;
  virtual Server& RegisterBackupItemActions(Initializers initializers) = 0;
  virtual Server& RegisterBackupItemActionsV2(Initializers initializers) = 0;
  virtual Server& RegisterVolumeSnapshotters(Initializers initializers) = 0;
  virtual Server& RegisterObjectStores(Initializers initializers) = 0;
  virtual Server& RegisterRestoreItemActions(Initializers initializers) = 0;
  virtual Server& RegisterRestoreItemActionsV2(Initializers initializers) = 0;
  virtual Server& RegisterDeleteItemActions(Initializers initializers) = 0;
  virtual Server& RegisterItemBlockActions(Initializers initializers) = 0;

  virtual Config& GetConfig() = 0;
  // The server logger, which every handler is made with.
  virtual FieldLogger& Log() = 0;

  // Sets the log level, fixes the list of offered plug-ins (each with
  // `args[0]` as its command) and hands every kind's plug-in object and the
  // handshake settings to the transport. Returns when serving has ended, or at
  // once when bound flags fail to parse. Arguments after the first are read
  // only by bound flags.
  virtual void Serve(const std::vector<std::string>& args) = 0;
};

// Runs the transport until serving ends.
using ServeTransportFunc = std::function<void(const transport::ServeConfig&)>;

struct ServerOptions {
  // Default: transport::ServeTransport.
  ServeTransportFunc ServeTransport;
  // Default: NewServerLogger().
  std::unique_ptr<FieldLogger> Log;
};

std::unique_ptr<Server> NewServer(ServerOptions options = {});

}  // namespace calvane::framework
