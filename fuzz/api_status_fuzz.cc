// The API server's failed answers: any status and body give an error with a
// text and the Status it carries, and "not found" is recognised from the
// reason or from a 404 without a standard reason, also through wrapping.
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
      kube::DecodeAnswer("GET", "/api/v1/namespaces/ns/configmaps/cm", answer.status, answer.body);
  bool success = answer.status >= 200 && answer.status <= 299;
  if (success) {
    Check(document.has_value() == json::Parse(answer.body).has_value(), "a 2xx answer is not its JSON", input);
    if (document) CheckRoundTrip(*document);
    return;
  }
  Check(!document.has_value(), "a failed answer gave a document", input);
  const Error& error = document.error();
  const kube::ApiStatus* status = error.Find<kube::ApiStatus>();
  Check(status != nullptr, "a failed answer without its Status", input);
  Check(!error.Text().empty(), "a failed answer's error has no text", input);

  // The body's own Status, read independently.
  std::string_view reason;
  bool isStatus = false;
  Result<json::Value> body = json::Parse(answer.body);
  if (body && body->IsObject()) {
    const json::Value* kind = body->AsObject().Find("kind");
    isStatus = kind != nullptr && kind->IsString() && kind->AsString() == "Status";
    const json::Value* r = body->AsObject().Find("reason");
    if (isStatus && r != nullptr && r->IsString()) reason = r->AsString();
  }
  if (isStatus) {
    Check(status->reason == reason, "the Status's reason was lost", input);
    // The code is the body's when it gives one, else the answer's.
    const json::Value* code = body->AsObject().Find("code");
    bool bodyCode = code != nullptr && code->IsInt() && code->AsInt() != 0;
    Check(bodyCode ? status->code == code->AsInt() || status->code == answer.status : status->code == answer.status,
          "a code from neither body nor answer", input);
  }
  if (reason == "NotFound") Check(kube::IsNotFound(error), "reason NotFound is not recognised", input);
  if (!isStatus && answer.status == 404) Check(kube::IsNotFound(error), "a bare 404 is not recognised", input);
  if (!isStatus && answer.status != 404) Check(!kube::IsNotFound(error), "a bare non-404 is taken as not found", input);
  if (kube::IsNotFound(error)) {
    Check(status->reason == "NotFound" || status->code == 404, "not found without NotFound or 404", input);
  }
  Error wrapped = Error::Wrapf(Error::WithStack(error), "reading the block list");
  Check(kube::IsNotFound(wrapped) == kube::IsNotFound(error), "wrapping changes not-found recognition", input);
  Check(kube::IsAlreadyExists(wrapped) == (status->reason == "AlreadyExists"), "already-exists recognition", input);
}

}  // namespace
}  // namespace calvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  calvane::fuzz::decode(calvane::fuzz::AsText(data, size));
  return 0;
}
