/*
 * Tests the socket directory fallback, socket naming and deletion, the failure messages and
 * cleanup, group and mode setting, and numeric group parsing, each in a fresh temporary folder
 * made by TempDir.
 */
#include "src/transport/unix_listener.h"
#include "test/tools/unix_connect.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

namespace calvane::transport {
namespace {

// Makes a unique folder with mkdtemp and removes it, with everything inside, on destruction.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/trXXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(UnixListenerTest, DirectoryFallsBackToTmpdirThenTmp) {
  EXPECT_EQ(SocketDirectory("/a", "/b"), "/a");
  EXPECT_EQ(SocketDirectory("", "/b"), "/b");
  EXPECT_EQ(SocketDirectory("", ""), "/tmp");
}

TEST(UnixListenerTest, ListensOnAFreshNameAndDeletesItOnClose) {
  TempDir dir;
  Result<std::unique_ptr<UnixListener>> a = NewUnixListener(dir.path(), "");
  // The trailing slash checks that joinPath does not double it, since both paths must match dir +
  // "/plugin<n>".
  Result<std::unique_ptr<UnixListener>> b = NewUnixListener(dir.path() + "/", "");
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_NE((*a)->Path(), (*b)->Path());
  for (auto* l : {a->get(), b->get()}) {
    // The number has no leading zeros and at most ten digits, which is the shape of a decimal
    // uint32.
    EXPECT_TRUE(std::regex_match(l->Path(), std::regex(dir.path() + R"(/plugin(0|[1-9]\d{0,9}))"))) << l->Path();
    struct stat st {};
    // lstat rather than stat, so the file itself, not the target of a link, must be the socket.
    ASSERT_EQ(::lstat(l->Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }

  // Something can connect, and the file is gone once the listener closes.
  int client = calvane::testing::ConnectUnix((*a)->Path());
  EXPECT_GE(client, 0) << std::strerror(errno);
  ::close(client);
  std::string path = (*a)->Path();
  (*a)->Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(UnixListenerTest, FailuresCarryTheSystemsMessage) {
  TempDir dir;
  struct Case {
    std::string dir;
    std::string group;
    std::string pattern;
  } cases[] = {
      {dir.path() + "/missing", "", "open " + dir.path() + R"(/missing/plugin\d+: no such file or directory)"},
      {dir.path() + "/" + std::string(100, 'd'), "", R"(listen unix .*/plugin\d+: bind: invalid argument)"},
      {dir.path(), "no-such-group-here",
       R"(failed to find gid from "no-such-group-here": group: unknown group no-such-group-here)"},
  };
  // The over-long folder must exist so that the open step succeeds and the failure comes from the
  // sun_path length check.
  std::filesystem::create_directory(dir.path() + "/" + std::string(100, 'd'));
  for (const Case& c : cases) {
    Result<std::unique_ptr<UnixListener>> got = NewUnixListener(c.dir, c.group);
    ASSERT_FALSE(got) << c.pattern;
    EXPECT_TRUE(std::regex_match(got.error().Text(), std::regex(c.pattern))) << got.error().Text();
  }
  // Nothing is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/" + std::string(100, 'd')));
  // Only the 100-character folder remains: the missing folder was never created, and the socket
  // from the unknown-group case was deleted when its listener was destroyed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(UnixListenerTest, GroupByNumberOrNameGetsModeRwRw) {
  TempDir dir;
  gid_t gid = ::getgid();
  // The "root" case expects gid 0, so the run must be allowed to give a file group 0.
  for (std::string group : {std::to_string(gid), std::string("root")}) {
    Result<std::unique_ptr<UnixListener>> got = NewUnixListener(dir.path(), group);
    ASSERT_TRUE(got) << got.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat((*got)->Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, group == "root" ? 0u : gid);
    // Masking with 07777 drops the file-type bits so that only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
  }
}

TEST(UnixListenerTest, NumbersAreNeverLookedUp) {
  struct Case {
    std::string group;
    gid_t want;
  } cases[] = {{"0", 0}, {"12345", 12345}, {"+7", 7}, {"-1", static_cast<gid_t>(-1)}};
  // "+7" goes through strtoll's sign handling, and "-1" maps to gid_t(-1).
  for (const Case& c : cases) {
    Result<gid_t> got = ResolveSocketGroup(c.group);
    ASSERT_TRUE(got) << c.group;
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(ResolveSocketGroup("99999999999"));  // out of range: taken as a name, and there is none
}

}  // namespace
}  // namespace calvane::transport
