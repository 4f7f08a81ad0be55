// The text of OpenSSL's failures; the owners of OpenSSL objects come with it.
#pragma once

#include <string_view>

#include "src/base/error.h"
#include "src/base/openssl_ptr.h"

namespace calvane::transport::tls {

// A stackless error "<what>: <OpenSSL's reason>" from the oldest entry of
// this thread's OpenSSL error queue, which it then empties. Without an entry
// the text is "<what>".
Error OpenSslError(std::string_view what);

}  // namespace calvane::transport::tls
