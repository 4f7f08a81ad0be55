// Text forms of values as log lines and messages print them.
#pragma once

#include <string>
#include <string_view>

#include "src/log/log.h"

namespace calvane {

// Appends `text` in double quotes with backslash escapes (the "%q" form):
// printable characters stay as they are, \a \b \f \n \r \t \v \\ \" use their
// short escapes, other control characters and bytes that are not valid UTF-8
// become \xNN, other unprintable characters \uNNNN or \UNNNNNNNN.
void AppendQuotedText(std::string& out, std::string_view text);
std::string QuoteText(std::string_view text);

// Appends the default text form of a value (the "%v" form): texts as they
// are, integers in decimal, booleans as true/false, errors as their text, and
// doubles with the fewest digits that read back exactly, in exponent form
// ("1e+06", "1e-05") when the exponent is below -4 or at least 6.
void AppendValueText(std::string& out, const FieldValue& value);
std::string ValueText(const FieldValue& value);

}  // namespace calvane
