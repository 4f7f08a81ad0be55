/*
 * Drives the response parser with hand-written answers fed in pieces of different sizes, so that a
 * split can fall anywhere: in the status line, a header, a chunk-size line or the body. The
 * `parse` helper feeds bytes the way a connection reader would. It stops once the answer is done
 * or the parser takes fewer bytes than it was offered, then reports the connection's end if the
 * answer is still unfinished. It records either the error text or the status, body, keep-alive
 * flag and bytes used. Table-driven tests then check framing, leftover bytes, refusal of broken or
 * oversized answers, the body-limit marker, CONNECT answers and header lookup in any case.
 */
#include "src/kube/http_response_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace calvane::kube {
namespace {

using ::testing::HasSubstr;

// The outcome of one parse: either `error` is set and the other fields keep their defaults, or
// `error` is empty and the rest hold what the parser reported.
struct Parsed {
  int status = 0;
  std::string body;
  bool keepAlive = false;
  std::size_t used = 0;  // bytes taken before the answer ended
  std::string error;     // empty: parsed
};

// Feeds `bytes` in pieces of `step` (0: all at once), then the connection's
// end if the answer is not complete by then.
Parsed parse(std::string_view bytes, std::size_t step, std::size_t limit = 1 << 20, bool connect = false) {
  // One parser per answer, as the parser requires; the default limit of 1 << 20 is 1048576 bytes,
  // far above any body in the framing cases.
  HttpResponseParser p(limit, connect);
  Parsed out;
  std::size_t at = 0;
  // The loop ends as soon as the answer is complete, so bytes after it are never offered, and `at`
  // counts only what the parser consumed.
  while (at < bytes.size() && !p.Done()) {
    // With step 0 the whole remainder goes in at once; with step 3 a 10-byte input is fed as 3, 3,
    // 3 and 1 bytes.
    std::size_t n = step == 0 ? bytes.size() - at : std::min(step, bytes.size() - at);
    Result<std::size_t> used = p.Feed(bytes.substr(at, n));
    if (!used) {
      out.error = used.error().Text();
      return out;
    }
    at += *used;
    // Taking fewer bytes than offered means the answer ended inside this piece and the rest
    // belongs to what follows, so feeding stops here.
    if (*used < n) break;
  }
  // An answer still unfinished after all bytes is either one whose body runs to the connection's
  // end, which FeedEnd completes, or a cut-off one, which FeedEnd turns into an error.
  if (!p.Done()) {
    if (Result<> end = p.FeedEnd(); !end) {
      out.error = end.error().Text();
      return out;
    }
  }
  // Reached only without an error, so Status, TakeBody and KeepAlive are read after the answer is
  // complete.
  out.status = p.Status();
  out.body = p.TakeBody();
  out.keepAlive = p.KeepAlive();
  out.used = at;
  return out;
}

// Every case is parsed whole, one byte at a time and three bytes at a time; the same answer must
// give the same result whatever the splits.
TEST(HttpResponseParserTest, FramesAnswersWhateverTheReadSizes) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string body;
    // False where the answer is HTTP/1.0 without keep-alive, asks for close, carries both
    // framings, or runs to the connection's end.
    bool keepAlive;
  } cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\n{}", 200, "{}", true},
      {"close asked", "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 1\r\n\r\nx", 200, "x",
       false},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", 200, "x", false},
      {"HTTP/1.0 kept", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", 200, "x", true},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0006\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
       200, "hello world", true},
      {"chunk sizes in capitals", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
       200, "0123456789", true},
      {"both framings: chunks win, connection not reused",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200, "ok",
       false},
      {"interim answers read past",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 201 Created\r\n"
       "Content-Length: 2\r\n\r\n{}",
       201, "{}", true},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 204, "", true},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", 304, "", true},
      {"body to the close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", 200, "all of it", false},
      {"bare line feeds", "HTTP/1.1 404 Not Found\nContent-Length: 3\n\nabc", 404, "abc", true},
      {"empty body", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", 500, "", true},
      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx", 200, "x", true},
      {"identity coding", "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 1\r\n\r\nx", 200, "x",
       true},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(c.name + " step " + std::to_string(step));
      Parsed p = parse(c.bytes, step);
      // ASSERT rather than EXPECT, so a failed parse does not go on to compare fields left at
      // their defaults.
      ASSERT_EQ(p.error, "");
      EXPECT_EQ(p.status, c.status);
      EXPECT_EQ(p.body, c.body);
      EXPECT_EQ(p.keepAlive, c.keepAlive);
    }
  }
}

// The next answer's status line follows right after the first answer. At step 0 the parser takes
// only the first answer's bytes of the single piece; at step 1 the loop stops at Done. Either way
// `used` must equal the first answer's length.
TEST(HttpResponseParserTest, LeavesBytesPastTheAnswer) {
  std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
    Parsed p = parse(first + "HTTP/1.1 200 OK\r\n", step);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.used, first.size());
  }
}

// Each case must fail with an error containing the given phrase, both when fed whole and when fed
// byte by byte; `limit` is the body bound.
TEST(HttpResponseParserTest, RefusesBrokenOrHostileAnswers) {
  // 70 * 1024 = 71680 bytes of header value passes kMaxHeadBytes (65536) before any line end
  // arrives.
  const std::string big(70 * 1024, 'a');
  struct Case {
    std::string name;
    std::string bytes;
    std::size_t limit;
    std::string error;
  } cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 1024, "bad status line"},
      {"HTTP/2 text", "HTTP/2 200\r\n\r\n", 1024, "bad status line"},
      {"status letters", "HTTP/1.1 2x0 OK\r\n\r\n", 1024, "bad status line"},
      {"status below 100", "HTTP/1.1 099 Odd\r\n\r\n", 1024, "bad status code"},
      {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n  c\r\n\r\n", 1024, "folded"},
      {"space in a name", "HTTP/1.1 200 OK\r\nContent Length: 1\r\n\r\nx", 1024, "bad header name"},
      {"no colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", 1024, "without a name"},
      {"control character", std::string("HTTP/1.1 200 OK\r\nX: a\x01z\r\nContent-Length: 0\r\n\r\n"), 1024, "control"},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx", 1024,
       "conflicting Content-Length"},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 1024, "bad Content-Length"},
      {"length list", "HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\n\r\nx", 1024, "bad Content-Length"},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 1024, "bad Content-Length"},
      {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n", 1024,
       "response body larger than 1024 bytes"},
      {"body to the close over the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1025, 'x'), 1024,
       "response body larger than 1024 bytes"},
      {"chunks over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n300\r\n" + std::string(768, 'x') + "\r\n300\r\n", 1024,
       "response body larger than 1024 bytes"},
      {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", 1024,
       "bad chunk size"},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 1024, "bad chunk size"},
      {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 1024,
       "longer than its size"},
      {"endless chunk line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1" + std::string(5000, ' '), 1024,
       "too long"},
      {"other transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 1024,
       "unsupported transfer coding"},
      {"compressed body", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx", 1024,
       "unrequested content coding"},
      {"protocol switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", 1024, "protocol switch"},
      {"endless head", "HTTP/1.1 200 OK\r\nX: " + big, 1024, "headers larger than 65536 bytes"},
      {"endless interim answers",
       [] {
         std::string s;
         // Each interim head is 25 bytes, so 3000 of them make 75000 bytes, over the 65536-byte
         // head limit; the limit must count interim heads too, or this input would never end.
         for (int i = 0; i < 3000; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s;
       }(),
       1024, "headers larger than 65536 bytes"},
      {"nothing at all", "", 1024, "closed the connection without answering"},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-", 1024, "in the middle of the answer's headers"},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 1024, "partial body (3 of 10 bytes)"},
      {"cut in the chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 1024, "partial body"},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(c.name + " step " + std::to_string(step));
      // HasSubstr, because the error text may carry more context around the phrase being tested.
      EXPECT_THAT(parse(c.bytes, step, c.limit).error, HasSubstr(c.error));
    }
  }
}

// Content-Length 5 with a limit of 4 fails on the head alone, before any body byte arrives, and
// the error must carry the BodyTooLarge marker with the limit.
TEST(HttpResponseParserTest, BodyOverTheLimitIsMarked) {
  HttpResponseParser p(4);
  Result<std::size_t> used = p.Feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  ASSERT_FALSE(used);
  // Find returns null when the marker is absent; asserting first keeps the next line from
  // dereferencing null.
  ASSERT_NE(used.error().Find<BodyTooLarge>(), nullptr);
  EXPECT_EQ(used.error().Find<BodyTooLarge>()->limit, 4u);
}

TEST(HttpResponseParserTest, ConnectAnswersHaveNoBody) {
  // A body limit of 0 still succeeds, because a successful CONNECT answer ends at its blank line,
  // fed here byte by byte.
  Parsed ok = parse("HTTP/1.1 200 Connection established\r\n\r\n", 1, 0, /*connect=*/true);
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.status, 200);
  // A refused CONNECT is an ordinary answer; its Content-Length of 0 also fits the zero limit.
  Parsed refused = parse("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", 0, 0, true);
  EXPECT_EQ(refused.error, "");
  EXPECT_EQ(refused.status, 407);
}

// The stored name "retry-AFTER" must match a lookup of "Retry-After", and an absent header must
// give nullopt rather than an empty value.
TEST(HttpResponseParserTest, HeadersAreFoundInAnyCase) {
  HttpResponseParser p(1024);
  ASSERT_TRUE(p.Feed("HTTP/1.1 429 Too Many Requests\r\nretry-AFTER: 3\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(p.Done());
  EXPECT_EQ(p.Header("Retry-After"), "3");
  EXPECT_EQ(p.Header("Location"), std::nullopt);
}

}  // namespace
}  // namespace calvane::kube
