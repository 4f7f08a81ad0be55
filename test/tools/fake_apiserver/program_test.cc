// The standalone program as the demo and the benchmarks start it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "src/json/json.h"
#include "test/tools/fake_apiserver/child_process.h"
#include "test/tools/fake_apiserver/test_https_client.h"

namespace calvane::testing {
namespace {

// Bounds both the wait for the program's first output line and the wait for its exit.
constexpr auto kTimeout = std::chrono::seconds(15);

// The CA that the written kubeconfig trusts.
std::string caFromKubeconfig(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  const std::string key = "certificate-authority-data: ";
  while (std::getline(in, line)) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::string b64 = line.substr(at + key.size());
    // The input length is enough room, since base64 decodes every 4 characters into at most 3
    // bytes.
    std::string pem(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(pem.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    // EVP_DecodeBlock returns -1 on bad input, which is treated as empty. Its output counts
    // padding as zero bytes, so trailing NULs are trimmed next.
    pem.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!pem.empty() && pem.back() == '\0') pem.pop_back();
    return pem;
  }
  return "";
}

TEST(ProgramTest, ServesSeededConfigMapsUntilToldToStop) {
  struct Case {
    bool nginx;
    bool stopBySignal;
  };
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(c.nginx ? "nginx" : "stand-in");
    if (c.nginx && ::access("/usr/sbin/nginx", X_OK) != 0) continue;
    TempDir dir;
    {
      // --configmap accepts both formats: a key=value line file with a "#" comment line, and a
      // ConfigMap object in JSON.
      std::ofstream(dir.Path() + "/lines.txt") << "# block list\npods=true\njobs.batch=false\n";
      std::ofstream(dir.Path() + "/cm.json") << R"({"kind":"ConfigMap","data":{"x":"1"}})";
    }
    std::vector<std::string> argv = {CALVANE_FAKE_APISERVER_PROGRAM,
                                     "--kubeconfig-dir",
                                     dir.Path(),
                                     "--token",
                                     "t0k3n",
                                     "--configmap",
                                     "calvane/blocked=" + dir.Path() + "/lines.txt",
                                     "--configmap",
                                     "other/cm=" + dir.Path() + "/cm.json"};
    if (c.nginx) argv.push_back("--nginx");
    std::optional<Child> child = Child::Spawn(argv);
    ASSERT_TRUE(child);
    // The program's first stdout line is "URL KUBECONFIG-PATH", split at the first space. The
    // kubeconfig must land in the --kubeconfig-dir directory.
    std::optional<std::string> line = child->ReadLine(kTimeout);
    ASSERT_TRUE(line);
    const std::size_t space = line->find(' ');
    ASSERT_NE(space, std::string::npos) << *line;
    const std::string url = line->substr(0, space);
    const std::string kubeconfig = line->substr(space + 1);
    EXPECT_EQ(kubeconfig, dir.Path() + "/kubeconfig");

    Result<std::unique_ptr<TestHttpsClient>> client = TestHttpsClient::New(url, caFromKubeconfig(kubeconfig), "t0k3n");
    ASSERT_TRUE(client);
    Result<TestHttpsClient::Reply> blocked = (*client)->Get("/api/v1/namespaces/calvane/configmaps/blocked");
    ASSERT_TRUE(blocked) << blocked.error().Text();
    EXPECT_EQ(blocked->status, 200);
    Result<json::Value> object = json::Parse(blocked->body);
    ASSERT_TRUE(object);
    json::Object expected;
    expected.Set("pods", "true");
    expected.Set("jobs.batch", "false");
    // The comment line is dropped and both key=value lines become data members with string values.
    EXPECT_EQ(*object->AsObject().Find("data"), json::Value(expected));
    Result<TestHttpsClient::Reply> other = (*client)->Get("/api/v1/namespaces/other/configmaps/cm");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);

    if (c.stopBySignal) {
      child->Signal(SIGTERM);
    } else {
      child->CloseStdin();
    }
    // Either way of stopping must end in exit status 0. After that, the kept connection must fail,
    // so the server is really gone.
    EXPECT_EQ(child->Wait(kTimeout), 0);
    EXPECT_FALSE((*client)->Get("/version"));
  }
}

TEST(ProgramTest, RefusesBadArguments) {
  // The bad argument lists are an unknown flag, a configmap spec without a namespace slash, one
  // naming an unreadable file, and --token with no value.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"},
                                        {"--configmap", "no-slash=x"},
                                        {"--configmap", "ns/name=/nonexistent/file"},
                                        {"--token"}}) {
    // The program path goes in front, so args[1] is the first real argument and names the case
    // when it fails. Each case must exit 2, print usage to stderr and print nothing to stdout.
    args.insert(args.begin(), CALVANE_FAKE_APISERVER_PROGRAM);
    const Finished run = RunToCompletion(args, {});
    EXPECT_EQ(run.exitCode, 2) << args[1];
    EXPECT_NE(run.err.find("usage:"), std::string::npos);
    EXPECT_TRUE(run.out.empty());
  }
}

}  // namespace
}  // namespace calvane::testing
