// The stand-in API server through plain HTTPS: authentication, discovery,
// ConfigMaps, counting, faults, keep-alive and shutdown.
#include "test/tools/fake_apiserver/fake_apiserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "src/json/json.h"
#include "src/kube/api_client.h"
#include "src/kube/api_status.h"
#include "test/tools/fake_apiserver/test_https_client.h"

namespace calvane::testing {
namespace {

using Reply = TestHttpsClient::Reply;

// Compared byte for byte with the reply, so member order and spacing matter as well as the values.
constexpr char kUnauthorized[] =
    R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"Unauthorized",)"
    R"("reason":"Unauthorized","code":401})";

// On text that is not JSON this records a non-fatal failure showing the text and returns a default
// Value, so the test goes on and fails at its later comparisons.
json::Value parse(const std::string& text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// The text at a path of member names, "" when absent.
std::string text(const json::Value& v, std::initializer_list<std::string_view> path) {
  // Walks one object level per name; a missing member, a non-object on the way or a non-string at
  // the end all yield "", so callers cannot tell absent from empty text.
  const json::Value* at = &v;
  for (std::string_view name : path) {
    const json::Object* o = at->GetObject();
    at = o != nullptr ? o->Find(name) : nullptr;
    if (at == nullptr) return "";
  }
  return at->GetString() != nullptr ? *at->GetString() : "";
}

// The entry of a list member whose "name" is `name`, or nullptr.
const json::Object* entry(const json::Value& list, std::string_view member, std::string_view name) {
  // Looks in the array under member, e.g. "resources", and returns the first item whose "name"
  // matches; a missing or non-array member gives nullptr, just as no match does.
  const json::Value* items = list.GetObject() != nullptr ? list.GetObject()->Find(member) : nullptr;
  if (items == nullptr || items->GetArray() == nullptr) return nullptr;
  for (const json::Value& item : *items->GetArray()) {
    if (text(item, {"name"}) == name) return item.GetObject();
  }
  return nullptr;
}

// Each test starts its own server and a client holding its token, so stored ConfigMaps and
// injected faults never carry over between tests.
class FakeApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<FakeApiServer>> started = FakeApiServer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    server_ = std::move(*started);
    client_ = newClient(server_->Token());
  }

  // Builds a client that trusts the server's CA and sends any given token; used for wrong or
  // missing tokens and for extra connections, and gives nullptr after recording a failure.
  std::unique_ptr<TestHttpsClient> newClient(std::string token) {
    Result<std::unique_ptr<TestHttpsClient>> c = TestHttpsClient::New(server_->URL(), server_->CAPem(), token);
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }

  // A transport failure becomes a recorded failure and an empty Reply, so later status checks fail
  // instead of dereferencing an error.
  Reply get(std::string_view path) {
    Result<Reply> r = client_->Get(path);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Reply{};
  }

  // chunked makes the client send the body with chunked transfer coding instead of Content-Length,
  // which exercises the server's other body reader.
  Reply post(std::string_view path, std::string_view body, bool chunked = false) {
    Result<Reply> r = client_->Send("POST", path, body, chunked);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Reply{};
  }

  std::unique_ptr<FakeApiServer> server_;
  std::unique_ptr<TestHttpsClient> client_;
};

TEST_F(FakeApiServerTest, RequestsWithoutTheTokenGetAnUnauthorizedStatus) {
  // A missing and a wrong token must get the same exact 401 Status; the fixture's GET afterwards
  // shows that the same path answers 200 when the token is right.
  for (std::string token : {"", "wrong-token"}) {
    std::unique_ptr<TestHttpsClient> client = newClient(token);
    Result<Reply> r = client->Get("/api/v1");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, kUnauthorized);
  }
  EXPECT_EQ(get("/api/v1").status, 200);
}

TEST_F(FakeApiServerTest, DiscoveryAnnouncesGroupsVersionsAndSubresources) {
  const json::Value api = parse(get("/api").body);
  EXPECT_EQ(text(api, {"kind"}), "APIVersions");

  // Core resources carry kind, singular name, scope and short names, and subresources appear as
  // "resource/sub" entries in the same list.
  const json::Value core = parse(get("/api/v1").body);
  EXPECT_EQ(text(core, {"kind"}), "APIResourceList");
  EXPECT_EQ(text(core, {"groupVersion"}), "v1");
  const json::Object* configmaps = entry(core, "resources", "configmaps");
  ASSERT_NE(configmaps, nullptr);
  EXPECT_EQ(text(*configmaps, {"kind"}), "ConfigMap");
  EXPECT_EQ(text(*configmaps, {"singularName"}), "configmap");
  EXPECT_TRUE(configmaps->Find("namespaced")->AsBool());
  EXPECT_EQ(configmaps->Find("shortNames")->AsArray().at(0).AsString(), "cm");
  for (const char* name : {"pods/status", "pods/log", "persistentvolumeclaims/status", "serviceaccounts/token"}) {
    EXPECT_NE(entry(core, "resources", name), nullptr) << name;
  }
  // namespaces is the cluster-scoped case, so its namespaced flag must be false.
  const json::Object* namespaces = entry(core, "resources", "namespaces");
  ASSERT_NE(namespaces, nullptr);
  EXPECT_FALSE(namespaces->Find("namespaced")->AsBool());

  // /apis lists the groups; the example group announces two versions and prefers v1.
  const json::Value groups = parse(get("/apis").body);
  EXPECT_EQ(text(groups, {"kind"}), "APIGroupList");
  const json::Object* example = entry(groups, "groups", "example.tembro.io");
  ASSERT_NE(example, nullptr);
  EXPECT_EQ(text(*example, {"preferredVersion", "groupVersion"}), "example.tembro.io/v1");
  EXPECT_EQ(example->Find("versions")->AsArray().size(), 2u);
  for (const char* group : {"apps", "batch", "vmservice.tembro.io", "vnet.tembro.io", "imagecontroller.tembro.io"}) {
    EXPECT_NE(entry(groups, "groups", group), nullptr) << group;
  }

  // Gadgets are served only under the older version of the group.
  const json::Value alpha = parse(get("/apis/example.tembro.io/v1alpha1").body);
  EXPECT_EQ(text(alpha, {"groupVersion"}), "example.tembro.io/v1alpha1");
  EXPECT_NE(entry(alpha, "resources", "gadgets"), nullptr);
  EXPECT_EQ(entry(parse(get("/apis/example.tembro.io/v1").body), "resources", "gadgets"), nullptr);
  const json::Value apps = parse(get("/apis/apps/v1").body);
  // A subresource can report a different group than its parent, as deployments/scale reports
  // autoscaling.
  const json::Object* scale = entry(apps, "resources", "deployments/scale");
  ASSERT_NE(scale, nullptr);
  EXPECT_EQ(text(*scale, {"group"}), "autoscaling");

  EXPECT_EQ(text(parse(get("/version").body), {"major"}), "1");
  EXPECT_EQ(text(parse(get("/apis/example.tembro.io").body), {"kind"}), "APIGroup");
}

TEST(FakeApiServerOptionsTest, GivenResourcesReplaceTheBuiltInSet) {
  FakeApiServer::Options options;
  // Each entry reads as group, version, kind, resource name and namespaced flag; the empty group
  // is the core group served under /api.
  options.resources = {{"", "v1", "ConfigMap", "configmaps", true},
                       {"shop.example.com", "v2", "Cart", "carts", true},
                       {"shop.example.com", "v1", "Cart", "carts", false}};
  Result<std::unique_ptr<FakeApiServer>> server = FakeApiServer::Start(options);
  ASSERT_TRUE(server) << server.error().Text();
  std::unique_ptr<TestHttpsClient> client =
      std::move(*TestHttpsClient::New((*server)->URL(), (*server)->CAPem(), (*server)->Token()));

  const json::Value groups = parse(client->Get("/apis")->body);
  // Only the one named group appears: no built-in group survives, and the core group is never
  // listed under /apis.
  ASSERT_EQ(groups.AsObject().Find("groups")->AsArray().size(), 1u);
  // With two versions of the same group, the listing prefers v2.
  EXPECT_EQ(text(*entry(groups, "groups", "shop.example.com"), {"preferredVersion", "version"}), "v2");
  const json::Value v1 = parse(client->Get("/apis/shop.example.com/v1")->body);
  ASSERT_NE(entry(v1, "resources", "carts"), nullptr);
  // Scope can differ between versions of a resource; here carts under v1 are cluster-scoped.
  EXPECT_FALSE(entry(v1, "resources", "carts")->Find("namespaced")->AsBool());
  EXPECT_EQ(parse(client->Get("/api/v1")->body).AsObject().Find("resources")->AsArray().size(), 1u);
  // A built-in group left out of the options is not served at all.
  EXPECT_EQ(client->Get("/apis/apps/v1")->status, 404);
}

TEST_F(FakeApiServerTest, ConfigMapsAreCreatedReadAndListedWithRealStatusBodies) {
  const std::string path = "/api/v1/namespaces/ns1/configmaps";

  // A missing object gets a full Status body, with reason, a message naming the object and details
  // holding its name and kind, not just a 404 code.
  Reply missing = get(path + "/blocked");
  EXPECT_EQ(missing.status, 404);
  const json::Value notFound = parse(missing.body);
  EXPECT_EQ(text(notFound, {"kind"}), "Status");
  EXPECT_EQ(text(notFound, {"reason"}), "NotFound");
  EXPECT_EQ(text(notFound, {"message"}), R"(configmaps "blocked" not found)");
  EXPECT_EQ(text(notFound, {"details", "name"}), "blocked");
  EXPECT_EQ(text(notFound, {"details", "kind"}), "configmaps");
  EXPECT_EQ(notFound.AsObject().Find("code")->AsInt(), 404);

  const std::string body = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"blocked","namespace":"ns1"},)"
                           R"("data":{"pods":"true","jobs.batch":"false"}})";
  // Sent chunked; the 201 reply is the stored object, with namespace, uid, resourceVersion and
  // creationTimestamp filled in by the server.
  Reply created = post(path, body, /*chunked=*/true);
  EXPECT_EQ(created.status, 201) << created.body;
  const json::Value object = parse(created.body);
  EXPECT_EQ(text(object, {"metadata", "namespace"}), "ns1");
  EXPECT_FALSE(text(object, {"metadata", "uid"}).empty());
  EXPECT_FALSE(text(object, {"metadata", "resourceVersion"}).empty());
  EXPECT_FALSE(text(object, {"metadata", "creationTimestamp"}).empty());
  // A later GET must return exactly the object that the POST returned.
  EXPECT_EQ(parse(get(path + "/blocked").body), object);
  // ConfigMapData reads the store directly, without HTTP.
  EXPECT_EQ(server_->ConfigMapData("ns1", "blocked"),
            (std::map<std::string, std::string>{{"pods", "true"}, {"jobs.batch", "false"}}));

  // A second create with the same name gives 409 AlreadyExists, with the message naming the
  // object.
  Reply again = post(path, body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(text(parse(again.body), {"reason"}), "AlreadyExists");
  EXPECT_EQ(text(parse(again.body), {"message"}), R"(configmaps "blocked" already exists)");

  // Listing is per namespace: ns1 holds the one object and another namespace holds none.
  const json::Value list = parse(get(path).body);
  EXPECT_EQ(text(list, {"kind"}), "ConfigMapList");
  ASSERT_EQ(list.AsObject().Find("items")->AsArray().size(), 1u);
  EXPECT_TRUE(parse(get("/api/v1/namespaces/other/configmaps").body).AsObject().Find("items")->AsArray().empty());
}

TEST_F(FakeApiServerTest, BadConfigMapBodiesAreRefused) {
  // Past 1 MiB, and large enough that the client first asks for "100 Continue".
  const std::string huge = R"({"metadata":{"name":"a"},"data":{"k":")" + std::string(1536 * 1024, 'x') + R"("}})";
  // Bodies that are not a well-formed ConfigMap request (bad JSON, an array, another kind, a
  // namespace that differs from the path, non-string data) get 400, while well-formed ones that
  // break ConfigMap rules (missing or invalid name, bad key, oversize) get 422.
  const struct {
    std::string body;
    int status;
    const char* reason;
  } cases[] = {
      {"{not json", 400, "BadRequest"},
      {"[]", 400, "BadRequest"},
      {R"({"kind":"Secret","metadata":{"name":"a"}})", 400, "BadRequest"},
      {R"({"metadata":{"name":"a","namespace":"elsewhere"}})", 400, "BadRequest"},
      {R"({"metadata":{"name":"a"},"data":{"k":1}})", 400, "BadRequest"},
      {R"({"metadata":{}})", 422, "Invalid"},
      {R"({"metadata":{"name":"Not_A_Name"}})", 422, "Invalid"},
      {R"({"metadata":{"name":"a"},"data":{"bad key":"v"}})", 422, "Invalid"},
      {huge, 422, "Invalid"},
  };
  // Only the first 80 characters of a body go into failure messages, which keeps the huge case
  // readable.
  for (const auto& c : cases) {
    Reply r = post("/api/v1/namespaces/ns/configmaps", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(text(parse(r.body), {"reason"}), c.reason) << c.body.substr(0, 80);
  }
  // None of the refused bodies, several of them named "a", may leave an object behind.
  EXPECT_EQ(get("/api/v1/namespaces/ns/configmaps/a").status, 404);
}

TEST_F(FakeApiServerTest, DirectAccessSeesWhatClientsSee) {
  // PutConfigMap creates or replaces an object without HTTP, and clients then see it like any
  // other.
  server_->PutConfigMap("ns", "cm", {{"a", "1"}});
  const json::Value first = parse(get("/api/v1/namespaces/ns/configmaps/cm").body);
  EXPECT_EQ(text(first, {"data", "a"}), "1");
  // ConfigMapJSON serializes the object exactly as a GET returns it.
  EXPECT_EQ(parse(*server_->ConfigMapJSON("ns", "cm")), first);

  server_->PutConfigMap("ns", "cm", {{"a", "2"}});
  const json::Value second = parse(get("/api/v1/namespaces/ns/configmaps/cm").body);
  EXPECT_EQ(text(second, {"data", "a"}), "2");
  // Replacing keeps the uid but moves resourceVersion forward, as an update does.
  EXPECT_EQ(text(second, {"metadata", "uid"}), text(first, {"metadata", "uid"}));
  EXPECT_NE(text(second, {"metadata", "resourceVersion"}), text(first, {"metadata", "resourceVersion"}));

  server_->DeleteConfigMap("ns", "cm");
  EXPECT_EQ(get("/api/v1/namespaces/ns/configmaps/cm").status, 404);
  // After deletion both HTTP and direct reads find nothing; ConfigMapData gives an empty optional.
  EXPECT_FALSE(server_->ConfigMapData("ns", "cm"));
}

TEST_F(FakeApiServerTest, UnknownPathsAndMethodsGetStatusBodies) {
  // Covers an unknown group, a resource that is announced but not stored (pods), a path one
  // segment too deep, and methods a known path does not allow, which get 405 instead of 404.
  const struct {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/apis/nothing.example.com/v1", 404},         {"GET", "/api/v1/namespaces/ns/pods/p", 404},
      {"GET", "/api/v1/namespaces/ns/configmaps/a/b", 404}, {"POST", "/api/v1", 405},
      {"PUT", "/api/v1/namespaces/ns/configmaps/a", 405},
  };
  for (const auto& c : cases) {
    // Methods other than GET go through Send with the body "{}".
    Result<Reply> r =
        std::string_view(c.method) == "GET" ? client_->Get(c.path) : client_->Send(c.method, c.path, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(text(parse(r->body), {"kind"}), "Status") << c.path;
  }
}

TEST_F(FakeApiServerTest, CountsRequestsByPathWithoutQuery) {
  // Compared as a difference, so requests made before this point do not affect the totals.
  const int before = server_->RequestCount();
  get("/api/v1/namespaces/ns/configmaps/cm?timeout=30s");
  get("/api/v1/namespaces/ns/configmaps/cm");
  get("/apis");
  std::unique_ptr<TestHttpsClient> anonymous = newClient("");
  ASSERT_TRUE(anonymous->Get("/apis"));
  // The query is dropped before counting, so "?timeout=30s" counts under the bare path, and the
  // unauthorized request still counts toward "/apis".
  EXPECT_EQ(server_->RequestCount("/api/v1/namespaces/ns/configmaps/cm"), 2);
  EXPECT_EQ(server_->RequestCount("/apis"), 2);
  // Counting matches whole paths only; "/api" does not pick up longer paths that start with it.
  EXPECT_EQ(server_->RequestCount("/api"), 0);
  // Four requests in all: two ConfigMap GETs and two of "/apis", one of them without a token.
  EXPECT_EQ(server_->RequestCount(), before + 4);
}

TEST_F(FakeApiServerTest, FaultsHitTheNextRequestsOnTheirPathOnly) {
  const std::string path = "/api/v1/namespaces/ns/configmaps/cm";
  server_->PutConfigMap("ns", "cm", {});
  // Faults queue per path in the order injected; the count 2 applies the first fault to two
  // requests, and the others apply once each.
  server_->InjectFault(path, Fault{.status = 500, .reason = "InternalError"}, 2);
  server_->InjectFault(path, Fault{.status = 403, .reason = "Forbidden"});
  server_->InjectFault(path, Fault{.status = 404, .reason = "NoSuchThing"});

  // A request on another path takes nothing from the queue.
  EXPECT_EQ(get("/api/v1").status, 200);
  for (int i = 0; i < 2; ++i) {
    Reply r = get(path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(text(parse(r.body), {"reason"}), "InternalError");
    EXPECT_EQ(text(parse(r.body), {"status"}), "Failure");
  }
  Reply forbidden = get(path);
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(text(parse(forbidden.body), {"reason"}), "Forbidden");
  // The test expects the message to mention "forbidden" although only the reason was given.
  EXPECT_NE(text(parse(forbidden.body), {"message"}).find("forbidden"), std::string::npos);
  Reply odd = get(path);
  EXPECT_EQ(odd.status, 404);
  EXPECT_EQ(text(parse(odd.body), {"reason"}), "NoSuchThing");
  // Once the queue is empty, the normal answer returns.
  EXPECT_EQ(get(path).status, 200);
}

TEST_F(FakeApiServerTest, DelayAndDropFaults) {
  const std::string path = "/api/v1/namespaces/ns/configmaps/cm";
  server_->PutConfigMap("ns", "cm", {});

  // A fault with only a delay still gives the normal answer, just later.
  server_->InjectFault(path, Fault{.delay = std::chrono::milliseconds(300)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(path).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // A client that gives up before the delay ends sees a timeout.
  server_->InjectFault(path, Fault{.status = 500, .reason = "InternalError", .delay = std::chrono::seconds(5)});
  client_->SetTimeout(std::chrono::milliseconds(100));
  EXPECT_FALSE(client_->Get(path));
  // Restored so the following requests are not cut short by the 100 ms limit.
  client_->SetTimeout(std::chrono::seconds(10));

  // dropConnection closes the connection without an answer; it applies once, so the next request
  // gets the normal 200.
  server_->InjectFault(path, Fault{.dropConnection = true});
  Result<Reply> dropped = client_->Get(path);
  EXPECT_FALSE(dropped);
  EXPECT_EQ(get(path).status, 200);
}

TEST_F(FakeApiServerTest, BodyFaultsSendBrokenAnswers) {
  const std::string path = "/api/v1/namespaces/ns/configmaps/cm";
  server_->PutConfigMap("ns", "cm", {{"a", "1"}});

  // A body replaces the normal answer's body, and the status stays 200 when none is given.
  server_->InjectFault(path, Fault{.body = "<html>not json</html>"});
  Reply raw = get(path);
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "<html>not json</html>");

  // A status with an empty body replaces the normal JSON entirely.
  server_->InjectFault(path, Fault{.status = 503, .body = ""});
  Reply empty = get(path);
  EXPECT_EQ(empty.status, 503);
  EXPECT_EQ(empty.body, "");

  // The normal answer, cut off halfway.
  server_->InjectFault(path, Fault{.truncateBody = true});
  Result<Reply> cut = client_->Get(path);
  ASSERT_FALSE(cut);
  // The client reports the short read as an error containing "partial"; the next request on the
  // path is whole again.
  EXPECT_NE(cut.error().Text().find("partial"), std::string::npos) << cut.error().Text();
  EXPECT_EQ(text(parse(get(path).body), {"data", "a"}), "1");
}

TEST_F(FakeApiServerTest, KeepsConnectionsAliveAndServesThreadsAtOnce) {
  // Twenty sequential requests over a single connection show that the server keeps connections
  // open between requests.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(get("/api").status, 200);
  EXPECT_EQ(client_->ConnectionsOpened(), 1);

  constexpr int kThreads = 6;
  constexpr int kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Each thread has its own client and namespace, so names never collide and every create should
  // give 201.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<TestHttpsClient> client = newClient(server_->Token());
      const std::string ns = "ns" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "cm" + std::to_string(i);
        Result<Reply> made = client->Send("POST", "/api/v1/namespaces/" + ns + "/configmaps",
                                          R"({"metadata":{"name":")" + name + R"("}})");
        Result<Reply> read = client->Get("/api/v1/namespaces/" + ns + "/configmaps/" + name);
        // ok counts only pairs in which the create gave 201 and the read gave 200; all 150 pairs
        // (6 threads × 25) must succeed.
        if (made && made->status == 201 && read && read->status == 200) ++ok;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // /api/v1/configmaps lists across every namespace, so it must hold all 150 objects.
  EXPECT_EQ(parse(get("/api/v1/configmaps").body).AsObject().Find("items")->AsArray().size(),
            std::size_t{kThreads * kEach});
}

// A watch's answer, a line at a time.
class WatchLines {
 public:
  explicit WatchLines(kube::HttpStream stream) : stream_(std::move(stream)) {}

  // The next event line, "" at the body's proper end; a failure or `patience`
  // without a line is an error.
  Result<std::string> Next(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    // One deadline covers the whole call: patience bounds the time until a full line arrives, not
    // each single read.
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
      // Buffered lines are handed out before reading again, since one read may bring several lines
      // or only part of one.
      if (std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      Result<std::string> got = stream_.Read(until);
      if (!got) return std::unexpected(got.error());
      // An empty read is taken as the end only once the stream reports that it ended; otherwise
      // the loop reads again.
      if (got->empty() && stream_.Ended()) return std::string();
      pending_ += *got;
    }
  }
  // The next line that is not a bookmark; counts the bookmarks passed.
  Result<std::string> NextEvent() {
    for (;;) {
      Result<std::string> line = Next();
      // Errors and the "" end come back unchanged; only lines containing the BOOKMARK type text
      // are skipped.
      if (!line || line->find(R"("type":"BOOKMARK")") == std::string::npos) return line;
      ++bookmarks;
    }
  }
  // How many bookmarks NextEvent has skipped so far.
  int bookmarks = 0;

 private:
  kube::HttpStream stream_;
  std::string pending_;
};

class FakeApiServerWatchTest : public ::testing::Test {
 protected:
  static constexpr char kCollection[] = "/api/v1/namespaces/ns/configmaps";
  // Selects the single object named cm, and already holds a query, so Watch appends its parameters
  // with "&".
  static constexpr char kSelected[] = "/api/v1/namespaces/ns/configmaps?fieldSelector=metadata.name%3Dcm";

  void SetUp() override {
    FakeApiServer::Options options;
    // A short bookmark interval makes bookmarks arrive within the watches' timeouts of a second or
    // two.
    options.bookmarkInterval = std::chrono::milliseconds(100);
    Result<std::unique_ptr<FakeApiServer>> started = FakeApiServer::Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    server_ = std::move(*started);
    // The library client is used here, so streaming and the decoding of error statuses are the
    // library's own.
    kube::ClientConfig config;
    config.host = server_->URL();
    config.caData = server_->CAPem();
    config.bearerToken = server_->Token();
    Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(config);
    ASSERT_TRUE(client) << client.error().Text();
    client_ = std::move(*client);
  }

  std::optional<WatchLines> Watch(std::string_view query) {
    // query must start with "&" because it follows watch=1; an empty query starts from what exists
    // now and gives no timeout.
    Result<kube::HttpStream> stream = client_->GetStream(fmt::format("{}&watch=1{}", kSelected, query));
    EXPECT_TRUE(stream) << stream.error().Text();
    if (!stream) return std::nullopt;
    return WatchLines(std::move(*stream));
  }

  std::unique_ptr<FakeApiServer> server_;
  std::unique_ptr<kube::ApiClient> client_;
};

// The event's type, the object's resourceVersion and data member "a".
std::tuple<std::string, std::string, std::string> summary(const std::string& line) {
  json::Value event = parse(line);
  const json::Value* object = event.GetObject() ? event.GetObject()->Find("object") : nullptr;
  // Lines without an "object" give three empty strings, which no expected tuple matches.
  if (object == nullptr) return {"", "", ""};
  return {text(event, {"type"}), text(*object, {"metadata", "resourceVersion"}), text(*object, {"data", "a"})};
}

TEST_F(FakeApiServerWatchTest, ListsThenStreamsChangesAfterTheVersionUntilItsTime) {
  server_->PutConfigMap("ns", "cm", {{"a", "1"}});
  server_->PutConfigMap("ns", "other", {{"a", "x"}});
  // The selected list holds only cm, and its list resourceVersion is the point the watch resumes
  // from.
  Result<json::Value> list = client_->GetJSON(kSelected);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->GetObject()->Find("items")->AsArray().size(), 1u);
  EXPECT_EQ(text(list->GetObject()->Find("items")->AsArray()[0], {"metadata", "name"}), "cm");
  const std::string version = text(*list, {"metadata", "resourceVersion"});
  ASSERT_FALSE(version.empty());

  std::optional<WatchLines> watch = Watch("&resourceVersion=" + version + "&allowWatchBookmarks=true&timeoutSeconds=2");
  ASSERT_TRUE(watch);
  server_->PutConfigMap("ns", "cm", {{"a", "2"}});
  // This change is not delivered but still takes a version, which is why the delete's version
  // skips one.
  server_->PutConfigMap("ns", "other", {{"a", "y"}});  // not selected
  server_->DeleteConfigMap("ns", "cm");
  server_->PutConfigMap("ns", "cm", {{"a", "3"}});
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (int i = 0; i < 3; ++i) {
    Result<std::string> line = watch->NextEvent();
    ASSERT_TRUE(line) << line.error().Text();
    got.push_back(summary(*line));
  }
  // With list version v, the update of cm is v+1, the update of other v+2, the delete v+3 and the
  // new cm v+4; for v = 1000 that is 1001, 1003 and 1004, and the DELETED event carries the last
  // state, a = "2".
  const long v = std::stol(version);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string>>{
                     {"MODIFIED", std::to_string(v + 1), "2"},
                     {"DELETED", std::to_string(v + 3), "2"},
                     {"ADDED", std::to_string(v + 4), "3"},
                 }));
  // Bookmarks while it waits, then the proper end when its time is up.
  Result<std::string> end = watch->NextEvent();
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_EQ(*end, "");
  EXPECT_GE(watch->bookmarks, 1);

  // Without a version: what exists now, then changes.
  std::optional<WatchLines> fromNow = Watch("&timeoutSeconds=1");
  ASSERT_TRUE(fromNow);
  Result<std::string> first = fromNow->NextEvent();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(std::get<0>(summary(*first)), "ADDED");
  EXPECT_EQ(std::get<2>(summary(*first)), "3");
}

TEST_F(FakeApiServerWatchTest, ExpiresDropsAndSilencesWatches) {
  server_->PutConfigMap("ns", "cm", {{"a", "1"}});
  const std::string old = "1000";  // the version before any change
  // After compaction the old version can no longer be served, so the watch starts with an ERROR
  // event holding a 410 Expired Status.
  server_->CompactHistory();
  std::optional<WatchLines> expired = Watch("&resourceVersion=" + old);
  ASSERT_TRUE(expired);
  Result<std::string> error = expired->NextEvent();
  ASSERT_TRUE(error) << error.error().Text();
  json::Value event = parse(*error);
  EXPECT_EQ(text(event, {"type"}), "ERROR");
  EXPECT_EQ(text(event, {"object", "reason"}), "Expired");
  EXPECT_EQ(event.GetObject()->Find("object")->GetObject()->Find("code")->AsInt(), 410);
  // After the error the body ends properly; value_or turns a failure into "?" so that it cannot
  // match "".
  EXPECT_EQ(expired->NextEvent().value_or("?"), "");

  // Dropped: the body ends without its end.
  std::optional<WatchLines> dropped = Watch("");
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(dropped->NextEvent());  // the ADDED of what exists
  // DropWatches closes open watch streams without the proper end, which the library reports as an
  // error mentioning "closed".
  server_->DropWatches();
  Result<std::string> cut = dropped->NextEvent();
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().Text(), ::testing::HasSubstr("closed"));

  // Silent: nothing at all, not even the end its time asks for, until
  // silence ends.
  std::optional<WatchLines> silent = Watch("&timeoutSeconds=1&allowWatchBookmarks=true");
  ASSERT_TRUE(silent);
  ASSERT_TRUE(silent->NextEvent());
  // While silent, nothing is written, so the 1.5 s wait outlasts the 1 s timeout and fails with a
  // kTimeout IoFailure instead of reaching the end.
  server_->SetWatchesSilent(true);
  server_->PutConfigMap("ns", "cm", {{"a", "2"}});
  Result<std::string> nothing = silent->Next(std::chrono::milliseconds(1500));
  ASSERT_FALSE(nothing);
  ASSERT_NE(nothing.error().Find<kube::IoFailure>(), nullptr);
  EXPECT_EQ(nothing.error().Find<kube::IoFailure>()->kind, kube::IoFailure::kTimeout);
  server_->SetWatchesSilent(false);
  // Once silence ends, the change made meanwhile arrives as MODIFIED.
  Result<std::string> resumed = silent->NextEvent();
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(std::get<0>(summary(*resumed)), "MODIFIED");
}

TEST_F(FakeApiServerWatchTest, RefusesSelectorsAndVersionsItCannotRead) {
  // A selector on anything but the name, and a non-numeric resourceVersion, must be refused before
  // streaming with a 400 that the library decodes as an ApiStatus.
  for (const char* query : {"?fieldSelector=metadata.namespace%3Dns&watch=1", "?watch=1&resourceVersion=abc"}) {
    SCOPED_TRACE(query);
    Result<kube::HttpStream> stream = client_->GetStream(std::string(kCollection) + query);
    ASSERT_FALSE(stream);
    const kube::ApiStatus* status = stream.error().Find<kube::ApiStatus>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, 400);
  }
}

TEST(FakeApiServerShutdownTest, StopsWhileConnectionsAreOpenOrWaiting) {
  Result<std::unique_ptr<FakeApiServer>> server = FakeApiServer::Start();
  ASSERT_TRUE(server);
  const std::string url = (*server)->URL();
  const std::string ca = (*server)->CAPem();
  const std::string token = (*server)->Token();
  (*server)->InjectFault("/api", Fault{.delay = std::chrono::seconds(30)});

  std::unique_ptr<TestHttpsClient> idle = std::move(*TestHttpsClient::New(url, ca, token));
  ASSERT_EQ(idle->Get("/apis")->status, 200);
  std::atomic<bool> waitingFailed{false};
  std::thread waiter([&] {
    std::unique_ptr<TestHttpsClient> client = std::move(*TestHttpsClient::New(url, ca, token));
    waitingFailed = !client->Get("/api");
  });
  while ((*server)->RequestCount("/api") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server->reset();  // must not wait out the delay
  waiter.join();
  // The waiting request fails instead of completing, and the idle connection no longer answers
  // either.
  EXPECT_TRUE(waitingFailed.load());
  EXPECT_FALSE(idle->Get("/apis"));
}

}  // namespace
}  // namespace calvane::testing
