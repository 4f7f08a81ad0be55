/*
 * Parses the plug-in's handshake line into a Handshake. It strips the final line feed, splits on
 * "|" keeping empty fields, then checks the field count and fields in order, returning an Error at
 * the first mismatch. Fields are copied into the result only after every check passes.
 */
#include "test/tools/fake_host/handshake.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace calvane::fakehost {
namespace {

// Accepts only a whole string of decimal digits, with an optional leading minus, that fits an int.
// "1" gives 1, while "", "1x", " 1" and "+1" give nullopt.
std::optional<int> toInt(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<Handshake> ParseHandshake(std::string_view line) {
  if (line.empty() || line.back() != '\n')
    return std::unexpected(Error::New(fmt::format("handshake line {:?} does not end in a line feed", line)));
  line.remove_suffix(1);
  std::vector<std::string_view> f;
  // Example: "1|2|unix|/tmp/s|grpc|" splits into six fields with the last one empty. One more "|"
  // after that gives seven, with an empty multiplex field.
  for (std::size_t start = 0;;) {
    std::size_t bar = line.find('|', start);
    f.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (f.size() != 6 && f.size() != 7) {
    return std::unexpected(Error::New(fmt::format("handshake line has {} fields, want 6 or 7", f.size())));
  }
  Handshake h;
  std::optional<int> core = toInt(f[0]);
  if (!core || *core != 1) return std::unexpected(Error::New(fmt::format("core protocol version {:?}, want 1", f[0])));
  std::optional<int> app = toInt(f[1]);
  if (!app)
    return std::unexpected(Error::New(fmt::format("application protocol version {:?} is not an integer", f[1])));
  if (f[2] != "unix") return std::unexpected(Error::New(fmt::format("network {:?}, want \"unix\"", f[2])));
  if (f[4] != "grpc") return std::unexpected(Error::New(fmt::format("protocol {:?}, want \"grpc\"", f[4])));
  h.coreVersion = *core;
  h.appVersion = *app;
  h.network = f[2];
  // The address and server certificate are taken as they stand, without checks.
  h.address = f[3];
  h.protocol = f[4];
  h.serverCert = f[5];
  if (f.size() == 7) h.multiplex = std::string(f[6]);
  return h;
}

}  // namespace calvane::fakehost
