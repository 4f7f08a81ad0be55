// The plug-in's own commands for operators. The host starts the plug-in with
// no positional argument (at most flags), so a first argument that names a
// command, or --help or --version, selects one; without one the process
// serves the host as before.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace calvane::cli {

// True when the command line asks for an operator command: a first argument
// that does not start with "-", or one of --help, -h, --version.
bool WantsOperatorCommand(std::span<const std::string> args);

// Runs the command `args[1]` names and gives the exit status: 0 done, 1 the
// command found a problem, 2 a usage error. Only check and explain talk to
// the cluster, and both only read.
int RunOperatorCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace calvane::cli
