/*
 * Holds the fixed list of offered plug-ins and turns it into the host's ListPlugins answer. The
 * service asks its lister and checks every entry's kind. It builds the reply in a local message,
 * which replaces the response only when all entries pass.
 */
#include "src/framework/plugin_lister.h"

#include <fmt/format.h>

#include "src/framework/server_errors.h"

namespace calvane::framework {
namespace {

class pluginLister final : public PluginLister {
 public:
  explicit pluginLister(std::vector<PluginIdentifier> plugins) : plugins_(std::move(plugins)) {}
  // Returns a copy of the list on each call; the member is const, so concurrent calls only read
  // it.
  Result<std::vector<PluginIdentifier>> ListPlugins() override { return plugins_; }

 private:
  const std::vector<PluginIdentifier> plugins_;
};

}  // namespace

std::unique_ptr<PluginLister> NewPluginLister(std::vector<PluginIdentifier> plugins) {
  return std::make_unique<pluginLister>(std::move(plugins));
}

grpc::Status PluginListerGRPCServer::ListPlugins(grpc::ServerContext*, const generated::Empty*,
                                                 generated::ListPluginsResponse* response) {
  // Not wrapped in GuardedCall; errors reach the host through ToGRPCStatus as the lister made
  // them.
  return ToGRPCStatus(listPlugins(*response));
}

Result<> PluginListerGRPCServer::listPlugins(generated::ListPluginsResponse& response) {
  Result<std::vector<PluginIdentifier>> plugins = lister_.ListPlugins();
  if (!plugins) return std::unexpected(std::move(plugins.error()));
  generated::ListPluginsResponse out;
  for (const PluginIdentifier& plugin : *plugins) {
    // One bad entry fails the whole list: the host must not see a partial one.
    if (!IsHandlerKind(plugin.Kind)) {
      return std::unexpected(Error::New(fmt::format("invalid plugin kind: {}", plugin.Kind)));
    }
    generated::PluginIdentifier* entry = out.add_plugins();
    entry->set_command(plugin.Command);
    entry->set_kind(std::string(String(plugin.Kind)));
    entry->set_name(plugin.Name);
  }
  response = std::move(out);
  return Ok();
}

}  // namespace calvane::framework
