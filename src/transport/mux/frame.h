// The frames of the multiplexed session: a 12-byte header, integers
// big-endian, followed by a payload only for data frames.
//
//   offset 0  version    (always 0)
//   offset 1  type       0 data, 1 window update, 2 ping, 3 go away
//   offset 2  flags      SYN 0x1, ACK 0x2, FIN 0x4, RST 0x8
//   offset 4  stream id  0 for ping and go away
//   offset 8  length     data: payload size; window update: increment;
//                        ping: an opaque value; go away: the reason
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "src/base/error.h"

namespace calvane::transport::mux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kProtocolVersion = 0;

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr std::uint16_t kFlagSyn = 0x1;  // opens a stream
inline constexpr std::uint16_t kFlagAck = 0x2;  // accepts a stream, or answers a ping
inline constexpr std::uint16_t kFlagFin = 0x4;  // half-closes a stream
inline constexpr std::uint16_t kFlagRst = 0x8;  // resets a stream

// The length field of a go away frame.
enum class GoAwayReason : std::uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct FrameHeader {
  FrameType type = FrameType::kData;
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  std::uint32_t length = 0;

  bool operator==(const FrameHeader&) const = default;
};

// Writes the 12 header bytes to `out`.
void EncodeHeader(const FrameHeader& header, std::uint8_t* out);

// The 12 header bytes as a string, for tests and diagnostics.
std::string EncodeHeader(const FrameHeader& header);

// Reads the 12 header bytes at `in`. Fails on a version other than 0
// ("invalid protocol version %d") or a type above 3 ("invalid frame type
// %d"); either ends a session.
Result<FrameHeader> DecodeHeader(const std::uint8_t* in);

// "data", "window update", "ping" or "go away".
const char* FrameTypeName(FrameType type);

}  // namespace calvane::transport::mux
