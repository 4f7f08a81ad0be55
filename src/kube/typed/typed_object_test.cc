// Whole objects through the typed forms, and the typed form's accessors.
#include "src/kube/typed/typed_object.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "src/kube/typed/test_objects.h"

namespace calvane::kube {
namespace {

using testing::Encoded;
using testing::ItemFrom;
using testing::ItemFromFile;

using Texts = std::map<std::string, std::string>;

// Fails unless the member exists as an object; the tests call these helpers only on members the
// fixture files have.
json::Object& objectAt(json::Object& object, std::string_view name) { return object[name].AsObject(); }

// The element at `index` of the array member `name`, which must be an object.
json::Object& elementAt(json::Object& object, std::string_view name, std::size_t index) {
  return object[name].AsArray()[index].AsObject();
}

// Adds members the core/v1 API does not define at several depths, among them
// fields that older or newer API versions had ("clusterName", "selfLink" is
// still defined) and typos of defined ones.
Unstructured withUnknownMembers(Unstructured item, bool pod) {
  // The item is taken by value, so the caller's copy stays free of additions and can serve as the
  // expected output. Each addition sits inside an object the schema defines, so removing it tests
  // pruning at that depth and not only at the top.
  json::Object& top = item.Object();
  top.Set("unknownTopLevel", json::Object::FromMembers({{"x", 1}}));
  objectAt(top, "metadata").Set("clusterName", "east");
  objectAt(top, "metadata").Set("lables", json::Object::FromMembers({{"a", "b"}}));
  objectAt(top, "status").Set("unknownStatus", true);
  json::Object& spec = objectAt(top, "spec");
  if (pod) {
    json::Object& container = elementAt(spec, "containers", 0);
    container.Set("imagePullPolicyX", "Always");
    objectAt(container, "resources").Set("unknownResources", json::Array{1, 2});
    objectAt(container, "livenessProbe").Set("grpcX", json::Object());
    // Relies on pod.json having at least two env entries and four volumes, the fourth of them
    // projected.
    elementAt(container, "env", 1).Set("secret", "s3cr3t");
    elementAt(spec, "volumes", 0).Set("flexVolumeX", json::Object::FromMembers({{"driver", "x"}}));
    objectAt(elementAt(spec, "volumes", 3), "projected").Set("unknownProjected", 3);
    elementAt(objectAt(top, "status"), "containerStatuses", 0).Set("unknownStatusField", "x");
    elementAt(objectAt(top, "metadata"), "managedFields", 0).Set("unknownManager", "x");
  } else {
    spec.Set("unknownSpec", "x");
    objectAt(spec, "resources").Set("unknownResources", json::Object());
  }
  return item;
}

TEST(TypedObject, RoundTripKeepsKnownFieldsExactlyAndDropsUnknownOnes) {
  struct Case {
    const char* file;
    bool pod;
  };
  // `known` holds only defined fields, so after the unknown members are added and the item is
  // converted, the result must encode exactly like `known`: every defined field kept and every
  // added member gone.
  for (const Case& c : {Case{"pod.json", true}, Case{"pvc.json", false}}) {
    Unstructured known = ItemFromFile(c.file);
    Unstructured input = withUnknownMembers(known, c.pod);
    // A copy taken before converting, to check that the conversion leaves its argument as it was.
    Unstructured untouched = input;
    Result<TypedObject> typed = c.pod ? PodFromUnstructured(input) : PersistentVolumeClaimFromUnstructured(input);
    ASSERT_TRUE(typed.has_value()) << c.file << ": " << typed.error().Text();
    EXPECT_EQ(typed->TypeName(), c.pod ? "Pod" : "PersistentVolumeClaim");
    Result<Unstructured> back = ToUnstructured(*typed);
    ASSERT_TRUE(back.has_value());
    // Compared as encoded text, so member order and number formatting must match as well as the
    // values.
    EXPECT_EQ(Encoded(*back), Encoded(known)) << c.file;
    EXPECT_EQ(input, untouched) << "the input must not change";

    // *std::move(typed) is an rvalue TypedObject, so the moving overload is chosen; it must give
    // the same value as the copying one.
    Result<Unstructured> moved = ToUnstructured(*std::move(typed));
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, *back) << c.file;
  }
}

TEST(TypedObject, ReadsMetadata) {
  Result<TypedObject> pod = PodFromUnstructured(ItemFromFile("pod.json"));
  ASSERT_TRUE(pod.has_value());
  // The expected name, namespace, labels and annotation count are those in pod.json.
  EXPECT_EQ(pod->Name(), "web-7d9f8b6c5d-x2lkq");
  EXPECT_EQ(pod->Namespace(), "shop");
  EXPECT_EQ(pod->Labels(), (Texts{{"app.kubernetes.io/component", "frontend"},
                                  {"app.kubernetes.io/name", "web"},
                                  {"pod-template-hash", "7d9f8b6c5d"},
                                  {"tier", "web"}}));
  ASSERT_TRUE(pod->Annotations().has_value());
  EXPECT_EQ(pod->Annotations()->size(), 6u);
  EXPECT_EQ(pod->Annotations()->at("mac"), "02:42:ac:11:00:02");

  struct Case {
    const char* input;
    std::optional<Texts> annotations;
  };
  // "annotations":null is a null member, so the conversion drops it and it reads as nullopt, like
  // missing metadata; an empty object is kept and reads as an empty map.
  const Case cases[] = {
      {R"({"kind":"Pod"})", std::nullopt},
      {R"({"metadata":{}})", std::nullopt},
      {R"({"metadata":{"annotations":null}})", std::nullopt},
      {R"({"metadata":{"annotations":{}}})", Texts{}},
      {R"({"metadata":{"annotations":{"a":"1"}}})", Texts{{"a", "1"}}},
  };
  for (const Case& c : cases) {
    Result<TypedObject> typed = PodFromUnstructured(ItemFrom(c.input));
    ASSERT_TRUE(typed.has_value()) << c.input;
    EXPECT_EQ(typed->Annotations(), c.annotations) << c.input;
    // Without a name or labels, the readers give "" and an empty map instead of failing.
    EXPECT_EQ(typed->Name(), "") << c.input;
    EXPECT_EQ(typed->Labels(), Texts{}) << c.input;
  }
}

TEST(TypedObject, SetAnnotationsReplacesOrRemovesThemOnly) {
  struct Case {
    const char* input;
    std::optional<Texts> annotations;
    const char* output;
  };
  // The cases show that the map is replaced and not merged ("a" disappears), that an empty map is
  // kept as {}, that nullopt removes only annotations, that nullopt on absent metadata adds
  // nothing, and that a map creates metadata when it is absent.
  const Case cases[] = {
      {R"({"kind":"PersistentVolumeClaim","metadata":{"name":"c","annotations":{"a":"1","b":"2"}},"spec":{}})",
       Texts{{"b", "2"}},
       R"({"kind":"PersistentVolumeClaim","metadata":{"name":"c","annotations":{"b":"2"}},"spec":{}})"},
      {R"({"metadata":{"name":"c","annotations":{"a":"1"}}})", Texts{},
       R"({"metadata":{"name":"c","annotations":{}}})"},
      {R"({"metadata":{"name":"c","annotations":{"a":"1"}}})", std::nullopt, R"({"metadata":{"name":"c"}})"},
      {R"({"spec":{}})", std::nullopt, R"({"spec":{}})"},
      {R"({"spec":{}})", Texts{{"a", "1"}}, R"({"metadata":{"annotations":{"a":"1"}},"spec":{}})"},
  };
  for (const Case& c : cases) {
    Result<TypedObject> claim = PersistentVolumeClaimFromUnstructured(ItemFrom(c.input));
    ASSERT_TRUE(claim.has_value()) << c.input;
    claim->SetAnnotations(c.annotations);
    // Reading the annotations back must give exactly what was set, nullopt included.
    EXPECT_EQ(claim->Annotations(), c.annotations) << c.input;
    Result<Unstructured> back = ToUnstructured(*claim);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(Encoded(*back), Encoded(ItemFrom(c.output))) << c.input;
  }
}

TEST(TypedObject, ReplaceMetadataKeepsOnlyTheGivenFields) {
  Unstructured item = ItemFromFile("pod.json");
  Result<TypedObject> pod = PodFromUnstructured(item);
  ASSERT_TRUE(pod.has_value());
  // The pod's own name, namespace and labels are passed back in, so only the annotations change
  // and every other metadata member is dropped.
  pod->ReplaceMetadata(pod->Name(), pod->Namespace(), pod->Labels(), Texts{{"prometheus.io/port", "9102"}});
  Result<Unstructured> back = ToUnstructured(*pod);
  ASSERT_TRUE(back.has_value());

  // The whole fixture with only metadata replaced, so everything outside metadata must come
  // through unchanged.
  Unstructured want = item;
  want.Object().Set("metadata", ItemFrom(R"({
      "annotations": {"prometheus.io/port": "9102"},
      "labels": {"app.kubernetes.io/component": "frontend", "app.kubernetes.io/name": "web",
                 "pod-template-hash": "7d9f8b6c5d", "tier": "web"},
      "name": "web-7d9f8b6c5d-x2lkq", "namespace": "shop"})")
                                    .Object());
  EXPECT_EQ(Encoded(*back), Encoded(want));

  // Empty texts and labels, and absent annotations, are left out.
  pod->ReplaceMetadata("", "", {}, std::nullopt);
  // With everything empty, metadata stays as an empty object; it is not removed.
  EXPECT_EQ(pod->Content().Find("metadata")->AsObject(), json::Object());
  pod->ReplaceMetadata("n", "", {}, Texts{});
  // Annotations given as an empty map are kept as {}, while the empty namespace and labels are
  // left out.
  EXPECT_EQ(Encoded(Unstructured(pod->Content().Find("metadata")->AsObject())), R"({"annotations":{},"name":"n"})");
}

}  // namespace
}  // namespace calvane::kube
