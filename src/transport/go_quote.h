// Quoting of texts in double quotes with backslash escapes, as the host's
// "%q" prints them.
#pragma once

#include <string>
#include <string_view>

namespace calvane::transport {

// `text` in double quotes. Printable characters stay as they are; '"' and
// '\' are escaped; \a \b \f \n \r \t \v use their short forms; other control
// characters become \xNN (below 0x80) or \uNNNN; bytes that are not valid
// UTF-8 become \xNN.
std::string GoQuote(std::string_view text);

}  // namespace calvane::transport
