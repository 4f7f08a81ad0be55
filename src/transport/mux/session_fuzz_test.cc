// Every input the session's fuzzer kept, run again: the driver aborts on any
// broken rule, which fails this test.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace calvane::transport::mux {
namespace {

TEST(SessionFuzzTest, CorpusReplays) {
  // The test harness names the source tree; the build's own record of it
  // serves when the test runs by hand.
  const char* root = std::getenv("CALVANE_SOURCE_DIR");
  std::filesystem::path dir =
      std::filesystem::path(root != nullptr ? root : CALVANE_MUX_SOURCE_DIR) / "fuzz/corpus/session";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  LLVMFuzzerInitialize(nullptr, nullptr);
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace calvane::transport::mux
