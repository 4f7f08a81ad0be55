#include "src/transport/tls/openssl_util.h"

#include <openssl/err.h>

#include <fmt/format.h>

namespace calvane::transport::tls {

Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text = fmt::format("{}: {}", what, reason);
  }
  ERR_clear_error();
  return Error::Plain(std::move(text));
}

}  // namespace calvane::transport::tls
