// An exec credential plug-in's standard output: any bytes give a credential
// or an error naming the command, and a credential is usable: a token without
// line breaks, or a certificate with its key.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "src/kube/exec_credential.h"

namespace calvane::fuzz {
namespace {

void parse(std::string_view input) {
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
