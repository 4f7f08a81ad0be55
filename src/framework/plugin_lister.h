// The list of plug-ins this process offers, and the service that shows it to
// the host.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "PluginLister.grpc.pb.h"
#include "src/base/error.h"
#include "src/framework/plugin_kinds.h"

namespace calvane::framework {

// One offered plug-in.
struct PluginIdentifier {
  std::string Command;  // how the process was started: its first argument
  PluginKind Kind;
  std::string Name;

  bool operator==(const PluginIdentifier&) const = default;
};

// What the lister service reads from. Implementations are safe for
// concurrent use.
class PluginLister {
 public:
  virtual ~PluginLister() = default;
  virtual Result<std::vector<PluginIdentifier>> ListPlugins() = 0;
};

// Immutable: returns `plugins` unchanged, never an error.
std::unique_ptr<PluginLister> NewPluginLister(std::vector<PluginIdentifier> plugins);

// Safe for concurrent use: only reads its lister. Its errors go back as they
// are, without stack details, and it needs no panic handler: it calls no
// action code.
class PluginListerGRPCServer final : public generated::PluginLister::Service {
 public:
  explicit PluginListerGRPCServer(PluginLister& lister) : lister_(lister) {}

  grpc::Status ListPlugins(grpc::ServerContext* context, const generated::Empty* request,
                           generated::ListPluginsResponse* response) override;

 private:
  Result<> listPlugins(generated::ListPluginsResponse& response);

  PluginLister& lister_;
};

}  // namespace calvane::framework
