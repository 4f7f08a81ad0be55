// The server logger's line: one compact JSON object per line.
#pragma once

#include <string>

#include "src/log/log.h"
#include "src/log/log_line.h"

namespace calvane {

// Appends the line as one JSON object and a newline: the fields (errors as
// their text; "time", "@message" and "level" moved to "fields.<name>"), the
// message under "@message" and the level's name under "level", keys in
// ascending byte order, no timestamp. Fails with "failed to marshal fields to
// JSON, <why>" on a number JSON cannot hold, leaving `out` as it was.
Result<> FormatJSONLine(LogLine& line, std::string& out);

}  // namespace calvane
