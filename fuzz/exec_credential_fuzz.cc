// An exec credential plug-in's standard output: any bytes give a credential
// or an error naming the command, and a credential is usable: a token without
// line breaks, or a certificate with its key.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "src/kube/exec_credential.h"

namespace calvane::fuzz {
namespace {

// The member `name` of the output's status, when the output is an object
// whose status is one and the member a text.
std::string statusText(std::string_view output, std::string_view name) {
  Result<json::Value> document = json::Parse(output);
  const json::Object* root = document ? document->GetObject() : nullptr;
  const json::Value* status = root != nullptr ? root->Find("status") : nullptr;
  const json::Value* member = status != nullptr && status->IsObject() ? status->AsObject().Find(name) : nullptr;
  return member != nullptr && member->IsString() ? member->AsString() : std::string();
}

void parse(std::string_view input) {
  // Errors never quote the credential, unless it is part of what they may
  // quote: the returned version and the expiry time. Only a credential with a
  // "#" is looked for, as none of the errors' own words holds one.
  std::string secrets[] = {statusText(input, "token"), statusText(input, "clientKeyData")};
  std::string quotable = statusText(input, "expirationTimestamp");
  if (Result<json::Value> document = json::Parse(input); document && document->IsObject()) {
    const json::Value* v = document->AsObject().Find("apiVersion");
    if (v != nullptr && v->IsString()) quotable += "\n" + v->AsString();
  }
  for (const char* apiVersion : {"client.authentication.k8s.io/v1", "client.authentication.k8s.io/v1beta1"}) {
    kube::ExecConfig exec;
    exec.command = "credential-helper";
    exec.apiVersion = apiVersion;
    Result<kube::ParsedExecCredential> parsed = kube::ParseExecCredential(exec, input);
    if (!parsed) {
      const std::string& text = parsed.error().Text();
      // The version mismatch names the versions instead of the command.
      Check(text.find("\"credential-helper\"") != std::string::npos || text.find(apiVersion) != std::string::npos,
            "an error that names neither command nor version", text);
      for (const std::string& secret : secrets) {
        if (secret.find('#') != std::string::npos && quotable.find(secret) == std::string::npos) {
          Check(text.find(secret) == std::string::npos, "an error that quotes the credential", text);
        }
      }
      continue;
    }
    const kube::ExecCredential& c = parsed->credential;
    Check(!c.token.empty() || !c.certPem.empty(), "a credential without token or certificate", input);
    Check(c.certPem.empty() == c.keyPem.empty(), "a certificate without key or a key without certificate", input);
    Check(c.token.find_first_of("\r\n") == std::string::npos, "a token with a line break", input);
    Result<json::Value> document = json::Parse(input);
    Check(document && document->IsObject(), "a credential from output that is not a JSON object", input);
  }
}

}  // namespace
}  // namespace calvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  calvane::fuzz::parse(calvane::fuzz::AsText(data, size));
  return 0;
}
