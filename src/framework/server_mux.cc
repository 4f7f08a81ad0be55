#include "src/framework/server_mux.h"

#include <fmt/format.h>

#include <algorithm>

#include "src/log/log_text.h"

namespace calvane::framework {

std::unique_ptr<ServerMux> NewServerMux(PluginKind kind, FieldLogger& serverLog) {
  return std::make_unique<ServerMux>(kind, serverLog);
}

void ServerMux::Register(std::string name, HandlerInitializer initializer) {
  std::vector<std::string> existing = Names();
  Result<> valid = ValidatePluginName(name, existing);
  if (!valid) {
    serverLog_.Errorf("invalid plugin name {}: {}", QuoteText(name), valid.error().Text());
    return;
  }
  std::lock_guard lock(mu_);
  initializers_.emplace(std::move(name), std::move(initializer));
}

std::vector<std::string> ServerMux::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(initializers_.size());
  // The map keeps its keys in ascending byte order already.
  for (const auto& [name, init] : initializers_) names.push_back(name);
  return names;
}

Result<Handler*> ServerMux::GetHandler(std::string_view name) {
  // One lock around check-and-fill, so that concurrent first lookups of a name
  // make one instance between them.
  std::lock_guard lock(mu_);
  if (auto it = handlers_.find(name); it != handlers_.end()) return it->second.get();
  auto init = initializers_.find(name);
  if (init == initializers_.end()) {
    return std::unexpected(
        Error::New(fmt::format("{} plugin: {} was not found or has an invalid name format", kind_, name)));
  }
  Result<std::unique_ptr<Handler>> made = init->second(serverLog_);
  if (!made) return std::unexpected(std::move(made.error()));  // nothing kept: the next lookup retries
  return handlers_.emplace(std::string(name), std::move(*made)).first->second.get();
}

}  // namespace calvane::framework
