# Turns a name list (one CRD name a line, '#' comments) into a C++ source that
# defines the names as constant data, so the program never reads the file.
#
#   cmake -DINPUT=<list> -DOUTPUT=<.cc> -DSYMBOL=<array name> -DEXPECTED=<count> -P generate_table.cmake
#
# Fails, and with it the build, when the list does not hold exactly EXPECTED
# unique names, or holds a name that is not a lower-case DNS-style CRD name
# (such a name could never match, and could break the generated source).

cmake_minimum_required(VERSION 3.25)

foreach(var INPUT OUTPUT SYMBOL EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "generate_table.cmake: ${var} is not set")
  endif()
endforeach()

file(STRINGS "${INPUT}" lines)
set(names "")
set(line_number 0)
foreach(line IN LISTS lines)
  math(EXPR line_number "${line_number} + 1")
  string(REGEX REPLACE "#.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$")
    message(FATAL_ERROR "${INPUT}:${line_number}: \"${line}\" is not a lower-case CRD name")
  endif()
  if(line IN_LIST names)
    message(FATAL_ERROR "${INPUT}:${line_number}: \"${line}\" is listed twice")
  endif()
  list(APPEND names "${line}")
endforeach()

list(LENGTH names count)
if(NOT count EQUAL EXPECTED)
  message(FATAL_ERROR "${INPUT}: holds ${count} names, the table needs exactly ${EXPECTED}")
endif()

set(body "")
foreach(name IN LISTS names)
  string(APPEND body "    {\"${name}\", true},\n")
endforeach()

get_filename_component(input_name "${INPUT}" NAME)
# The command runs only when the list or this script changed, so the output is
# rewritten only then.
file(CONFIGURE OUTPUT "${OUTPUT}" @ONLY CONTENT [=[
// Generated from @input_name@ when the program is built; edit that file, not this.
#include "src/policy/table_data.h"

namespace calvane::policy::internal {

constexpr std::array<TableEntry, @count@> @SYMBOL@ = {{
@body@}};

static_assert(@SYMBOL@.size() == @SYMBOL@Size, "the name list must hold the table's number of names");
static_assert(AllKeysUnique(@SYMBOL@), "the name list must not repeat a name");

}  // namespace calvane::policy::internal
]=])
