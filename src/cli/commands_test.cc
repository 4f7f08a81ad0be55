/*
 * Tests the command-line entry points: which argument lists count as operator commands, that every
 * help and version form prints the build settings, and that malformed arguments end with status 2,
 * usage on stderr and nothing on stdout. run drives RunOperatorCommand with string streams and
 * returns the status with both outputs in an Outcome.
 */
#include "src/cli/commands.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/build_settings.h"
#include "src/cli/version_info.h"

namespace calvane::cli {
namespace {

using Args = std::vector<std::string>;

TEST(CommandsTest, WhichCommandLinesAreOperatorCommands) {
  // The host starts the plug-in with no arguments, or with flags only.
  EXPECT_FALSE(WantsOperatorCommand(Args{"calvane-plugin"}));
  EXPECT_FALSE(WantsOperatorCommand(Args{}));
  EXPECT_FALSE(WantsOperatorCommand(Args{"/plugins/calvane-plugin", "--log-level", "debug"}));
  // Even a flag with an empty value starts with "-", so it stays with the host.
  EXPECT_FALSE(WantsOperatorCommand(Args{"calvane-plugin", "--features="}));
  // "bogus" counts as a command here because only the shape of the first argument is judged.
  // Rejecting unknown names is RunOperatorCommand's job.
  for (const char* first : {"check", "explain", "help", "version", "--help", "-h", "--version", "bogus"}) {
    EXPECT_TRUE(WantsOperatorCommand(Args{"calvane-plugin", first})) << first;
  }
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Captures out and err separately so tests can assert on which stream received text.
Outcome run(Args args) {
  std::ostringstream out;
  std::ostringstream err;
  int status = RunOperatorCommand(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(CommandsTest, VersionAndHelpNameTheBuild) {
  for (const char* command : {"--version", "version", "help", "--help", "-h"}) {
    SCOPED_TRACE(command);
    Outcome r = run({"calvane-plugin", command});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.empty());
    EXPECT_TRUE(r.out.starts_with(std::string("calvane-plugin ") + kVersion + "\n")) << r.out;
    EXPECT_NE(r.out.find(std::string("commit:                    ") + kCommit), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("host domain:               ") + kHostDomain), std::string::npos);
    EXPECT_NE(r.out.find(std::string("cookie:                    ORMUND_PLUGIN=") + kHostCookie), std::string::npos);
    EXPECT_NE(r.out.find(std::string("network annotation domain: ") + kNetworkAnnotationDomain), std::string::npos);
    // Help reaches "explain" through the command list, and version reaches it through its trailing
    // commands line.
    EXPECT_NE(r.out.find("explain"), std::string::npos) << "the commands are named";
  }
  EXPECT_FALSE(std::string(kCommit).empty());
}

TEST(CommandsTest, UsageErrors) {
  // The cases cover a missing value (check -o), a missing file (--block-list), a bad format in
  // each flag form, an extra argument and an unknown flag. Each must leave out empty.
  for (const Args& args : std::vector<Args>{
           {"calvane-plugin", "bogus"},
           {"calvane-plugin", "check", "-o", "yaml"},
           {"calvane-plugin", "check", "extra"},
           {"calvane-plugin", "check", "-o"},
           {"calvane-plugin", "explain", "--nope"},
           {"calvane-plugin", "explain", "--block-list"},
           {"calvane-plugin", "explain", "-o=wide"},
       }) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_TRUE(r.out.empty()) << args.back();
    EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
  }
  // --help after the subcommand prints that subcommand's usage on out with status 0, unlike the
  // usage errors above.
  Outcome help = run({"calvane-plugin", "explain", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: calvane-plugin explain")) << help.out;
}

}  // namespace
}  // namespace calvane::cli
