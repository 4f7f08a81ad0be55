// Reads HTTP/1.x requests from a byte stream: request line, headers, and a
// body framed by Content-Length or chunked transfer coding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace calvane::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // target up to "?"
  std::string query;   // after "?", without it
  int minorVersion = 1;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  bool keepAlive = true;
  bool expectsContinue = false;

  // The first header of that name (lower case), or nullptr.
  const std::string* Header(std::string_view lowerName) const;
};

// Attached to reader errors: the status to answer before closing, or 0 when
// nothing can be answered (the stream broke off).
struct HttpFailure {
  int status = 0;
};

// Where the reader gets bytes from; Read returns 0 at the end of the stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
};

// One reader per connection; bytes read past one request stay buffered for
// the next. Not thread-safe.
class HttpRequestReader {
 public:
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;
  static constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

  explicit HttpRequestReader(ByteSource& source) : source_(source) {}

  // Reads the request line and headers. nullopt when the peer closed the
  // stream cleanly before a new request began.
  Result<std::optional<HttpRequest>> ReadHead();
  // Reads the body that the head announced into request.body. Split from
  // ReadHead so the caller can answer "100 Continue" first.
  Result<> ReadBody(HttpRequest& request);

 private:
  Result<bool> fill();  // false at the end of the stream
  Result<std::string> readLine(std::size_t limit);
  Result<> readExact(std::size_t size, std::string& out);
  Result<> readChunked(std::string& out);

  ByteSource& source_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

}  // namespace calvane::testing
