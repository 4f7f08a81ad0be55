/*
 * Builds the server that a plug-in binary runs. It holds one plugin object per kind, each with a
 * registry of named handler initializers, along with the logger, the configuration and the
 * function that runs the transport. Callers bind flags and register handlers by name, then call
 * Serve. Serve parses the flags if that is still needed, sets the log level and builds the plug-in
 * lister from every registered name. Finally it hands all plugins to the transport together with
 * the handshake.
 */
#include "src/framework/server.h"

#include <fmt/ranges.h>

#include <cctype>

#include "src/base/build_settings.h"
#include "src/framework/kind_plugins.h"

namespace calvane::framework {
namespace {

// The first of the three handshake values that Serve passes to the transport.
constexpr unsigned kProtocolVersion = 2;

// Used only for the debug line about the log level. Characters go through unsigned char because
// passing a negative char to toupper is undefined.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Every kind plugin gets a base for its kind whose logger wraps the server's logger. That logger
// must therefore outlive the plugin.
template <class Plugin>
std::unique_ptr<Plugin> newKindPlugin(PluginKind kind, FieldLogger& log) {
  return std::make_unique<Plugin>(NewPluginBase(kind, {ServerLogger(log)}));
}

class server final : public Server {
 public:
  // Members are initialized in declaration order and log_ is declared first, so *log_ already
  // exists when each kind plugin is built below. It is also destroyed last. The default logger and
  // transport are used when the options leave them empty.
  explicit server(ServerOptions options)
      : log_(options.Log ? std::move(options.Log) : NewServerLogger()),
        config_(GetDefaultConfig()),
        serveTransport_(options.ServeTransport ? std::move(options.ServeTransport) : transport::ServeTransport),
        backupItemAction_(newKindPlugin<BackupItemActionPlugin>(PluginKind::kBackupItemAction, *log_)),
        backupItemActionV2_(newKindPlugin<BackupItemActionV2Plugin>(PluginKind::kBackupItemActionV2, *log_)),
        volumeSnapshotter_(newKindPlugin<VolumeSnapshotterPlugin>(PluginKind::kVolumeSnapshotter, *log_)),
        objectStore_(newKindPlugin<ObjectStorePlugin>(PluginKind::kObjectStore, *log_)),
        restoreItemAction_(newKindPlugin<RestoreItemActionPlugin>(PluginKind::kRestoreItemAction, *log_)),
        restoreItemActionV2_(newKindPlugin<RestoreItemActionV2Plugin>(PluginKind::kRestoreItemActionV2, *log_)),
        deleteItemAction_(newKindPlugin<DeleteItemActionPlugin>(PluginKind::kDeleteItemAction, *log_)),
        itemBlockAction_(newKindPlugin<ItemBlockActionPlugin>(PluginKind::kItemBlockAction, *log_)) {}

  // Only a pointer is kept, so `flags` must outlive the call to Serve, which parses it later.
  Server& BindFlags(FlagSet& flags) override {
    flagSet_ = &flags;
    flags.Var("log-level",
              fmt::format("The level at which to log. Valid values are {}.",
                          fmt::join(config_.LogLevel.AllowedValues(), ", ")),
              config_.LogLevel.String(), [this](std::string_view v) { return config_.LogLevel.Set(v); });
    flags.Var("log-format",
              fmt::format("The format for log output. Valid values are {}.",
                          fmt::join(config_.LogFormat.AllowedValues(), ", ")),
              config_.LogFormat.String(), [this](std::string_view v) { return config_.LogFormat.Set(v); });
    flags.SkipUnknownFlags(true);
    return *this;
  }

  // Each single registration forwards to reg with its kind's base. What happens to a duplicate
  // name is left to PluginBase::Register.
  Server& RegisterBackupItemAction(std::string name, HandlerInitializer init) override {
    return reg(backupItemAction_->Base(), std::move(name), std::move(init));
  }
  Server& RegisterBackupItemActionV2(std::string name, HandlerInitializer init) override {
    return reg(backupItemActionV2_->Base(), std::move(name), std::move(init));
  }
  Server& RegisterVolumeSnapshotter(std::string name, HandlerInitializer init) override {
    return reg(volumeSnapshotter_->Base(), std::move(name), std::move(init));
  }
  Server& RegisterObjectStore(std::string name, HandlerInitializer init) override {
    return reg(objectStore_->Base(), std::move(name), std::move(init));
  }
  Server& RegisterRestoreItemAction(std::string name, HandlerInitializer init) override {
    return reg(restoreItemAction_->Base(), std::move(name), std::move(init));
  }
  Server& RegisterRestoreItemActionV2(std::string name, HandlerInitializer init) override {
    return reg(restoreItemActionV2_->Base(), std::move(name), std::move(init));
  }
  Server& RegisterDeleteItemAction(std::string name, HandlerInitializer init) override {
    return reg(deleteItemAction_->Base(), std::move(name), std::move(init));
  }
  Server& RegisterItemBlockAction(std::string name, HandlerInitializer init) override {
    return reg(itemBlockAction_->Base(), std::move(name), std::move(init));
  }

  // Each bulk registration registers every name and initializer pair in the order of `inits`.
  Server& RegisterBackupItemActions(Initializers inits) override {
    return regAll(backupItemAction_->Base(), std::move(inits));
  }
  Server& RegisterBackupItemActionsV2(Initializers inits) override {
    return regAll(backupItemActionV2_->Base(), std::move(inits));
  }
  Server& RegisterVolumeSnapshotters(Initializers inits) override {
    return regAll(volumeSnapshotter_->Base(), std::move(inits));
  }
  Server& RegisterObjectStores(Initializers inits) override { return regAll(objectStore_->Base(), std::move(inits)); }
  Server& RegisterRestoreItemActions(Initializers inits) override {
    return regAll(restoreItemAction_->Base(), std::move(inits));
  }
  Server& RegisterRestoreItemActionsV2(Initializers inits) override {
    return regAll(restoreItemActionV2_->Base(), std::move(inits));
  }
  Server& RegisterDeleteItemActions(Initializers inits) override {
    return regAll(deleteItemAction_->Base(), std::move(inits));
  }
  Server& RegisterItemBlockActions(Initializers inits) override {
    return regAll(itemBlockAction_->Base(), std::move(inits));
  }

  Config& GetConfig() override { return config_; }
  FieldLogger& Log() override { return *log_; }

  void Serve(const std::vector<std::string>& args) override {
    // Skipped when no flag set was bound, or when the caller has already parsed it.
    if (flagSet_ != nullptr && !flagSet_->Parsed()) {
      log_->Debug("Parsing flags");
      std::span<const std::string> rest(args);
      // args[0] is the command, so only the remaining arguments are flags. Empty args give no
      // flags and an empty command.
      if (!rest.empty()) rest = rest.subspan(1);
      if (Result<> parsed = flagSet_->Parse(rest); !parsed) {
        log_->Errorf("fail to parse the flags: {}", parsed.error().Text());
        return;
      }
    }

    // Read after parsing, so a log-level flag takes effect before anything else is logged.
    Level level = config_.LogLevel.Parse();
    log_->SetLevel(level);
    log_->Debugf("Setting log level to {}", upper(LevelName(level)));

    // Every listed entry carries this first argument as its command.
    std::string command = args.empty() ? std::string() : args.front();
    std::vector<PluginIdentifier> offered;
    // This order sets the lister's order: kinds in this sequence, names within a kind as Names()
    // gives them. PluginLister is not among these kinds, so the lister never lists itself.
    const std::pair<PluginKind, PluginBase*> kinds[] = {
        {PluginKind::kBackupItemAction, &backupItemAction_->Base()},
        {PluginKind::kBackupItemActionV2, &backupItemActionV2_->Base()},
        {PluginKind::kVolumeSnapshotter, &volumeSnapshotter_->Base()},
        {PluginKind::kObjectStore, &objectStore_->Base()},
        {PluginKind::kRestoreItemAction, &restoreItemAction_->Base()},
        {PluginKind::kRestoreItemActionV2, &restoreItemActionV2_->Base()},
        {PluginKind::kDeleteItemAction, &deleteItemAction_->Base()},
        {PluginKind::kItemBlockAction, &itemBlockAction_->Base()},
    };
    for (const auto& [kind, base] : kinds) {
      for (std::string& name : base->Names()) offered.push_back({command, kind, std::move(name)});
    }
    // Built here rather than in the constructor so that it sees every registration made before
    // Serve.
    pluginLister_ = std::make_unique<PluginListerPlugin>(NewPluginLister(std::move(offered)));

    transport::ServeConfig config;
    config.Handshake = {kProtocolVersion, kCookieKey, kHostCookie};
    // The keys are the names under which the transport receives each plugin. The lister is
    // included here, so it is served even though it is never listed.
    config.Plugins = {
        {"BackupItemAction", backupItemAction_.get()},
        {"BackupItemActionV2", backupItemActionV2_.get()},
        {"VolumeSnapshotter", volumeSnapshotter_.get()},
        {"ObjectStore", objectStore_.get()},
        {"PluginLister", pluginLister_.get()},
        {"RestoreItemAction", restoreItemAction_.get()},
        {"RestoreItemActionV2", restoreItemActionV2_.get()},
        {"DeleteItemAction", deleteItemAction_.get()},
        {"ItemBlockAction", itemBlockAction_.get()},
    };
    // Last step. The plugins and the lister it receives are owned by this server.
    serveTransport_(config);
  }

 private:
  Server& reg(PluginBase& base, std::string name, HandlerInitializer init) {
    base.Register(std::move(name), std::move(init));
    return *this;
  }
  // Names are passed as they are; each initializer is moved into its base.
  Server& regAll(PluginBase& base, Initializers inits) {
    for (auto& [name, init] : inits) base.Register(name, std::move(init));
    return *this;
  }

  std::unique_ptr<FieldLogger> log_;
  Config config_;
  FlagSet* flagSet_ = nullptr;
  ServeTransportFunc serveTransport_;
  std::unique_ptr<BackupItemActionPlugin> backupItemAction_;
  std::unique_ptr<BackupItemActionV2Plugin> backupItemActionV2_;
  std::unique_ptr<VolumeSnapshotterPlugin> volumeSnapshotter_;
  std::unique_ptr<ObjectStorePlugin> objectStore_;
  std::unique_ptr<RestoreItemActionPlugin> restoreItemAction_;
  std::unique_ptr<RestoreItemActionV2Plugin> restoreItemActionV2_;
  std::unique_ptr<DeleteItemActionPlugin> deleteItemAction_;
  std::unique_ptr<ItemBlockActionPlugin> itemBlockAction_;
  // Made by Serve; must outlive serving.
  std::unique_ptr<PluginListerPlugin> pluginLister_;
};

}  // namespace

std::unique_ptr<Server> NewServer(ServerOptions options) { return std::make_unique<server>(std::move(options)); }

}  // namespace calvane::framework
