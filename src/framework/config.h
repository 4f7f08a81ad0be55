// The plug-in server's configuration record.
#pragma once

#include "src/log/log_flags.h"

namespace calvane::framework {

// Filled on the start-up thread, then read-only.
struct Config {
  // The server logger's level; info unless set.
  LevelFlag LogLevel = LogLevelFlag(Level::kInfo);
  // "text" or "json"; kept for the flag only: the server logger always
  // writes JSON.
  FormatFlag LogFormat;
};

Config GetDefaultConfig();

}  // namespace calvane::framework
