// Starting and stopping the plug-in as the host does, how long start-up takes,
// and what one block-list read costs warm and cold.
#pragma once

#include <string>
#include <vector>

#include "src/base/error.h"
#include "test/tools/fake_host/plugin_process.h"

namespace calvane::bench {

// Run as the only argument, the bench makes one cold block-list read in a
// fresh process and prints its microseconds (RunColdGet).
inline constexpr char kColdGetFlag[] = "--cold-get";

// One block-list read as the plug-in makes it: configuration loaded afresh, a
// new client (its connection pooled underneath), one GET. Needs KUBECONFIG.
// Safe from any thread.
bool GetBlockList();

// The first block-list read of a process, which pays for reading the
// kubeconfig and for the TLS handshake as a starting plug-in does. Prints the
// microseconds it took; returns the process's exit status.
int RunColdGet();

// The environment the host gives the plug-in, with this kubeconfig.
fakehost::PluginOptions PluginStartOptions(const std::string& binary, const std::string& kubeconfig);

// Stops a plug-in through its controller and reaps it; fails unless it exits 0.
Result<> StopPlugin(fakehost::PluginProcess& plugin);

// Process start to handshake line of one program.
struct StartTimes {
  double medianMs = 0;
  double minMs = 0;
  double maxMs = 0;
};

struct StartUp {
  std::vector<StartTimes> plugins;  // in the order of the programs given
  double coldGetMs = 0;             // median of the cold reads
};

// Starts and stops each program `starts` times, taking turns so that a drift
// in the machine's load touches them alike, and makes `coldGets` cold reads
// each in a fresh process running `self` with kColdGetFlag.
Result<StartUp> MeasureStartUp(const std::vector<std::string>& plugins, const std::string& self,
                               const std::string& kubeconfig, int starts, int coldGets);

}  // namespace calvane::bench
