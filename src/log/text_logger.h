// The default logger's line: key=value pairs.
#pragma once

#include <string>

#include "src/log/log.h"
#include "src/log/log_line.h"

namespace calvane {

// Appends "time=<RFC 3339, local zone> level=<name> msg=<message>" and the
// fields in ascending key order, separated by single blanks, then a newline.
// "msg" is left out for an empty message; fields named "time", "msg" or
// "level" move to "fields.<name>". Values made only of ASCII letters, digits
// and + - . / @ ^ _ stay bare, others are quoted with backslash escapes.
Result<> FormatTextLine(LogLine& line, std::string& out);

}  // namespace calvane
