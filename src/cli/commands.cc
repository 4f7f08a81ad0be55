/*
 * Dispatches the operator commands. WantsOperatorCommand decides from the shape of args[1] whether
 * to run a command at all, and RunOperatorCommand then picks check, explain, help or version by
 * exact name. The check and explain commands read their own flags from index 2 on and share
 * readOutput for the -o and --output forms. Any bad argument makes them write usage to err and
 * return 2. check maps report.Works() to status 0 or 1, while explain fills ExplainOptions and
 * returns whatever RunExplain gives.
 */
#include "src/cli/commands.h"

#include <ostream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/base/build_settings.h"
#include "src/cli/check.h"
#include "src/cli/explain.h"
#include "src/cli/version_info.h"
#include "src/framework/server.h"

namespace calvane::cli {
namespace {

// Printed by printHelp after the version block, so the help output names every command.
constexpr std::string_view kCommands =
    "usage: calvane-plugin [check | explain | help | version]\n"
    "\n"
    "Commands for operators (the host starts the plug-in without any):\n"
    "  check [-o text|json]\n"
    "      Checks, with the configuration the plug-in would use, that it can reach the API\n"
    "      server, has the rights it needs, and that the block list exists and does what it\n"
    "      seems to. Only reads. Exit status 0 when the plug-in would work as configured.\n"
    "  explain [-o text|json] [--show-changes] [--block-list FILE] [--discovery FILE] [FILE...]\n"
    "      Reads manifests (YAML or JSON, several documents, Lists; standard input without\n"
    "      FILE or for \"-\") and shows what each action would decide for every item, and why.\n"
    "      The block list and discovery come from the cluster unless given as files.\n"
    "  help, --help      This text.\n"
    "  version, --version\n"
    "      Version, commit and build settings.\n"
    "\n"
    "Configuration comes from the environment: ORMUND_NAMESPACE, and KUBECONFIG (or\n"
    "~/.kube/config), else the pod's service account.\n";

constexpr std::string_view kCheckUsage = "usage: calvane-plugin check [-o text|json]\n";
constexpr std::string_view kExplainUsage =
    "usage: calvane-plugin explain [-o text|json] [--show-changes] [--block-list FILE]\n"
    "                              [--discovery FILE] [FILE...]\n"
    "\n"
    "  -o json            the same as JSON\n"
    "  --show-changes     also what the restore action changes in each item it passes\n"
    "  --block-list FILE  decide with the ConfigMap in FILE instead of the cluster's\n"
    "  --discovery FILE   resolve kinds with saved discovery instead of the cluster's\n"
    "                     (see the README for saving it with kubectl)\n";

// All five lines come from build settings and the framework's cookie key, with labels padded so
// the values line up.
void printVersion(std::ostream& out) {
  out << fmt::format(
      "calvane-plugin {}\n"
      "commit:                    {}\n"
      "host domain:               {}\n"
      "cookie:                    {}={}\n"
      "network annotation domain: {}\n",
      kVersion, kCommit, kHostDomain, framework::kCookieKey, kHostCookie, kNetworkAnnotationDomain);
}

void printHelp(std::ostream& out) {
  printVersion(out);
  out << "\n" << kCommands;
}

// "-o json", "-ojson", "-o=json", "--output json", "--output=json".
enum class FlagRead { kNo, kYes, kBad };

// Returns kNo without touching i or json when the argument is not an output flag, so the caller
// can try other readings. For the separate-word form it advances i past the value. For example,
// "-o=json" skips the '=' and takes "json" from position 3, and "-ojson" takes it from position 2.
// Any argument starting with "-o" is read this way, so "-oyaml" returns kBad.
FlagRead readOutput(std::span<const std::string> args, std::size_t& i, bool& json, std::ostream& err) {
  std::string_view arg = args[i];
  std::string value;
  if (arg == "-o" || arg == "--output") {
    // A trailing "-o" with nothing after it is a usage error, not an empty format.
    if (i + 1 >= args.size()) {
      err << fmt::format("{} needs a value: text or json\n", arg);
      return FlagRead::kBad;
    }
    value = args[++i];
  } else if (arg.starts_with("--output=")) {
    value = arg.substr(9);
  } else if (arg.starts_with("-o")) {
    value = arg.substr(arg.size() > 2 && arg[2] == '=' ? 3 : 2);
  } else {
    return FlagRead::kNo;
  }
  // Only the exact words "json" and "text" are accepted, so "-o=wide" is rejected here.
  if (value != "json" && value != "text") {
    err << fmt::format("unknown output format \"{}\": text or json\n", value);
    return FlagRead::kBad;
  }
  json = value == "json";
  return FlagRead::kYes;
}

int check(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  bool json = false;
  // Index 0 is the program and index 1 is "check", so flags start at 2. --help is honoured only if
  // no earlier argument was bad.
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      out << kCheckUsage;
      return 0;
    }
    FlagRead read = readOutput(args, i, json, err);
    if (read == FlagRead::kYes) continue;
    // kBad has already written its own message, so only kNo needs the "unknown argument" line.
    // Both then print usage and return 2.
    if (read == FlagRead::kNo) err << fmt::format("unknown argument \"{}\"\n", args[i]);
    err << kCheckUsage;
    return 2;
  }
  CheckReport report = RunCheck();
  out << (json ? FormatCheckJSON(report) : FormatCheckText(report));
  // Status 1 means the check ran but found a failure, which lets scripts tell it apart from a
  // usage error (status 2).
  return report.Works() ? 0 : 1;
}

// Its own flags are tried before readOutput, so they are not taken as output flags. What is left
// is either an unknown flag or an input file.
int explain(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  ExplainOptions options;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out << kExplainUsage;
      return 0;
    }
    if (arg == "--show-changes") {
      options.showChanges = true;
      continue;
    }
    if (arg == "--block-list" || arg == "--discovery") {
      if (i + 1 >= args.size()) {
        err << fmt::format("{} needs a file\n{}", arg, kExplainUsage);
        return 2;
      }
      (arg == "--block-list" ? options.blockListFile : options.discoveryFile) = args[++i];
      continue;
    }
    if (arg.starts_with("--block-list=") || arg.starts_with("--discovery=")) {
      // Everything after the first '=' is the file, so "--discovery=" sets an empty path.
      std::size_t eq = arg.find('=');
      (arg.starts_with("--block-list") ? options.blockListFile : options.discoveryFile) = arg.substr(eq + 1);
      continue;
    }
    FlagRead read = readOutput(args, i, options.json, err);
    if (read == FlagRead::kYes) continue;
    if (read == FlagRead::kBad) {
      err << kExplainUsage;
      return 2;
    }
    // A lone "-" stays an input, meaning standard input. Any other argument with a leading dash is
    // an unknown flag.
    if (arg != "-" && arg.starts_with("-")) {
      err << fmt::format("unknown flag \"{}\"\n{}", arg, kExplainUsage);
      return 2;
    }
    options.inputs.emplace_back(arg);
  }
  return RunExplain(options, out, err);
}

}  // namespace

// Empty or one-element argument lists, and any first argument starting with "-" other than the
// three listed, leave the process serving the host. Unknown words still return true, so
// RunOperatorCommand can report them.
bool WantsOperatorCommand(std::span<const std::string> args) {
  if (args.size() < 2) return false;
  const std::string& first = args[1];
  return !first.starts_with("-") || first == "--help" || first == "-h" || first == "--version";
}

// Reads args[1] unchecked, so it relies on the caller having seen WantsOperatorCommand return
// true, which needs at least two arguments.
int RunOperatorCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const std::string& command = args[1];
  if (command == "check") return check(args, out, err);
  if (command == "explain") return explain(args, out, err);
  if (command == "help" || command == "--help" || command == "-h") {
    printHelp(out);
    return 0;
  }
  if (command == "version" || command == "--version") {
    printVersion(out);
    out << "\ncommands: check, explain, help, version (calvane-plugin help)\n";
    return 0;
  }
  // An unknown command is a usage error with status 2 and writes nothing to out.
  err << fmt::format(
      "calvane-plugin: unknown command \"{}\"\n"
      "usage: calvane-plugin [check | explain | help | version]; \"calvane-plugin help\" tells more\n",
      command);
  return 2;
}

}  // namespace calvane::cli
