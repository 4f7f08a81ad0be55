// The block list's ConfigMap as the API server answers it: any answer gives
// the data or an error, the data holds exactly the texts under "data", and a
// failed read is "not found" or not, never a crash.
// Input: "<three digits> <body>" (a 200 when the digits are missing).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "src/kube/api_client.h"
#include "src/kube/api_status.h"

namespace calvane::fuzz {
namespace {

void decode(std::string_view input) {
  Answer answer = ParseAnswer(input);
  Result<json::Value> document =
      kube::DecodeAnswer("GET", "/api/v1/namespaces/ns/configmaps/list", answer.status, answer.body);
  if (!document) {
    Check(!document.error().Text().empty(), "an error without text", input);
    (void)kube::IsNotFound(document.error());
    return;
  }
  Result<kube::ConfigMap> configMap = kube::DecodeConfigMap("ns", "list", answer.body);
  const json::Object* root = document->GetObject();
  const json::Value* data = root != nullptr ? root->Find("data") : nullptr;
  if (!configMap) {
    Check(!configMap.error().Text().empty(), "an error without text", input);
    Check(root == nullptr || (data != nullptr && !data->IsNull()), "refused a ConfigMap without data", input);
    return;
  }
  Check(root != nullptr, "a ConfigMap from an answer that is not an object", input);
  if (data == nullptr || data->IsNull()) {
    Check(configMap->data.empty(), "data out of nothing", input);
    return;
  }
  Check(data->IsObject() && data->AsObject().size() == configMap->data.size(), "data entries lost or made up", input);
  for (const auto& [key, value] : data->AsObject()) {
    auto it = configMap->data.find(key);
    Check(it != configMap->data.end() && value.IsString() && it->second == value.AsString(), "a data entry changed",
          input);
  }
}

}  // namespace
}  // namespace calvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  calvane::fuzz::decode(calvane::fuzz::AsText(data, size));
  return 0;
}
