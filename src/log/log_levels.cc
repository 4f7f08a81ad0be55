/*
 * Maps levels to their names and back. The Level value is the index into the names table.
 */
#include <array>
#include <cctype>
#include <string>

#include "src/log/log.h"
#include "src/log/log_text.h"

namespace calvane {
namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

}  // namespace

std::string_view LevelName(Level level) {
  auto rank = static_cast<std::size_t>(level);
  // Any rank past the table, such as 9, gives "unknown".
  return rank < kLevelNames.size() ? kLevelNames[rank] : "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "warn" is accepted in addition to the table's "warning".
  if (lower == "warn") return Level::kWarning;
  for (std::size_t rank = 0; rank < kLevelNames.size(); ++rank) {
    // This relies on the table's order matching the enum ranks, panic at 0 through trace at 6.
    if (lower == kLevelNames[rank]) return static_cast<Level>(rank);
  }
  return std::unexpected(Error::New("not a valid log level: " + QuoteText(text)));
}

}  // namespace calvane
