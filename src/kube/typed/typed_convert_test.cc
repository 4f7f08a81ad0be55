// Conversion rules, through the public conversions: what each kind of field
// accepts, how values are normalised, and the wording of refusals.
#include <pthread.h>

#include <string>

#include <gtest/gtest.h>

#include "src/kube/typed/test_objects.h"
#include "src/kube/typed/typed_object.h"

namespace calvane::kube {
namespace {

using testing::Encoded;
using testing::ItemFrom;

// Selects which public conversion a case goes through, so that one table can test both the Pod and
// the PersistentVolumeClaim schema.
enum class As { kPod, kClaim };

// The tests reach ConvertToType only through these conversions, so each refusal carries the
// "cannot convert to <Type>: " prefix that the loop below rebuilds from `as`.
Result<TypedObject> convert(As as, const Unstructured& item) {
  return as == As::kPod ? PodFromUnstructured(item) : PersistentVolumeClaimFromUnstructured(item);
}

// One input that must be refused: the type to convert to, the item as JSON text, and the error
// text that must follow the "cannot convert to <Type>: " prefix.
struct Refusal {
  As as;
  const char* input;
  const char* error;
};

TEST(TypedConvert, RefusesValuesOfTheWrongTypeNamingPathAndType) {
  // Each case puts one bad value in a different kind of field or at a different depth, and the
  // expected path writes list indexes as [n] and map keys as ["key"]. Ranges: 4294967296 (2^32)
  // and 2147483648 are above the int32 maximum, -2147483649 is one below its minimum, and 1e19 is
  // above the int64 maximum and is printed as 1e+19. "2024-02-30" is well formed but no real day,
  // so times are checked as dates. The two long texts show a 40-byte cut: 40 digits plus é keep 40
  // digits, while 39 digits plus é keep only 39, because the 40th byte would split the two-byte é.
  const Refusal cases[] = {
      {As::kPod, R"({"spec":"web"})", "field spec: expected PodSpec object, got string \"web\""},
      {As::kPod, R"({"spec":{"containers":{"name":"web"}}})",
       "field spec.containers: expected array of Container, got object"},
      {As::kPod, R"({"spec":{"containers":["web"]}})",
       "field spec.containers[0]: expected Container object, got string \"web\""},
      {As::kPod, R"({"spec":{"containers":[{"name":"a"},{"ports":[{"containerPort":80.5}]}]}})",
       "field spec.containers[1].ports[0].containerPort: expected int32, got non-integral number 80.5"},
      {As::kPod, R"({"spec":{"containers":[{"ports":[{"containerPort":4294967296}]}]}})",
       "field spec.containers[0].ports[0].containerPort: expected int32, got out-of-range number 4294967296"},
      {As::kPod, R"({"spec":{"priority":-2147483649}})",
       "field spec.priority: expected int32, got out-of-range number -2147483649"},
      {As::kPod, R"({"spec":{"terminationGracePeriodSeconds":1.5}})",
       "field spec.terminationGracePeriodSeconds: expected int64, got non-integral number 1.5"},
      {As::kPod, R"({"spec":{"activeDeadlineSeconds":1e19}})",
       "field spec.activeDeadlineSeconds: expected int64, got out-of-range number 1e+19"},
      {As::kPod, R"({"spec":{"containers":[{"resources":{"limits":{"cpu":"two"}}}]}})",
       "field spec.containers[0].resources.limits[\"cpu\"]: expected quantity, got invalid string \"two\""},
      {As::kPod, R"({"spec":{"overhead":{"cpu":true}}})",
       "field spec.overhead[\"cpu\"]: expected quantity, got boolean true"},
      {As::kPod, R"({"metadata":{"creationTimestamp":"yesterday"}})",
       "field metadata.creationTimestamp: expected RFC 3339 time, got invalid string \"yesterday\""},
      {As::kPod, R"({"status":{"startTime":1709547302}})",
       "field status.startTime: expected RFC 3339 time, got number 1709547302"},
      {As::kPod, R"({"spec":{"enableServiceLinks":"yes"}})",
       "field spec.enableServiceLinks: expected boolean, got string \"yes\""},
      {As::kPod, R"({"spec":{"nodeName":5}})", "field spec.nodeName: expected string, got number 5"},
      {As::kPod, R"({"apiVersion":["v1"]})", "field apiVersion: expected string, got array"},
      {As::kPod, R"({"metadata":{"labels":{"app":1}}})",
       "field metadata.labels[\"app\"]: expected string, got number 1"},
      {As::kPod, R"({"metadata":{"annotations":{"volumehealth.storage.kubernetes.io/health-timestamp":5}}})",
       "field metadata.annotations[\"volumehealth.storage.kubernetes.io/health-timestamp\"]: expected string, got "
       "number 5"},
      {As::kPod, R"({"metadata":{"annotations":["a"]}})",
       "field metadata.annotations: expected map of string to string, got array"},
      {As::kPod, R"({"spec":{"containers":[{"args":["a",{}]}]}})",
       "field spec.containers[0].args[1]: expected string, got object"},
      {As::kPod, R"({"spec":{"containers":[{"livenessProbe":{"httpGet":{"port":true}}}]}})",
       "field spec.containers[0].livenessProbe.httpGet.port: expected int32 or string, got boolean true"},
      {As::kPod, R"({"spec":{"containers":[{"readinessProbe":{"tcpSocket":{"port":2147483648}}}]}})",
       "field spec.containers[0].readinessProbe.tcpSocket.port: expected int32 or string, got out-of-range "
       "number 2147483648"},
      {As::kPod, R"({"spec":{"volumes":[{"name":"v","emptyDir":{"sizeLimit":"1 GB"}}]}})",
       "field spec.volumes[0].emptyDir.sizeLimit: expected quantity, got invalid string \"1 GB\""},
      // Long texts are cut at a character boundary.
      {As::kPod, R"({"spec":{"containers":"0123456789012345678901234567890123456789é"}})",
       "field spec.containers: expected array of Container, got string "
       "\"0123456789012345678901234567890123456789...\""},
      {As::kPod, R"({"spec":{"containers":"012345678901234567890123456789012345678é"}})",
       "field spec.containers: expected array of Container, got string "
       "\"012345678901234567890123456789012345678...\""},
      {As::kClaim, R"({"spec":{"resources":{"requests":{"storage":"ten gigs"}}}})",
       "field spec.resources.requests[\"storage\"]: expected quantity, got invalid string \"ten gigs\""},
      {As::kClaim, R"({"spec":{"accessModes":"ReadWriteOnce"}})",
       "field spec.accessModes: expected array of string, got string \"ReadWriteOnce\""},
      {As::kClaim, R"({"status":{"conditions":[{"lastTransitionTime":"2024-02-30T00:00:00Z"}]}})",
       "field status.conditions[0].lastTransitionTime: expected RFC 3339 time, got invalid string "
       "\"2024-02-30T00:00:00Z\""},
  };
  // Every case must fail, and its whole error text must match, prefix included; the input is
  // streamed with each failure so the failing case can be found.
  for (const Refusal& c : cases) {
    Result<TypedObject> typed = convert(c.as, ItemFrom(c.input));
    ASSERT_FALSE(typed.has_value()) << c.input;
    // The prefix names the schema type that was chosen, spelled as TypeName spells it.
    std::string type = c.as == As::kPod ? "Pod" : "PersistentVolumeClaim";
    EXPECT_EQ(typed.error().Text(), "cannot convert to " + type + ": " + c.error) << c.input;
  }
}

// An input pod and the item expected after converting it to the typed form and back again.
struct Normalised {
  const char* input;
  const char* output;
};

TEST(TypedConvert, KeepsAndNormalisesValues) {
  // Worked values: 8080.0 becomes 8080, and the int64 minimum -9223372036854775808 stays exact. In
  // quantity fields 2 becomes "2", 0.5 becomes "0.5" and 1e21 becomes "1e+21", while texts such as
  // "+1e3" and "100n" are kept as written. "limits":null is dropped but leaves "resources":{},
  // because resources itself was a non-null object. A null container becomes {}, a null arg "", a
  // null label "" and a null quantity "0". The key "" is kept, and nulls inside a free-form value
  // are kept.
  const Normalised cases[] = {
      // Integral doubles become integers; integers stay.
      {R"({"spec":{"containers":[{"ports":[{"containerPort":8080.0,"hostPort":80}]}]}})",
       R"({"spec":{"containers":[{"ports":[{"containerPort":8080,"hostPort":80}]}]}})"},
      {R"({"spec":{"terminationGracePeriodSeconds":30.0,"activeDeadlineSeconds":-9223372036854775808}})",
       R"({"spec":{"terminationGracePeriodSeconds":30,"activeDeadlineSeconds":-9223372036854775808}})"},
      // Int-or-string: a name, an integer, an integral double.
      {R"({"spec":{"containers":[{"livenessProbe":{"httpGet":{"port":"http"}},
                                  "readinessProbe":{"tcpSocket":{"port":8080}},
                                  "startupProbe":{"httpGet":{"port":9090.0}}}]}})",
       R"({"spec":{"containers":[{"livenessProbe":{"httpGet":{"port":"http"}},
                                  "readinessProbe":{"tcpSocket":{"port":8080}},
                                  "startupProbe":{"httpGet":{"port":9090}}}]}})"},
      // Quantities: numbers become their text, texts stay as written.
      {R"({"spec":{"overhead":{"cpu":2,"memory":0.5,"big":1e21,"neg":-3,"text":"1.5Gi","exp":"+1e3","nano":"100n"},
                   "volumes":[{"name":"c","emptyDir":{"sizeLimit":1073741824}}]}})",
       R"({"spec":{"overhead":{"cpu":"2","memory":"0.5","big":"1e+21","neg":"-3","text":"1.5Gi","exp":"+1e3",
                               "nano":"100n"},
                   "volumes":[{"name":"c","emptyDir":{"sizeLimit":"1073741824"}}]}})"},
      // Times keep their text, offsets and fractions included.
      {R"({"metadata":{"creationTimestamp":"2024-03-04T10:15:02.5+01:00"}})",
       R"({"metadata":{"creationTimestamp":"2024-03-04T10:15:02.5+01:00"}})"},
      // Null members are absent; nothing is added in their place.
      {R"({"status":null,"metadata":{"labels":null,"name":"p","deletionTimestamp":null},
           "spec":{"containers":[{"image":null,"name":"c","resources":{"limits":null}}],"affinity":null}})",
       R"({"metadata":{"name":"p"},"spec":{"containers":[{"name":"c","resources":{}}]}})"},
      // Null list elements and map values become their kind's zero value.
      {R"({"metadata":{"labels":{"a":null}},
           "spec":{"containers":[null,{"args":[null,"x"],"resources":{"limits":{"cpu":null}}}]}})",
       R"({"metadata":{"labels":{"a":""}},
           "spec":{"containers":[{},{"args":["","x"],"resources":{"limits":{"cpu":"0"}}}]}})"},
      // Maps keep every key, whatever it looks like.
      {R"({"metadata":{"annotations":{"":"","a.b/c":"x","tembro-system-vm-uuid":"u"}},
           "spec":{"nodeSelector":{"kubernetes.io/os":"linux","node-role.kubernetes.io/worker":""},
                   "containers":[{"resources":{"limits":{"nvidia.com/gpu":"1"}}}]}})",
       R"({"metadata":{"annotations":{"":"","a.b/c":"x","tembro-system-vm-uuid":"u"}},
           "spec":{"nodeSelector":{"kubernetes.io/os":"linux","node-role.kubernetes.io/worker":""},
                   "containers":[{"resources":{"limits":{"nvidia.com/gpu":"1"}}}]}})"},
      // Free-form values are kept as given, whatever their JSON type.
      {R"({"metadata":{"managedFields":[{"fieldsV1":{"f:spec":{"unknown":[1,2.5,null,"s",{}]}}},
                                        {"fieldsV1":"raw"},{"fieldsV1":[7]},{"fieldsV1":{}}]}})",
       R"({"metadata":{"managedFields":[{"fieldsV1":{"f:spec":{"unknown":[1,2.5,null,"s",{}]}}},
                                        {"fieldsV1":"raw"},{"fieldsV1":[7]},{"fieldsV1":{}}]}})"},
      // Empty objects and lists the input had are kept.
      {R"({"metadata":{"labels":{}},"spec":{"containers":[],"securityContext":{}},"status":{}})",
       R"({"metadata":{"labels":{}},"spec":{"containers":[],"securityContext":{}},"status":{}})"},
  };
  // Each case goes into the pod form and back through ToUnstructured, so what is checked is
  // exactly the content the typed form kept.
  for (const Normalised& c : cases) {
    Result<TypedObject> typed = PodFromUnstructured(ItemFrom(c.input));
    // The streamed message is evaluated only when the assertion fails, so error() is called only
    // when there is an error.
    ASSERT_TRUE(typed.has_value()) << c.input << ": " << typed.error().Text();
    Result<Unstructured> back = ToUnstructured(*typed);
    ASSERT_TRUE(back.has_value());
    // The expected item is decoded from text, just as the input was, so both sides are built by
    // the same decoder.
    Unstructured want = ItemFrom(c.output);
    // Compared as values, so that an integral double is told from an integer.
    EXPECT_EQ(*back, want) << c.input << "\n got: " << Encoded(*back) << "\nwant: " << Encoded(want);
  }
}

// A free-form value as deep as the decoder allows goes through the pod form
// and back on a request thread's small stack.
TEST(TypedConvert, DeepFreeFormValueOnASmallStack) {
  // Ten below the decoder's limit leaves room for the four levels that enclose the value: the top
  // object, metadata, the managedFields array and its element.
  const std::size_t depth = json::kMaxDepth - 10;
  // For example, a depth of 3 gives "[[[]]]", an empty array nested three deep.
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  struct Job {
    std::string input;
    bool converted = false;
    bool sameValue = false;
  } job{R"({"kind":"Pod","metadata":{"name":"p","managedFields":[{"fieldsV1":)" + deep + "}]}}"};
  // The thread records its outcome in Job instead of asserting, and the test thread checks it
  // after the join. An early return on a decode or conversion failure leaves both flags false, so
  // the expectations fail.
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    Result<Unstructured> item = DecodeUnstructured(j->input);
    if (!item) return nullptr;
    Result<TypedObject> typed = PodFromUnstructured(*item);
    if (!typed) return nullptr;
    Result<Unstructured> back = ToUnstructured(*typed);
    j->converted = back.has_value();
    // The comparison is by value, so it passes only if nothing at any depth was dropped or
    // normalised.
    j->sameValue = back && *back == *item;
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 1 MiB of stack: decoding, converting and converting back must all fit in it at this depth.
  // Running out would crash the process instead of failing an expectation.
  pthread_attr_setstacksize(&attr, 1024 * 1024);
  pthread_t thread;
  // `job` lives on the test's stack, and pthread_join orders the thread's writes to it before the
  // reads below.
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.converted);
  EXPECT_TRUE(job.sameValue);
}

}  // namespace
}  // namespace calvane::kube
