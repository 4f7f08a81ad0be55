/*
 * Reads HTTP/1.x requests from a byte source, one request at a time. ReadHead parses the request
 * line and header fields into an HttpRequest, and ReadBody then fills its body from Content-Length
 * or chunked coding. Both share buffer_ and pos_: bytes read past the current request stay
 * buffered for the next one, so on a kept-alive connection each ReadHead must be followed by
 * ReadBody before the next ReadHead, or body bytes would be parsed as a request line. Failures
 * carry an HttpFailure status for the reply, or 0 when the peer closed mid-request and no reply
 * can be sent.
 */
#include "test/tools/fake_apiserver/http_request_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace calvane::testing {
namespace {

// Each fill() grows the buffer by this much and asks the source for up to this many bytes.
constexpr std::size_t kReadSize = 16 * 1024;
// Bounds a chunk-size line, extensions included, and the empty line after each chunk's data.
constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;

// The attached status lets the caller choose the error reply; 0 marks a connection that closed
// mid-request.
Error failure(int status, std::string text) { return Error::New(std::move(text)).With(HttpFailure{status}); }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Strips only spaces and tabs, the optional whitespace HTTP allows around field values.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when the comma-separated header value holds `token`, ignoring case.
bool hasToken(const std::string* value, std::string_view token) {
  // The token must be passed in lowercase, since only the value is lowered; for example
  // "Keep-Alive, Upgrade" holds "keep-alive".
  if (value == nullptr) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (lower(trim(rest.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

Result<HttpRequest> parseRequestLine(std::string_view line) {
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  // Uses the first and last space, so first == last means only one space, and a leading space
  // leaves the method empty.
  if (first == std::string_view::npos || first == last || first == 0) {
    return std::unexpected(failure(400, "malformed request line"));
  }
  HttpRequest request;
  request.method = std::string(line.substr(0, first));
  // For "GET /api?x=1 HTTP/1.1" the method is GET, the target is "/api?x=1", the path is "/api"
  // and the query is "x=1".
  request.target = std::string(line.substr(first + 1, last - first - 1));
  const std::string_view version = line.substr(last + 1);
  if (version == "HTTP/1.1") {
    request.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    request.minorVersion = 0;
  } else {
    // Any other version, HTTP/2.0 among them, gets 505 rather than 400.
    return std::unexpected(failure(505, fmt::format("unsupported protocol version {:?}", version)));
  }
  // With three or more spaces the target keeps the inner ones and is refused here.
  if (request.target.empty() || request.target.find(' ') != std::string::npos) {
    return std::unexpected(failure(400, "malformed request target"));
  }
  const std::size_t query = request.target.find('?');
  request.path = request.target.substr(0, query);
  if (query != std::string::npos) request.query = request.target.substr(query + 1);
  return request;
}

}  // namespace

// Names are stored lowercased, so callers must pass a lowercase name; with repeated fields the
// first one wins.
const std::string* HttpRequest::Header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return &value;
  }
  return nullptr;
}

Result<bool> HttpRequestReader::fill() {
  // A fully consumed buffer is emptied before reading, so it does not grow across many small
  // requests.
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kReadSize);
  Result<std::size_t> got = source_.Read(buffer_.data() + old, kReadSize);
  // Shrinks back to the bytes actually received, also on failure, so no unread filler stays in the
  // buffer.
  buffer_.resize(old + (got ? *got : 0));
  if (!got) return std::unexpected(got.error());
  // Returns false when the source reports end of stream with zero bytes.
  return *got > 0;
}

Result<std::string> HttpRequestReader::readLine(std::size_t limit) {
  // Bytes after pos_ already searched; fill() may move pos_ but keeps what
  // follows it.
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t end = buffer_.find('\n', pos_ + scanned);
    if (end != std::string::npos) {
      // A bare LF ends a line too; a CR before it is stripped.
      std::string line = buffer_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Counts every buffered byte after pos_, so a line longer than limit fails before the whole
    // line has arrived.
    if (buffer_.size() - pos_ > limit) return std::unexpected(failure(431, "header line too long"));
    scanned = buffer_.size() - pos_;
    Result<bool> more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(failure(0, "connection closed inside a request"));
  }
}

Result<> HttpRequestReader::readExact(std::size_t size, std::string& out) {
  while (buffer_.size() - pos_ < size) {
    // Move the unread tail forward first so a long body does not keep the
    // bytes of earlier requests alive.
    if (pos_ > 0) {
      // Reading appends to out rather than replacing it, so readChunked can gather several chunks
      // into one body.
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    Result<bool> more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(failure(0, "connection closed inside a request body"));
  }
  out.append(buffer_, pos_, size);
  pos_ += size;
  return Ok();
}

Result<std::optional<HttpRequest>> HttpRequestReader::ReadHead() {
  // Between requests a clean end of stream is not an error; an empty line
  // before the request line is tolerated as RFC 9112 asks.
  for (;;) {
    // A connection closed cleanly between requests gives an empty optional, which callers treat as
    // the end rather than as a failure.
    if (pos_ == buffer_.size()) {
      Result<bool> more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::optional<HttpRequest>();
    }
    if (buffer_.compare(pos_, 2, "\r\n") == 0) {
      pos_ += 2;
    } else if (buffer_[pos_] == '\n') {
      pos_ += 1;
    } else if (buffer_.size() - pos_ == 1 && buffer_[pos_] == '\r') {
      Result<bool> more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::optional<HttpRequest>();
    } else {
      break;
    }
  }
  std::size_t budget = kMaxHeadBytes;
  Result<std::string> line = readLine(budget);
  if (!line) return std::unexpected(line.error());
  // The request line and every header line, each with its CRLF, are charged against one
  // kMaxHeadBytes budget.
  budget -= std::min(budget, line->size());
  Result<HttpRequest> request = parseRequestLine(*line);
  if (!request) return std::unexpected(request.error());

  for (;;) {
    line = readLine(budget);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) break;
    // Checks each complete line against what remains, since readLine only checks the bytes it has
    // buffered.
    if (line->size() + 2 > budget) return std::unexpected(failure(431, "request head too large"));
    budget -= line->size() + 2;
    // Obsolete line folding is refused outright instead of being joined to the previous field.
    if (line->front() == ' ' || line->front() == '\t') {
      return std::unexpected(failure(400, "folded header lines are not accepted"));
    }
    const std::size_t colon = line->find(':');
    // Whitespace before the colon is refused; names are stored lowercased and values trimmed, in
    // arrival order, with duplicates kept.
    if (colon == std::string::npos || colon == 0 || std::isspace(static_cast<unsigned char>((*line)[colon - 1]))) {
      return std::unexpected(failure(400, "malformed header line"));
    }
    request->headers.emplace_back(lower(std::string_view(*line).substr(0, colon)),
                                  std::string(trim(std::string_view(*line).substr(colon + 1))));
  }

  const std::string* connection = request->Header("connection");
  // HTTP/1.1 stays open unless "close" is listed, while HTTP/1.0 stays open only when "keep-alive"
  // is listed.
  request->keepAlive = request->minorVersion == 1 ? !hasToken(connection, "close") : hasToken(connection, "keep-alive");
  request->expectsContinue = request->minorVersion == 1 && hasToken(request->Header("expect"), "100-continue");
  return std::optional<HttpRequest>(std::move(*request));
}

Result<> HttpRequestReader::ReadBody(HttpRequest& request) {
  // Transfer-Encoding takes precedence over Content-Length, and only the exact value "chunked" is
  // accepted, so "gzip, chunked" gets 501.
  if (const std::string* coding = request.Header("transfer-encoding")) {
    if (lower(trim(*coding)) != "chunked") {
      return std::unexpected(failure(501, fmt::format("transfer coding {:?} is not supported", *coding)));
    }
    return readChunked(request.body);
  }
  std::optional<std::size_t> length;
  // Every Content-Length field is checked, and repeats must agree: "10" twice is accepted, while
  // "10" and "12" give 400, as do an empty value, a sign or spaces.
  for (const auto& [name, value] : request.headers) {
    if (name != "content-length") continue;
    std::size_t parsed = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (ec != std::errc() || end != value.data() + value.size() || (length && *length != parsed)) {
      return std::unexpected(failure(400, fmt::format("invalid Content-Length {:?}", value)));
    }
    length = parsed;
  }
  // With neither field the body is empty.
  if (!length) return Ok();
  if (*length > kMaxBodyBytes) return std::unexpected(failure(413, "request body too large"));
  return readExact(*length, request.body);
}

Result<> HttpRequestReader::readChunked(std::string& out) {
  for (;;) {
    Result<std::string> line = readLine(kMaxChunkLineBytes);
    if (!line) return std::unexpected(line.error());
    // Chunk extensions after ';' are ignored and the size is hex, so "1a;x=y" means 26 bytes.
    const std::string_view sizeText = trim(std::string_view(*line).substr(0, line->find(';')));
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    if (sizeText.empty() || ec != std::errc() || end != sizeText.data() + sizeText.size()) {
      return std::unexpected(failure(400, fmt::format("invalid chunk size {:?}", *line)));
    }
    if (size == 0) break;
    // Written as a subtraction because out.size() never exceeds kMaxBodyBytes here, so the check
    // cannot overflow.
    if (size > kMaxBodyBytes - out.size()) return std::unexpected(failure(413, "request body too large"));
    if (Result<> r = readExact(size, out); !r) return r;
    line = readLine(kMaxChunkLineBytes);
    if (!line) return std::unexpected(line.error());
    // The data must be followed by an empty line, i.e. its CRLF.
    if (!line->empty()) return std::unexpected(failure(400, "chunk not followed by CRLF"));
  }
  // Trailer fields carry nothing this server uses.
  std::size_t budget = kMaxHeadBytes;
  // Trailer lines are read and discarded up to the empty line, charged against their own budget
  // like header lines.
  for (;;) {
    Result<std::string> line = readLine(budget);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) return Ok();
    if (line->size() + 2 > budget) return std::unexpected(failure(431, "trailer too large"));
    budget -= line->size() + 2;
  }
}

}  // namespace calvane::testing
