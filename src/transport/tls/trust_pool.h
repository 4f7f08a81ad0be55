// The certificates a TLS end trusts, read from a PEM text.
#pragma once

#include <string_view>
#include <vector>

#include "src/transport/tls/openssl_util.h"

namespace calvane::transport::tls {

// Every "CERTIFICATE" block of `pemText` without headers that holds a
// certificate, in order. Text around the blocks, blocks of other types, and
// blocks that do not decode or parse are skipped; empty when nothing parses.
std::vector<X509Ptr> ParseCertificates(std::string_view pemText);

}  // namespace calvane::transport::tls
