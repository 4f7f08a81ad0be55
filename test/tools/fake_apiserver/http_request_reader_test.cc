/*
 * Tests HttpRequestReader by feeding it a wire text through a source that returns at most a fixed
 * number of bytes per read, then calling ReadHead and ReadBody in turn until the stream ends
 * cleanly or an error appears. The cases check that framing does not depend on how the bytes are
 * split, that the version and the Connection header decide keep-alive, that malformed input
 * carries an HttpFailure naming the status to answer, and that an end of stream between requests
 * is no error.
 */
#include "test/tools/fake_apiserver/http_request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace calvane::testing {
namespace {

// Hands out the text in pieces of at most `step` bytes, as a socket may.
class PiecewiseSource : public ByteSource {
 public:
  PiecewiseSource(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  // Copies the smallest of the caller's room, the step and what remains, so a step of 3 over 10
  // bytes yields 3, 3, 3, 1 and then 0, which the reader takes as the end of the stream.
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, step_, text_.size() - pos_});
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// What one connection yielded: the requests read in full, and the error that stopped reading, if
// any.
struct Read {
  std::vector<HttpRequest> requests;
  std::optional<Error> error;
};

// Drives the reader as a server would: ReadHead, then ReadBody on the same request, until ReadHead
// returns nullopt or either call fails. A request whose body failed is not kept.
Read readAll(const std::string& wire, std::size_t step) {
  PiecewiseSource source(wire, step);
  HttpRequestReader reader(source);
  Read out;
  for (;;) {
    Result<std::optional<HttpRequest>> head = reader.ReadHead();
    if (!head) {
      out.error = head.error();
      return out;
    }
    if (!*head) return out;
    if (Result<> body = reader.ReadBody(**head); !body) {
      out.error = body.error();
      return out;
    }
    out.requests.push_back(std::move(**head));
  }
}

TEST(HttpRequestReaderTest, ReadsFramedRequestsWhateverTheReadSizes) {
  const std::string wire =
      "GET /api/v1/namespaces/ns/configmaps/cm?timeout=32s HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer t\r\n\r\n"
      "\r\n"  // a stray empty line between requests is tolerated
      "POST /api/v1/namespaces/ns/configmaps HTTP/1.1\r\nContent-Length: 11\r\n"
      "content-type:  application/json \r\n\r\n{\"a\":\"b\"}\r\n"
      "POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
      "4;ext=1\r\nWiki\r\nA\r\npedia in c\r\n0\r\nTrailer: x\r\n\r\n"
      "GET /last HTTP/1.0\r\n\r\n";
  // A step of 1 splits every line and chunk size across reads, 3 splits CRLFs, and 64 KiB lets
  // each read return as much as the reader asks for.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(step);
    const Read got = readAll(wire, step);
    ASSERT_FALSE(got.error) << got.error->Text();
    ASSERT_EQ(got.requests.size(), 4u);

    const HttpRequest& get = got.requests[0];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.path, "/api/v1/namespaces/ns/configmaps/cm");
    EXPECT_EQ(get.query, "timeout=32s");
    ASSERT_NE(get.Header("authorization"), nullptr);
    EXPECT_EQ(*get.Header("authorization"), "Bearer t");
    EXPECT_TRUE(get.keepAlive);

    const HttpRequest& post = got.requests[1];
    // Content-Length 11 counts the CRLF after the JSON, so it belongs to the body, while the
    // spaces around the header value are dropped.
    EXPECT_EQ(post.body, "{\"a\":\"b\"}\r\n");
    ASSERT_NE(post.Header("content-type"), nullptr);
    EXPECT_EQ(*post.Header("content-type"), "application/json");

    // Chunk sizes are hex: 4 then A (10) give 14 bytes, and neither the chunk extension nor the
    // trailer ends up in the body.
    EXPECT_EQ(got.requests[2].body, "Wikipedia in c");
    EXPECT_TRUE(got.requests[2].expectsContinue);

    // HTTP/1.0 with no Connection header is not kept alive.
    EXPECT_EQ(got.requests[3].minorVersion, 0);
    EXPECT_FALSE(got.requests[3].keepAlive);
  }
}

TEST(HttpRequestReaderTest, ConnectionHeaderDecidesKeepAlive) {
  const struct {
    const char* wire;
    bool keepAlive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", true},
  };
  // Connection tokens match without regard to case and anywhere in a list, and keep-alive opts an
  // HTTP/1.0 request in.
  for (const auto& c : cases) {
    const Read got = readAll(c.wire, 1024);
    ASSERT_EQ(got.requests.size(), 1u) << c.wire;
    EXPECT_EQ(got.requests[0].keepAlive, c.keepAlive) << c.wire;
  }
}

TEST(HttpRequestReaderTest, MalformedRequestsNameTheStatusToAnswer) {
  const struct {
    std::string wire;
    int status;  // 0: the stream broke off, nothing to answer
  } cases[] = {
      {"GET /\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\n folded: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNo-Colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nName : x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBig: " + std::string(HttpRequestReader::kMaxHeadBytes, 'x') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n", 0},
  };
  for (const auto& c : cases) {
    // A step of 5 spreads the oversized header over many reads, and status 0 marks the two inputs
    // that end partway through a request.
    const Read got = readAll(c.wire, 5);
    ASSERT_TRUE(got.error) << c.wire;
    const HttpFailure* failure = got.error->Find<HttpFailure>();
    ASSERT_NE(failure, nullptr) << c.wire;
    EXPECT_EQ(failure->status, c.status) << c.wire << ": " << got.error->Text();
  }
}

TEST(HttpRequestReaderTest, CleanEndBetweenRequestsIsNoError) {
  // An empty stream, a lone empty line, and a complete request followed by the end of the stream
  // all end without error.
  for (const char* wire : {"", "\r\n", "GET / HTTP/1.1\r\n\r\n"}) {
    const Read got = readAll(wire, 1);
    EXPECT_FALSE(got.error) << wire;
  }
}

}  // namespace
}  // namespace calvane::testing
