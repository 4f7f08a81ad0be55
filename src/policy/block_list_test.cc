/*
 * Tests block-list reads and blocking decisions on a test cluster fixture. It covers splitting
 * apiVersion into group and version, turning an item into its CRD name through the mapper,
 * creating the default ConfigMap, the namespace environment variable, and which values block.
 * Faults are injected on the ConfigMap paths to produce API errors, and the tests check the
 * returned errors, their API status and stack, and the exact log lines. They also show that each
 * decision reads the ConfigMap afresh while each distinct content is decoded once.
 */
#include "src/policy/block_list.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/policy/crd_name.h"
#include "src/policy/policy_test_cluster.h"
#include "src/policy/tables.h"

namespace calvane::policy {
namespace {

using calvane::testing::Fault;

// A std::string copy of the name, so it can be joined with "+" in expected messages.
const std::string kName(kBlockListConfigMapName);

TEST(GroupVersionKindOfTest, ParsesApiVersion) {
  struct Case {
    const char* apiVersion;  // nullptr: member absent
    GroupVersionKind want;
  };
  // A missing or empty apiVersion, or a lone slash, gives an empty group and version. A part
  // missing on one side of the slash leaves only that part empty. More than one slash empties the
  // kind as well.
  for (const Case& c : std::vector<Case>{
           {"v1", {"", "v1", "Thing"}},
           {"apps/v1", {"apps", "v1", "Thing"}},
           {"example.tembro.io/v1alpha1", {"example.tembro.io", "v1alpha1", "Thing"}},
           {"", {"", "", "Thing"}},
           {nullptr, {"", "", "Thing"}},
           {"/", {"", "", "Thing"}},
           {"apps/", {"apps", "", "Thing"}},
           {"/v1", {"", "v1", "Thing"}},
           {"apps/v1/extra", {"", "", ""}},
           {"//", {"", "", ""}},
       }) {
    // SCOPED_TRACE cannot take a null pointer, so the absent case gets a label of its own.
    SCOPED_TRACE(c.apiVersion ? c.apiVersion : "(absent)");
    json::Object object;
    object.Set("kind", "Thing");
    // The member is set only when given, so an absent member is tested apart from an empty one.
    if (c.apiVersion != nullptr) object.Set("apiVersion", c.apiVersion);
    EXPECT_EQ(GroupVersionKindOf(Unstructured(std::move(object))), c.want);
  }
}

class BlockListTest : public PolicyTestCluster {};

TEST_F(BlockListTest, UnstructuredToCRDName) {
  struct Case {
    const char* apiVersion;
    const char* kind;
    const char* want;  // nullptr: no CRD name
  };
  // A core kind gives the plural alone, and a named group appends "." and the group. A served but
  // not preferred version resolves, and an empty version uses the preferred one. A version under
  // which the group and kind are not served, an unknown kind, or an extra slash gives no name.
  for (const Case& c : std::vector<Case>{
           {"v1", "Pod", "pods"},
           {"v1", "PersistentVolumeClaim", "persistentvolumeclaims"},
           {"apps/v1", "Deployment", "deployments.apps"},
           {"example.tembro.io/v1alpha1", "Widget", "widgets.example.tembro.io"},  // served, not preferred
           {"example.tembro.io/", "Widget", "widgets.example.tembro.io"},          // no version: preferred one
           {"podfactory.tembro.io/v1", "Pod", "pods.podfactory.tembro.io"},
           {"apps/v1beta1", "Deployment", nullptr},  // group and kind served under another version only
           {"v1", "Gizmo", nullptr},
           {"apps/v1/extra", "Deployment", nullptr},
       }) {
    SCOPED_TRACE(fmt::format("{} {}", c.apiVersion, c.kind));
    // The doubled braces are fmt's escape for literal braces in the JSON.
    Unstructured item = Item(fmt::format(R"({{"apiVersion":"{}","kind":"{}"}})", c.apiVersion, c.kind));
    Result<std::string> name = UnstructuredToCRDName(item, *mapper_);
    if (c.want == nullptr) {
      EXPECT_FALSE(name);
    } else {
      ASSERT_TRUE(name) << name.error().Text();
      EXPECT_EQ(*name, c.want);
    }
  }
}

TEST_F(BlockListTest, CreateMakesTheDefaultBlockListWhenAbsent) {
  ASSERT_TRUE(CreateBlockListConfigMap(log_));
  auto data = server_->ConfigMapData(kNamespace, kName);
  ASSERT_TRUE(data);
  // The created ConfigMap must hold exactly 121 keys, and each DefaultBlockSet entry must be among
  // them with the value "true".
  EXPECT_EQ(data->size(), 121u);
  for (const TableEntry& entry : DefaultBlockSet()) {
    auto it = data->find(std::string(entry.key));
    ASSERT_NE(it, data->end()) << entry.key;
    EXPECT_EQ(it->second, "true");
  }
  // Creating the list when it is absent logs nothing.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(BlockListTest, CreateOutcomes) {
  const std::string exists =
      "Config map that blocks resources for backup/restore already exists. Using the existing one.";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool ok;
    Level level;
    std::string message;
    int status;  // of the error's API status, when it fails
  };
  // A 409 on create counts as present, because another replica created it between the read and the
  // create. A failed read and a refused create both fail, each with one error line.
  for (const Case& c : std::vector<Case>{
           {"present and empty", [] { PutBlockList({}); }, true, Level::kInfo, exists, 0},
           {"created by another replica after our read",
            [] { server_->InjectFault(kConfigMapsPath, Fault{.status = 409, .reason = "AlreadyExists"}); }, true,
            Level::kInfo, exists, 0},
           {"read fails", [] { server_->InjectFault(kConfigMapPath, Fault{.status = 500, .reason = "InternalError"}); },
            false, Level::kError, "Failed to retrieve " + kName + " configuration.\n", 500},
           {"creation refused",
            [] { server_->InjectFault(kConfigMapsPath, Fault{.status = 403, .reason = "Forbidden"}); }, false,
            Level::kError,
            "failed to create the config map " + kName + " that blocks resources for backup and restore.\n", 403},
       }) {
    SCOPED_TRACE(c.name);
    // Each case starts with no ConfigMap and an empty log, and expects exactly one log line.
    server_->DeleteConfigMap(kNamespace, kName);
    log_.Clear();
    c.arrange();

    Result<> created = CreateBlockListConfigMap(log_);
    EXPECT_EQ(created.has_value(), c.ok) << (created ? "" : created.error().Text());
    if (!created) {
      // Passed on unchanged: the API server's answer is still there.
      const kube::ApiStatus* status = created.error().Find<kube::ApiStatus>();
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->code, c.status);
    }
    ASSERT_EQ(log_.Lines().size(), 1u);
    EXPECT_EQ(log_.Lines()[0].level, c.level);
    EXPECT_EQ(log_.Lines()[0].message, c.message);
  }
  // An existing block list is the operator's: never rewritten.
  PutBlockList({{"pods", "true"}});
  // Create on an existing list succeeds and leaves its data exactly as it was put.
  ASSERT_TRUE(CreateBlockListConfigMap(log_));
  EXPECT_EQ(server_->ConfigMapData(kNamespace, kName), (std::map<std::string, std::string>{{"pods", "true"}}));
}

TEST_F(BlockListTest, NamespaceVariable) {
  // With the variable unset, create, retrieve and IsObjectBlocked all fail with the same text.
  // None of them sends a request or writes a log line, and the create error carries a stack.
  unsetenv("ORMUND_NAMESPACE");
  int before = server_->RequestCount(kConfigMapPath) + server_->RequestCount(kConfigMapsPath);
  Result<> created = CreateBlockListConfigMap(log_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "Failed to lookup the ENV variable for ormund namespace");
  EXPECT_TRUE(created.error().HasStack());
  auto retrieved = RetrieveBlockListConfigMap(log_);
  ASSERT_FALSE(retrieved);
  EXPECT_EQ(retrieved.error().Text(), "Failed to lookup the ENV variable for ormund namespace");
  auto decision = IsObjectBlocked(Item(R"({"apiVersion":"v1","kind":"Pod"})"), *mapper_, log_);
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().Text(), "Failed to lookup the ENV variable for ormund namespace");
  EXPECT_EQ(server_->RequestCount(kConfigMapPath) + server_->RequestCount(kConfigMapsPath), before);
  EXPECT_TRUE(log_.Lines().empty());

  // Set but empty is not "unset": the lookup error does not apply.
  setenv("ORMUND_NAMESPACE", "", 1);
  retrieved = RetrieveBlockListConfigMap(log_);
  // Only a failure is inspected, because an empty namespace may or may not be answered by the
  // server.
  if (!retrieved) {
    EXPECT_NE(retrieved.error().Text(), "Failed to lookup the ENV variable for ormund namespace");
  }
}

TEST_F(BlockListTest, RetrieveFailures) {
  auto missing = RetrieveBlockListConfigMap(log_);
  ASSERT_FALSE(missing);
  // A missing ConfigMap is NotFound and is logged as "Failed to find"; any other failure is logged
  // as "Failed to retrieve".
  EXPECT_TRUE(kube::IsNotFound(missing.error()));
  EXPECT_TRUE(
      log_.Has(Level::kError, fmt::format("Failed to find ConfigMap: {}. Error: {}\n", kName, missing.error().Text())));

  log_.Clear();
  PutBlockList({{"pods", "true"}});
  server_->InjectFault(kConfigMapPath, Fault{.status = 500, .reason = "InternalError"});
  auto failed = RetrieveBlockListConfigMap(log_);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(kube::IsNotFound(failed.error()));
  EXPECT_TRUE(log_.Has(Level::kError,
                       fmt::format("Failed to retrieve ConfigMap: {}. Error: {}\n", kName, failed.error().Text())));

  // The injected fault has been used up by the failed read, so this read reaches the ConfigMap put
  // above.
  auto present = RetrieveBlockListConfigMap(log_);
  ASSERT_TRUE(present) << present.error().Text();
  // The result holds a pointer to the shared decoded map, hence the double dereference.
  EXPECT_EQ(**present, (std::map<std::string, std::string>{{"pods", "true"}}));
}

TEST_F(BlockListTest, ValuesThatBlock) {
  const Unstructured deployment = Item(R"({"apiVersion":"apps/v1","kind":"Deployment"})");
  struct Case {
    const char* value;
    bool blocked;
  };
  // Only "1", "t", "T", "TRUE", "true" and "True" block. Mixed case, blanks, a trailing newline,
  // "yes" and "on" do not. Each value is checked both directly and through a decision on a
  // deployment.
  for (const Case& c : std::vector<Case>{
           {"1", true},
           {"t", true},
           {"T", true},
           {"TRUE", true},
           {"true", true},
           {"True", true},
           {"0", false},
           {"f", false},
           {"F", false},
           {"FALSE", false},
           {"false", false},
           {"False", false},
           {"", false},
           {"yes", false},
           {"on", false},
           {"tRUE", false},
           {" true", false},
           {"true\n", false},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IsBlockingValue(c.value), c.blocked);
    PutBlockList({{"deployments.apps", c.value}});
    auto decision = IsObjectBlocked(deployment, *mapper_, log_);
    ASSERT_TRUE(decision) << decision.error().Text();
    EXPECT_EQ(decision->blocked, c.blocked);
    EXPECT_EQ(decision->crdName, "deployments.apps");
  }
}

TEST_F(BlockListTest, IsObjectBlockedReadsTheCurrentBlockList) {
  const Unstructured pod = Item(R"({"apiVersion":"v1","kind":"Pod"})");
  // A key of another group with the same plural does not block core pods, and the decision still
  // names the resolved CRD name.
  PutBlockList({{"deployments.apps", "true"}, {"pods.podfactory.tembro.io", "true"}});
  auto decision = IsObjectBlocked(pod, *mapper_, log_);
  ASSERT_TRUE(decision);
  EXPECT_FALSE(decision->blocked);
  EXPECT_EQ(decision->crdName, "pods");
  EXPECT_TRUE(log_.Lines().empty());

  // Deleted while running: nothing is blocked, and that is no failure.
  server_->DeleteConfigMap(kNamespace, kName);
  // A ConfigMap deleted while running gives a successful "not blocked" decision with one error
  // line logged.
  decision = IsObjectBlocked(Item(R"({"apiVersion":"apps/v1","kind":"Deployment"})"), *mapper_, log_);
  ASSERT_TRUE(decision) << decision.error().Text();
  EXPECT_FALSE(decision->blocked);
  EXPECT_EQ(decision->crdName, "deployments.apps");
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0].level, Level::kError);
  EXPECT_TRUE(log_.Lines()[0].message.starts_with("Failed to find ConfigMap: " + kName + ". Error: "));

  // Any other read failure is one, with a stack recorded here.
  PutBlockList({{"deployments.apps", "true"}});
  // Unlike NotFound, a 503 fails the decision, keeping the API status and recording a stack.
  server_->InjectFault(kConfigMapPath, Fault{.status = 503, .reason = "ServiceUnavailable"});
  decision = IsObjectBlocked(Item(R"({"apiVersion":"apps/v1","kind":"Deployment"})"), *mapper_, log_);
  ASSERT_FALSE(decision);
  EXPECT_TRUE(decision.error().HasStack());
  ASSERT_NE(decision.error().Find<kube::ApiStatus>(), nullptr);
  EXPECT_EQ(decision.error().Find<kube::ApiStatus>()->code, 503);
}

// Decoding is kept per answer, never the read: every call reads the
// ConfigMap, sees a change at once (even one that keeps the size and the
// keys), and reuses what it decoded only for the very same bytes.
TEST_F(BlockListTest, EveryReadSeesTheAnswerItGotDecodedOncePerContent) {
  const Unstructured deployment = Item(R"({"apiVersion":"apps/v1","kind":"Deployment"})");
  PutBlockList({{"deployments.apps", "true"}});
  const int before = server_->RequestCount(kConfigMapPath);
  auto first = RetrieveBlockListConfigMap(log_);
  auto second = RetrieveBlockListConfigMap(log_);
  ASSERT_TRUE(first && second);
  // The same bytes give the same decoded map, yet each of the two reads reaches the server.
  EXPECT_EQ(first->get(), second->get()) << "the same bytes: the data decoded from them, shared";
  EXPECT_EQ(server_->RequestCount(kConfigMapPath), before + 2);

  struct Step {
    std::map<std::string, std::string> data;
    bool blocked;
  } steps[] = {
      {{{"deployments.apps", "false"}}, false}, {{{"deployments.apps", "True"}}, true},
      {{{"deployments.apps", "true"}}, true},   {{}, false},
      {{{"deployments.apps", "1"}}, true},
  };
  for (const Step& step : steps) {
    PutBlockList(step.data);
    auto decision = IsObjectBlocked(deployment, *mapper_, log_);
    ASSERT_TRUE(decision) << decision.error().Text();
    EXPECT_EQ(decision->blocked, step.blocked) << fmt::format("{}", step.data.size());
    auto data = RetrieveBlockListConfigMap(log_);
    ASSERT_TRUE(data);
    EXPECT_EQ(**data, step.data);
  }
  // Two reads before the loop plus two per step (one by IsObjectBlocked, one by
  // RetrieveBlockListConfigMap) over five steps is before + 12, so no read was answered without
  // the server.
  EXPECT_EQ(server_->RequestCount(kConfigMapPath), before + 2 + 2 * 5);

  // An answer that does not decode fails as a plain read fails, every time:
  // failures are not kept.
  for (int i = 0; i < 2; ++i) {
    // The value is a number, so decoding fails. The body has no metadata, which is why the message
    // shows an empty name. The fault is injected afresh each round and gives the same error both
    // times.
    server_->InjectFault(kConfigMapPath, Fault{.status = 200, .body = R"({"data":{"pods":3}})"});
    auto bad = RetrieveBlockListConfigMap(log_);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "configmap \"\": the value of data key \"pods\" is not a text");
  }
  // A body cut short is not JSON; it fails and is logged like any other retrieve failure.
  server_->InjectFault(kConfigMapPath, Fault{.status = 200, .body = "{"});
  auto broken = RetrieveBlockListConfigMap(log_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(),
            fmt::format("GET {}: the server's answer is not valid JSON: unexpected end of JSON input", kConfigMapPath));
  EXPECT_TRUE(log_.Has(Level::kError,
                       fmt::format("Failed to retrieve ConfigMap: {}. Error: {}\n", kName, broken.error().Text())));
  // After the failures, a normal read returns the last content put, "deployments.apps" = "1".
  auto data = RetrieveBlockListConfigMap(log_);
  ASSERT_TRUE(data);
  EXPECT_EQ(**data, (std::map<std::string, std::string>{{"deployments.apps", "1"}}));
}

// Items the mapper cannot resolve fail the decision before any ConfigMap read. Each logs one error
// line whose error field equals MapperError for that item.
TEST_F(BlockListTest, IsObjectBlockedOnKindsTheMapperCannotResolve) {
  PutBlockList({{"deployments.apps", "true"}});
  for (const char* text :
       {R"({"apiVersion":"v1","kind":"Gizmo"})", R"({"apiVersion":"apps/v1beta1","kind":"Deployment"})",
        R"({"apiVersion":"example.tembro.io/v1","kind":"Gadget"})",
        R"({"apiVersion":"apps/v1/x","kind":"Deployment"})"}) {
    SCOPED_TRACE(text);
    log_.Clear();
    const Unstructured item = Item(text);
    int reads = server_->RequestCount(kConfigMapPath);

    auto decision = IsObjectBlocked(item, *mapper_, log_);
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error().Text(), fmt::format("Could not translate item kind {} to CRD name", item.GetKind()));
    EXPECT_TRUE(decision.error().HasStack());
    const std::vector<RecordedLine> lines = log_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const RecordedLine& line = lines[0];
    EXPECT_EQ(line.level, Level::kError);
    EXPECT_EQ(line.message, "Failed to get CRD name from unstructured object");
    EXPECT_EQ(ErrorField(line), MapperError(item));
    EXPECT_FALSE(ErrorField(line).empty());
    EXPECT_EQ(server_->RequestCount(kConfigMapPath), reads) << "no block-list read for an unresolvable item";
  }
}

}  // namespace
}  // namespace calvane::policy
