// The part that every per-kind plug-in object shares: its kind's registry.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/log/log.h"
#include "src/framework/server_mux.h"

namespace calvane::framework {

class PluginBase;

// Configures a PluginBase being made for a kind.
using PluginOption = std::function<void(PluginBase&, PluginKind)>;

// Gives the plug-in a fresh registry of its kind bound to `log`, which must
// outlive it.
PluginOption ServerLogger(FieldLogger& log);

// Forwards to its registry. Safe for concurrent use as the registry is.
class PluginBase {
 public:
  PluginBase() = default;
  PluginBase(PluginBase&&) = default;
  PluginBase& operator=(PluginBase&&) = default;

  // Used only by the host side; never set in this program.
  FieldLogger* ClientLogger = nullptr;

  // REQUIRES for the four below: made with the ServerLogger option.
  void Register(std::string name, HandlerInitializer initializer) {
    mux_->Register(std::move(name), std::move(initializer));
  }
  std::vector<std::string> Names() const { return mux_->Names(); }
  Result<Handler*> GetHandler(std::string_view name) { return mux_->GetHandler(name); }
  // Stays at one address for the life of the plug-in, also when it moves.
  ServerMux& Mux() { return *mux_; }

 private:
  friend PluginOption ServerLogger(FieldLogger& log);
  std::unique_ptr<ServerMux> mux_;
};

PluginBase NewPluginBase(PluginKind kind, std::initializer_list<PluginOption> options);

}  // namespace calvane::framework
