// The handshake's environment values: the host's version list, the socket
// group and the socket directory. Any values give version 2 with every piece
// that is not an integer reported, a group id or an error naming the group,
// and a directory. Nothing on the file system changes: the group is only
// looked up.
// Input: PLUGIN_PROTOCOL_VERSIONS, PLUGIN_UNIX_SOCKET_GROUP,
// PLUGIN_UNIX_SOCKET_DIR and TMPDIR, separated by NUL bytes (which no
// environment value can hold).
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/log/log_text.h"
#include "src/transport/unix_listener.h"
#include "src/transport/version.h"

namespace calvane::fuzz {
namespace {

bool isInteger(std::string_view piece) {
  if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) piece.remove_prefix(1);
  return !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
}

void checkVersions(std::string_view versions) {
  constexpr unsigned kOffered[] = {2};
  transport::VersionChoice choice = transport::NegotiateVersion(versions, kOffered);
  Check(choice.version == 2, "a version other than the one offered", versions);
  std::size_t pieces = versions.empty() ? 0 : 1 + std::count(versions.begin(), versions.end(), ',');
  Check(choice.invalidPieces.size() <= pieces, "more invalid pieces than pieces", versions);
  std::size_t notIntegers = 0;
  for (std::string_view piece : Split(versions, ",", std::string_view::npos)) {
    if (!versions.empty() && !isInteger(piece)) ++notIntegers;
  }
  // Integers too large for 64 bits are reported as well.
  Check(choice.invalidPieces.size() >= notIntegers, "a piece that is no integer was taken", versions);
  for (const std::string& piece : choice.invalidPieces) {
    std::string report = transport::InvalidVersionReport(piece);
    Check(report.starts_with("server sent invalid plugin version \""), "a report of another form", report);
    Check(report.find('\n') == std::string::npos, "a report with a line break", report);
  }
}

void checkGroup(std::string_view group) {
  if (group.empty()) return;  // ownership is left alone
  Result<gid_t> gid = transport::ResolveSocketGroup(group);
  bool numeric = group.find_first_not_of("0123456789") == std::string_view::npos && group.size() <= 9;
  if (numeric) {
    Check(gid.has_value() && *gid == std::stoul(std::string(group)), "a small number is not the group id", group);
  }
  if (!gid) {
    Check(gid.error().Text().starts_with("failed to find gid from " + QuoteText(group) + ": "),
          "an error that does not name the group", gid.error().Text());
  }
}

void checkDirectory(std::string_view socketDir, std::string_view tmpDir) {
  std::string dir = transport::SocketDirectory(socketDir, tmpDir);
  Check(!dir.empty(), "no socket directory", socketDir);
  Check(dir == socketDir || (socketDir.empty() && (dir == tmpDir || (tmpDir.empty() && dir == "/tmp"))),
        "a socket directory from elsewhere", dir);
}

void check(std::string_view input) {
  std::vector<std::string_view> values = Split(input, std::string_view("\0", 1), 4);
  values.resize(4);
  checkVersions(values[0]);
  checkGroup(values[1]);
  checkDirectory(values[2], values[3]);
}

}  // namespace
}  // namespace calvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  calvane::fuzz::check(calvane::fuzz::AsText(data, size));
  return 0;
}
