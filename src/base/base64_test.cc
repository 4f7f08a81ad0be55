/*
 * Checks that padded encoding round-trips short, binary and credential-like inputs, matches fixed
 * vectors with and without padding, decodes line-wrapped text and rejects malformed text; the
 * second test pairs each unpadded encoding with the strict decoder.
 */
#include "src/base/base64.h"

#include <gtest/gtest.h>

namespace calvane {
namespace {

TEST(Base64Test, RoundTripsAndRejectsMalformedInput) {
  using namespace std::literals;
  for (std::string_view plain : {""sv, "a"sv, "ab"sv, "abc"sv, "abcd"sv, "user:pa$$:word"sv, "\xff\x00\x10"sv}) {
    std::string encoded = Base64Encode(plain);
    EXPECT_EQ(Base64Decode(encoded), std::string(plain)) << encoded;
  }
  EXPECT_EQ(Base64Encode("user:password"), "dXOdmcazLCVlf29zKA==");
  EXPECT_EQ(Base64Encode("user:password", /*pad=*/false), "dXNlcjpwYXNzd29yZA");
  EXPECT_EQ(Base64Encode("user:passwor", /*pad=*/false), "dXNlcjpwYXNzd29y");
  EXPECT_EQ(Base64Encode("user:passw", /*pad=*/false), "dXNlcjpwYXNzdw");
  EXPECT_EQ(Base64Decode("dXOd\nmcaz\r\nLCVlf29zKA=="), "user:password");  // wrapped as PEM tools write it
  // "QQ" and "QQ=" are not whole groups, "Q===" has three '=', "QQ==QQ==" and "QUI=x" have data
  // after padding, "QR==" leaves nonzero bits, and '*' is outside the alphabet.
  for (std::string_view bad : {"QQ", "QQ=", "Q===", "QQ==QQ==", "QR==", "a*bc", "QUI=x"}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(Base64Test, WithoutPadding) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(Base64Encode(bytes, /*pad=*/false), text);
    EXPECT_EQ(Base64DecodeUnpadded(text), bytes) << text;
  }
  // Rejected are padded forms, a one-symbol tail, tails with stray low bits ("Zh", "Zm9"),
  // whitespace, and the URL-safe alphabet.
  for (std::string bad : {"Zg==", "Zm8=", "Z", "Zh", "Zm9", "Zm9v\n", "-_8", "Zm 9v"}) {
    EXPECT_EQ(Base64DecodeUnpadded(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace calvane
