// Reads one HTTP/1.x answer from bytes as they arrive: status line, headers,
// and a body framed by Content-Length, chunked transfer coding or the end of
// the connection. It knows nothing of sockets, so its tests feed it bytes
// written by hand, split anywhere.
//
// The bytes come from the network and are not trusted: the head and the body
// are bounded, lengths are checked for overflow, and anything that does not
// follow the protocol is an error rather than a guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace calvane::kube {

// Attached to the parser's error for a body over the limit, so that callers
// can tell it from a broken answer.
struct BodyTooLarge {
  std::size_t limit = 0;
};

// Not thread-safe; one per answer.
class HttpResponseParser {
 public:
  // The status line and headers together, interim answers included.
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;

  // `maxBodyBytes` bounds the body; `forConnect` parses the answer to a
  // CONNECT request, whose success has no body.
  explicit HttpResponseParser(std::size_t maxBodyBytes, bool forConnect = false)
      : maxBody_(maxBodyBytes), forConnect_(forConnect) {}

  // Takes bytes until the answer is complete and returns how many it used;
  // bytes past the end of the answer are left to the caller. Interim (1xx)
  // answers are read past. After an error the parser is unusable.
  Result<std::size_t> Feed(std::string_view data);
  // The connection ended: completes an answer whose body runs to the end of
  // the connection, fails for anything else unfinished.
  Result<> FeedEnd();

  bool Done() const { return state_ == State::kDone; }
  // Whether the final (non-interim) head has been read.
  bool HeadDone() const { return state_ != State::kHead; }
  // Whether any byte of an answer has arrived.
  bool Started() const { return started_; }

  // Valid once the head is read.
  int Status() const { return status_; }
  // The last value of the header `name` (any case), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
  // Valid once Done: whether the connection may carry another request.
  bool KeepAlive() const { return keepAlive_; }

  const std::string& Body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }
  // For answers read as they arrive: the body bytes fed since the last call.
  // The limit then bounds what arrives between two calls, not the whole body.
  std::string TakeBodySoFar() { return std::exchange(body_, std::string()); }

 private:
  enum class State { kHead, kFixedBody, kUntilClose, kChunkSize, kChunkData, kChunkDataEnd, kTrailer, kDone };

  Result<> parseHead();
  Result<> startBody();
  Result<> appendBody(std::string_view data);
  Result<std::size_t> feedChunked(std::string_view data);
  // Takes one line into line_; true when it is complete.
  Result<bool> takeLine(std::string_view& data, std::size_t& used, std::size_t limit);

  const std::size_t maxBody_;
  const bool forConnect_;
  State state_ = State::kHead;
  bool started_ = false;
  std::size_t headBytes_ = 0;  // of every head read so far, interim ones included

  std::string head_;                                                   // the head being read, then the final one
  std::vector<std::pair<std::string_view, std::string_view>> fields_;  // views into head_
  int status_ = 0;
  int minorVersion_ = 1;
  bool keepAlive_ = false;

  std::uint64_t remaining_ = 0;  // bytes left of a fixed body or of a chunk
  std::string line_;             // a chunk-size or trailer line being read
  std::string body_;
};

}  // namespace calvane::kube
