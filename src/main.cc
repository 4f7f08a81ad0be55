// The plug-in process: prepares the block list, builds the shared mapper,
// registers the two actions and serves the host until it is done with us.
// Run by hand with a command ("check", "explain", "help", "--version"), it
// answers that instead and touches nothing it would not read.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/build_settings.h"
#include "src/base/exit_now.h"
#include "src/base/stack.h"
#include "src/cli/commands.h"
#include "src/framework/server.h"
#include "src/log/log.h"
#include "src/policy/action_factories.h"
#include "src/policy/block_list.h"
#include "src/policy/block_list_watch.h"
#include "src/policy/crd_name.h"
#include "src/policy/run_stats.h"
#include "src/transport/serve.h"

int main(int argc, char** argv) {
  using namespace calvane;
  const std::vector<std::string> args(argv, argv + argc);
  if (cli::WantsOperatorCommand(args)) return cli::RunOperatorCommand(args, std::cout, std::cerr);

  // Every request runs on a thread of its own, and glibc gives each thread
  // that allocates an arena of its own, up to eight per core: under many
  // concurrent calls that is tens of MiB held for no speed-up on a process
  // this size. One arena per core is plenty.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));

  // Indexing the program file for naming stack frames takes a moment; do it
  // now, off the request path, so that the first error sent to the host does
  // not pay for it.
  WarmSymbolizer();
  FieldLogger& log = DefaultLogger();

  if (Result<> created = policy::CreateBlockListConfigMap(log); !created) {
    log.Fatalf("Failed to create block list config map: {}", created.error().Text());
  }
  if (const char* ns = std::getenv(policy::kNamespaceEnvVar); ns != nullptr && policy::BlockListWatchRequested()) {
    // Lives until exit, like the decisions that read its copy.
    policy::UseBlockListWatch(policy::BlockListWatch::Start(ns, log).release());
  }
  // Lives until exit: every action instance borrows it.
  Result<std::unique_ptr<kube::CachedMapper>> mapper = policy::GetCachedMapper();
  if (!mapper) log.Fatalf("Failed to create cached mapper: {}", mapper.error().Text());

  std::unique_ptr<framework::Server> server = framework::NewServer();
  server
      ->RegisterBackupItemAction(std::string(kHostDomain) + "/calvane-backupper", policy::newBackupItemAction(**mapper))
      .RegisterRestoreItemAction(std::string(kHostDomain) + "/calvane-restorer", policy::newRestoreItemAction(**mapper))
      .Serve(args);
  // The host copies our log lines into its run's log: this line is the run's
  // account of what the plug-in did, if it served at all.
  if (transport::HandshakeSent()) policy::WriteRunSummary(server->Log());
  // Serving has ended, but calls the host abandoned may still be running on
  // request threads: end now, before anything they use is destroyed.
  ExitNow(0);
}
