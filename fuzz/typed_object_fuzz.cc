// Items in the typed Pod and PersistentVolumeClaim forms, as the restore
// action converts them: any item gives a typed form or an error naming the
// field, a typed form converts back, and converting that again changes
// nothing. Metadata replaced as the restore action does it stays valid.
// Input: one JSON text (the item).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/kube/typed/typed_object.h"

namespace calvane::fuzz {
namespace {

using Convert = Result<kube::TypedObject> (*)(const Unstructured&);

void checkType(const Unstructured& item, Convert convert, std::string_view input) {
  Result<kube::TypedObject> typed = convert(item);
  if (!typed) {
    Check(typed.error().Text().starts_with("cannot convert to "), "an error of another form", typed.error().Text());
    return;
  }
  Result<Unstructured> back = kube::ToUnstructured(*typed);
  Check(back.has_value(), "a typed form does not convert back", input);
  Result<std::string> first = EncodeUnstructured(*back);
  Check(first.has_value(), "a converted item does not encode", input);
  Result<Unstructured> decoded = DecodeUnstructured(*first);
  Check(decoded.has_value(), "a converted item does not decode", *first);
  Result<kube::TypedObject> again = convert(*decoded);
  Check(again.has_value(), "a converted item does not convert again", *first);
  Result<Unstructured> backAgain = kube::ToUnstructured(std::move(*again));
  Check(backAgain.has_value(), "a typed form does not convert back", *first);
  Result<std::string> second = EncodeUnstructured(*backAgain);
  Check(second.has_value() && *second == *first, "converting twice changes the item", *first);

  // What the restore action does to a pod's metadata.
  std::optional<std::map<std::string, std::string>> annotations = typed->Annotations();
  if (annotations) annotations->erase(annotations->begin(), annotations->upper_bound("m"));
  typed->ReplaceMetadata(typed->Name(), typed->Namespace(), typed->Labels(), annotations);
  Result<Unstructured> rebuilt = kube::ToUnstructured(std::move(*typed));
  Check(rebuilt.has_value() && EncodeUnstructured(*rebuilt).has_value(), "a rebuilt item does not encode", input);
}

void convert(std::string_view input) {
  Result<Unstructured> item = DecodeUnstructured(input);
  if (!item) return;
  checkType(*item, kube::PodFromUnstructured, input);
  checkType(*item, kube::PersistentVolumeClaimFromUnstructured, input);
}

}  // namespace
}  // namespace calvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  calvane::fuzz::convert(calvane::fuzz::AsText(data, size));
  return 0;
}
