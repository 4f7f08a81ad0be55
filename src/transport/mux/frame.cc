/*
 * Encodes and decodes the 12-byte frame header field by field, big-endian. Decoding checks only
 * the version and the type; flags, stream id and length pass through unchecked.
 */
#include "src/transport/mux/frame.h"

#include <fmt/format.h>

namespace calvane::transport::mux {
namespace {

void putU16(std::uint8_t* out, std::uint16_t v) {
  // Most significant byte first: 0x0102 is written as 01 02.
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}

void putU32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

// The bytes are promoted to int before shifting, so in[0] << 8 does not lose bits before the cast
// back.
std::uint16_t getU16(const std::uint8_t* in) { return static_cast<std::uint16_t>((in[0] << 8) | in[1]); }

std::uint32_t getU32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

}  // namespace

void EncodeHeader(const FrameHeader& header, std::uint8_t* out) {
  out[0] = kProtocolVersion;
  out[1] = static_cast<std::uint8_t>(header.type);
  putU16(out + 2, header.flags);
  putU32(out + 4, header.streamId);
  putU32(out + 8, header.length);
}

std::string EncodeHeader(const FrameHeader& header) {
  std::uint8_t bytes[kHeaderSize];
  EncodeHeader(header, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), kHeaderSize);
}

Result<FrameHeader> DecodeHeader(const std::uint8_t* in) {
  // The version is checked before the type, so a header wrong in both reports the version.
  if (in[0] != kProtocolVersion) {
    return std::unexpected(Error::Plain(fmt::format("invalid protocol version {}", in[0])));
  }
  // The enum is contiguous from 0 to kGoAway, so one comparison rejects every unknown type.
  if (in[1] > static_cast<std::uint8_t>(FrameType::kGoAway)) {
    return std::unexpected(Error::Plain(fmt::format("invalid frame type {}", in[1])));
  }
  return FrameHeader{.type = static_cast<FrameType>(in[1]),
                     .flags = getU16(in + 2),
                     .streamId = getU32(in + 4),
                     .length = getU32(in + 8)};
}

const char* FrameTypeName(FrameType type) {
  switch (type) {
    case FrameType::kData:
      return "data";
    case FrameType::kWindowUpdate:
      return "window update";
    case FrameType::kPing:
      return "ping";
    case FrameType::kGoAway:
      return "go away";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an unchecked
  // byte.
  return "unknown";
}

}  // namespace calvane::transport::mux
