// Credentials from exec plug-ins named in kubeconfig files, kept in memory
// until they expire.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/kube/client_config.h"

namespace calvane::kube {

// How long a plug-in may run before it is killed.
inline constexpr std::chrono::seconds kExecPluginTimeout{60};

struct ExecCredential {
  std::string token;
  std::string certPem;
  std::string keyPem;

  bool operator==(const ExecCredential&) const = default;
};

// What a plug-in's output says: the credential, and when it expires in
// nanoseconds since the Unix epoch (0: never).
struct ParsedExecCredential {
  ExecCredential credential;
  std::int64_t expiresNs = 0;
};

// Reads a plug-in's standard output, an ExecCredential JSON object of the
// configured API version. Errors name the command, never the output.
Result<ParsedExecCredential> ParseExecCredential(const ExecConfig& exec, std::string_view output);

// The cached credential of this plug-in configuration while it has not
// expired (one without expirationTimestamp is kept until the API server
// refuses it); otherwise runs the plug-in once, even when several threads ask
// at the same time. Errors name the command, never what it printed.
// Safe for concurrent use.
Result<ExecCredential> GetExecCredential(const ExecConfig& exec);

// Drops the cached credential of `exec` if it is still `refused`, so the
// next call runs the plug-in again. For answers 401 Unauthorized.
void ForgetExecCredential(const ExecConfig& exec, const ExecCredential& refused);

}  // namespace calvane::kube
