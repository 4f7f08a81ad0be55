#include "src/transport/transport_log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "src/json/json.h"
#include "src/base/write_all.h"

namespace calvane::transport {
namespace {

void appendValue(std::string& out, const LogValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    json::AppendQuoted(out, *s);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    out += fmt::format("{}", *i);
  } else if (const auto* e = std::get_if<calvane::Error>(&value)) {
    json::AppendQuoted(out, e->Text());
  } else {
    out += "{\"Name\":";
    json::AppendQuoted(out, std::get<UnixAddr>(value).path);
    out += ",\"Net\":\"unix\"}";
  }
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "trace";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  return "info";
}

std::string FormatLogTimestamp(std::chrono::system_clock::time_point when, long utcOffsetSeconds) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto seconds = micros / 1000000;
  auto fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  time_t local = static_cast<time_t>(seconds + utcOffsetSeconds);
  struct tm tm {};
  gmtime_r(&local, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
  if (utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    long minutes = std::labs(utcOffsetSeconds) / 60;
    out += fmt::format("{}{:02}:{:02}", utcOffsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

std::string LocalLogTimestamp(std::chrono::system_clock::time_point when) {
  time_t secs = std::chrono::system_clock::to_time_t(when);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return FormatLogTimestamp(when, tm.tm_gmtoff);
}

std::string FormatLogRecord(LogLevel level, std::string_view message, std::string_view timestamp,
                            std::vector<LogField> fields) {
  fields.push_back({"@level", std::string(LogLevelName(level))});
  fields.push_back({"@message", std::string(message)});
  fields.push_back({"@timestamp", std::string(timestamp)});
  std::stable_sort(fields.begin(), fields.end(), [](const LogField& a, const LogField& b) { return a.key < b.key; });
  std::string out = "{";
  for (const LogField& f : fields) {
    if (out.size() > 1) out.push_back(',');
    json::AppendQuoted(out, f.key);
    out.push_back(':');
    appendValue(out, f.value);
  }
  out += "}\n";
  return out;
}

TransportLogger::TransportLogger(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 3)) {}

TransportLogger::~TransportLogger() {
  if (fd_ >= 0) ::close(fd_);
}

void TransportLogger::Log(LogLevel level, std::string_view message, std::vector<LogField> fields) {
  std::string record =
      FormatLogRecord(level, message, LocalLogTimestamp(std::chrono::system_clock::now()), std::move(fields));
  std::lock_guard lock(mu_);
  if (fd_ >= 0) (void)WriteAll(fd_, record);
}

}  // namespace calvane::transport
