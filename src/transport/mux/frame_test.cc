/*
 * Checks the header codec against byte strings written by hand rather than produced by the
 * encoder. The same table is run through both encoding and decoding, so each entry also checks a
 * round trip. A separate set of cases covers the rejected versions and types and the order in
 * which they are checked.
 */
#include "src/transport/mux/frame.h"

#include <gtest/gtest.h>

namespace calvane::transport::mux {
namespace {

// Every byte below is typed from the frame layout: version, type, flags (2),
// stream id (4), length (4), big-endian.
struct Golden {
  const char* name;
  FrameHeader header;
  std::string bytes;
};

// Each value is truncated to a char, so entries must stay within 0 to 0xFF.
std::string b(std::initializer_list<unsigned> bytes) {
  std::string out;
  for (unsigned v : bytes) out.push_back(static_cast<char>(v));
  return out;
}

// The cases cover every type and each flag alone and together. Stream ids and lengths use their
// high bytes, for example 131072 is 0x00020000 and encodes as 00 02 00 00. FIN and RST ride on
// window update frames with a zero length. FIN with ACK is 0x4 | 0x2, encoded as 00 06. Go away
// frames carry their reason in the length. The last entry shows that unknown flag bits such as
// 0x8010 survive both ways, because decoding never checks flags.
const Golden kGolden[] = {
    {"data opening stream 1 with 5 bytes",
     {.type = FrameType::kData, .flags = kFlagSyn, .streamId = 1, .length = 5},
     b({0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05})},
    {"data, no flags, large stream id and length",
     {.type = FrameType::kData, .flags = 0, .streamId = 0x80000001u, .length = 0x00040000u},
     b({0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00})},
    {"window update opening stream 3",
     {.type = FrameType::kWindowUpdate, .flags = kFlagSyn, .streamId = 3, .length = 0},
     b({0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00})},
    {"window update accepting stream 3",
     {.type = FrameType::kWindowUpdate, .flags = kFlagAck, .streamId = 3, .length = 0},
     b({0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00})},
    {"window update of 128 KiB on stream 0x0102",
     {.type = FrameType::kWindowUpdate, .flags = 0, .streamId = 0x0102, .length = 131072},
     b({0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x02, 0x00, 0x00})},
    {"FIN on stream 5",
     {.type = FrameType::kWindowUpdate, .flags = kFlagFin, .streamId = 5, .length = 0},
     b({0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00})},
    {"RST on stream 7",
     {.type = FrameType::kWindowUpdate, .flags = kFlagRst, .streamId = 7, .length = 0},
     b({0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00})},
    {"data with FIN and ACK",
     {.type = FrameType::kData, .flags = kFlagFin | kFlagAck, .streamId = 9, .length = 1},
     b({0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01})},
    {"ping",
     {.type = FrameType::kPing, .flags = kFlagSyn, .streamId = 0, .length = 0xDEADBEEFu},
     b({0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF})},
    {"ping answer",
     {.type = FrameType::kPing, .flags = kFlagAck, .streamId = 0, .length = 0xDEADBEEFu},
     b({0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF})},
    {"go away, normal",
     {.type = FrameType::kGoAway, .flags = 0, .streamId = 0, .length = 0},
     b({0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
    {"go away, protocol error",
     {.type = FrameType::kGoAway, .flags = 0, .streamId = 0, .length = 1},
     b({0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01})},
    {"go away, internal error",
     {.type = FrameType::kGoAway, .flags = 0, .streamId = 0, .length = 2},
     b({0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02})},
    {"all flags at once",
     {.type = FrameType::kData, .flags = 0x000F, .streamId = 0xFFFFFFFFu, .length = 0xFFFFFFFFu},
     b({0x00, 0x00, 0x00, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    {"unknown flag bits travel unchanged",
     {.type = FrameType::kPing, .flags = 0x8010, .streamId = 0, .length = 7},
     b({0x00, 0x02, 0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07})},
};

TEST(FrameTest, EncodesEveryTypeToTheHandWrittenBytes) {
  for (const Golden& g : kGolden) {
    // DecodeHeader reads exactly 12 bytes from the pointer, so a shorter entry would read past the
    // string.
    ASSERT_EQ(g.bytes.size(), kHeaderSize) << g.name;
    EXPECT_EQ(EncodeHeader(g.header), g.bytes) << g.name;
  }
}

TEST(FrameTest, DecodesTheHandWrittenBytes) {
  for (const Golden& g : kGolden) {
    // Decoding takes a raw pointer, so the string's bytes are reinterpreted as unsigned and read
    // without a length check.
    Result<FrameHeader> got = DecodeHeader(reinterpret_cast<const std::uint8_t*>(g.bytes.data()));
    ASSERT_TRUE(got) << g.name << ": " << got.error().Text();
    EXPECT_EQ(*got, g.header) << g.name;
  }
}

// Only the first two bytes can make decoding fail; the rest are zeros here.
TEST(FrameTest, RefusesOtherVersionsAndTypes) {
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {b({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}), "invalid protocol version 1"},
      {b({0xFF, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), "invalid protocol version 255"},
      {b({0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), "invalid frame type 4"},
      {b({0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), "invalid frame type 255"},
      // The version is looked at first.
      {b({0x02, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), "invalid protocol version 2"},
  };
  for (const Case& c : cases) {
    Result<FrameHeader> got = DecodeHeader(reinterpret_cast<const std::uint8_t*>(c.bytes.data()));
    ASSERT_FALSE(got) << c.error;
    // The byte is printed in decimal, so 0xFF shows as 255.
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace calvane::transport::mux
