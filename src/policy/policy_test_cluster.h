// A stand-in cluster for the policy tests: one stand-in API server per test
// suite, a kubeconfig that reaches it, ORMUND_NAMESPACE, and the cached mapper
// the actions share. Each test starts without a block list.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/framework/action.h"
#include "src/json/json.h"
#include "src/kube/client.h"
#include "src/log/recording_logger.h"
#include "src/policy/block_list.h"
#include "src/policy/crd_name.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"

namespace calvane::policy {

// The kinds the stand-in serves. Widgets are served under two versions, and a
// custom resource of kind Pod lives in a group of its own; gadgets are served
// only under the older version.
inline std::vector<calvane::testing::FakeResource> PolicyTestResources() {
  return {
      {"", "v1", "ConfigMap", "configmaps", true},
      {"", "v1", "Pod", "pods", true},
      {"", "v1", "PersistentVolumeClaim", "persistentvolumeclaims", true},
      {"", "v1", "Namespace", "namespaces", false},
      {"apps", "v1", "Deployment", "deployments", true},
      {"batch", "v1", "CronJob", "cronjobs", true},
      {"example.tembro.io", "v1", "Widget", "widgets", true},
      {"example.tembro.io", "v1alpha1", "Widget", "widgets", true},
      {"example.tembro.io", "v1alpha1", "Gadget", "gadgets", true},
      {"vmservice.tembro.io", "v1alpha1", "VirtualMachine", "virtualmachines", true},
      {"imagecontroller.tembro.io", "v1alpha1", "Image", "images", true},
      {"podfactory.tembro.io", "v1", "Pod", "pods", true},
  };
}

// A selector that includes exactly these resources, in this order.
inline ResourceSelector SelectorOf(std::vector<std::string> included) {
  ResourceSelector selector;
  selector.IncludedResources = std::move(included);
  return selector;
}

class PolicyTestCluster : public ::testing::Test {
 public:
  static constexpr char kNamespace[] = "ormund";
  static constexpr char kConfigMapPath[] =
      "/api/v1/namespaces/ormund/configmaps/ormund-calvane-plugin-blocked-resources-list";
  static constexpr char kConfigMapsPath[] = "/api/v1/namespaces/ormund/configmaps";

 protected:
  static void SetUpTestSuite() {
    calvane::testing::FakeApiServer::Options options;
    options.resources = PolicyTestResources();
    auto server = calvane::testing::FakeApiServer::Start(options);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);

    char pattern[] = "/tmp/policy_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("KUBECONFIG", server_->WriteKubeconfig(dir_).c_str(), 1);

    auto mapper = GetCachedMapper();
    ASSERT_TRUE(mapper) << mapper.error().Text();
    mapper_ = std::move(*mapper);
  }

  static void TearDownTestSuite() {
    mapper_.reset();
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    setenv("ORMUND_NAMESPACE", kNamespace, 1);
    server_->DeleteConfigMap(kNamespace, std::string(kBlockListConfigMapName));
  }

  static void PutBlockList(std::map<std::string, std::string> data) {
    server_->PutConfigMap(kNamespace, std::string(kBlockListConfigMapName), std::move(data));
  }

  // REQUIRES: `text` is a JSON object with a "kind".
  static Unstructured Item(std::string_view text) {
    Result<Unstructured> item = DecodeUnstructured(text);
    EXPECT_TRUE(item) << item.error().Text();
    return item ? std::move(*item) : Unstructured();
  }

  // The mapper's own error for an item, as the logs must carry it.
  static std::string MapperError(const Unstructured& item) {
    GroupVersionKind gvk = GroupVersionKindOf(item);
    Result<kube::RESTMapping> mapping = mapper_->RESTMappingFor(gvk.group, gvk.kind, gvk.version);
    return mapping ? "" : mapping.error().Text();
  }

  static inline std::unique_ptr<calvane::testing::FakeApiServer> server_;
  static inline std::unique_ptr<kube::CachedMapper> mapper_;
  static inline std::string dir_;
  RecordingLogger log_;
};

// The text of an Error attached to a recorded line under "error".
inline std::string ErrorField(const RecordedLine& line) {
  auto it = line.fields.find("error");
  if (it == line.fields.end()) return "";
  const Error* error = std::get_if<Error>(&it->second);
  return error ? error->Text() : "";
}

}  // namespace calvane::policy
