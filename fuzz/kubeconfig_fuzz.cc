// Kubeconfig files, through the parser and the merge the loader uses, from
// bytes: any files give a configuration or an error, never a crash, and a
// configuration names a server. Files the configuration names are "opened"
// by a stand-in, never on the real file system, and exec plug-ins never run.
// Input: up to three files separated by a line "# next file".
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/kube/client_config_loader.h"
#include "src/kube/kubeconfig.h"

namespace calvane::fuzz {
namespace {

// Paths that mention "missing" cannot be opened; all others can.
int standInOpen(const std::string& path) { return path.find("missing") == std::string::npos ? 0 : ENOENT; }

void load(std::string_view input) {
  std::vector<std::shared_ptr<const kube::Kubeconfig>> files;
  for (std::string_view text : Split(input, "\n# next file\n", 3)) {
    Result<kube::Kubeconfig> parsed = kube::ParseKubeconfig(text, "/etc/kube");
    if (!parsed) {
      Check(!parsed.error().Text().empty(), "an error without text", input);
      return;
    }
    std::vector<const std::string*> paths;
    for (const auto& [name, cluster] : parsed->clusters) paths.push_back(&cluster.certificateAuthority);
    for (const auto& [name, user] : parsed->users) {
      paths.insert(paths.end(), {&user.clientCertificate, &user.clientKey, &user.tokenFile});
      if (user.exec && user.exec->command.find('/') != std::string::npos) paths.push_back(&user.exec->command);
    }
    for (const std::string* path : paths) {
      Check(path->empty() || path->front() == '/', "a relative path left unresolved", input);
    }
    files.push_back(std::make_shared<const kube::Kubeconfig>(std::move(*parsed)));
  }
  Result<kube::ClientConfig> config = kube::MergeKubeconfigs(files, standInOpen);
  if (!config) {
    Check(config.error().Text().starts_with("invalid configuration: "), "not a configuration error",
          config.error().Text());
    return;
  }
  Check(config->host.find("://") != std::string::npos, "a server without a scheme", config->host);
  if (config->exec) Check(!config->exec->command.empty(), "an exec plug-in without a command", input);
}

}  // namespace
}  // namespace calvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  calvane::fuzz::load(calvane::fuzz::AsText(data, size));
  return 0;
}
