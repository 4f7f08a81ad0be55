/*
 * Encodes three bytes at a time as four symbols, and decodes through a compile-time table that
 * maps each alphabet character to its 6-bit value and every other byte to -1. The padded decoder
 * gathers 6 bits per symbol, emits a byte for each 8 bits, and checks symbol count, padding and
 * leftover bits only at the end. The unpadded decoder pads its text, delegates to the padded
 * decoder, and re-encodes the result to accept only canonical text.
 */
#include "src/base/base64.h"

#include <array>
#include <cstdint>

namespace calvane {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kDecode = makeDecodeTable();

bool isSkipped(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

}  // namespace

std::string Base64Encode(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One trailing byte gives two symbols plus "==", and two trailing bytes give three symbols plus
  // "=". For example, "user:password" is 13 bytes, so its one-byte tail ends in "ZA==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) {
      out += kAlphabet[(n >> 6) & 63];
    } else if (pad) {
      out += '=';
    }
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  int symbols = 0;  // alphabet characters and padding seen
  int padding = 0;
  for (char c : text) {
    if (isSkipped(c)) continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    // Any alphabet character after an '=' rejects the text, as with "QUI=x".
    if (padding > 0) return std::nullopt;  // data after padding
    std::int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    ++symbols;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Padding counts toward the groups of four but skipped blanks do not, so "QQ" and "QQ=" fail
  // here.
  if (symbols % 4 != 0 || padding > 2) return std::nullopt;
  // Leftover bits must be the zero fill of the last group.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  // A group stops with 0, 4 or 2 bits unconsumed after 4, 2 or 3 symbols, so this ties the number
  // of '=' to where the last group stopped.
  if ((padding == 1 && bits != 2) || (padding == 2 && bits != 4) || (padding == 0 && bits != 0)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> Base64DecodeUnpadded(std::string_view text) {
  // A lone symbol in the last group carries only 6 bits, less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  for (char c : text) {
    if (kDecode[static_cast<unsigned char>(c)] < 0) return std::nullopt;
  }
  std::string padded(text);
  padded.append((4 - text.size() % 4) % 4, '=');
  std::optional<std::string> bytes = Base64Decode(padded);
  // Only the canonical text counts: no stray bits after the last byte.
  if (!bytes || Base64Encode(*bytes, /*pad=*/false) != text) return std::nullopt;
  return bytes;
}

}  // namespace calvane
