// Every input that a fuzz target kept in its corpus passes the target's
// checks, in this build. A target that breaks a promise aborts; the input
// that did it is named on standard error first.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#define CALVANE_FUZZ_TARGET(name) extern "C" int calvaneFuzz_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef CALVANE_FUZZ_TARGET

// Set by the sanitizer runtimes only.
extern "C" [[gnu::weak]] void __sanitizer_set_death_callback(void (*callback)());

namespace calvane::fuzz {
namespace {

struct Target {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

// Names the target in test listings.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

constexpr Target kTargets[] = {
#define CALVANE_FUZZ_TARGET(name) {#name, calvaneFuzz_##name},
#include "fuzz_targets.inc"
#undef CALVANE_FUZZ_TARGET
};

// The input being replayed, for the report of a crash.
char currentInput[4096];

void nameCurrentInput() {
  constexpr char kPrefix[] = "\nwhile replaying ";
  (void)!::write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  (void)!::write(STDERR_FILENO, currentInput, std::strlen(currentInput));
  (void)!::write(STDERR_FILENO, "\n", 1);
}

void onFatalSignal(int sig) {
  nameCurrentInput();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void reportCrashes() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, onFatalSignal);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(nameCurrentInput);
}

std::filesystem::path corpusDir(const char* name) {
  // The test harness names the source tree; the build's own record of it
  // serves when the test runs by hand.
  const char* root = std::getenv("CALVANE_SOURCE_DIR");
  return std::filesystem::path(root != nullptr ? root : CALVANE_FUZZ_SOURCE_DIR) / "fuzz/corpus" / name;
}

class FuzzCorpusTest : public testing::TestWithParam<Target> {};

TEST_P(FuzzCorpusTest, EveryInputPasses) {
  reportCrashes();
  const Target& target = GetParam();
  std::filesystem::path dir = corpusDir(target.name);
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << ": every target keeps a corpus";
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << dir << " is empty";
  for (const std::filesystem::path& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string input = bytes.str();
    std::string shown = path.string();
    std::memcpy(currentInput, shown.c_str(), std::min(shown.size() + 1, sizeof currentInput - 1));
    EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0) << path;
  }
  currentInput[0] = '\0';
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpusTest, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calvane::fuzz
