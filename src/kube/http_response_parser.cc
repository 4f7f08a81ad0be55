/*
 * Incrementally parses one HTTP/1.x response from bytes that arrive in arbitrary pieces, as a
 * state machine held in state_. Feed collects the head up to its blank line. parseHead checks the
 * status line and fields and skips interim 1xx answers. startBody then picks the framing: no body,
 * Content-Length, chunked through feedChunked and takeLine, or until close. headBytes_ bounds all
 * heads and trailers together and maxBody_ bounds the body. FeedEnd must be called when the
 * connection closes, to finish a close-delimited body or to report a truncated answer.
 */
#include "src/kube/http_response_parser.h"

#include <fmt/format.h>

namespace calvane::kube {
namespace {

// A chunk-size line with its extensions; real ones are a few bytes.
constexpr std::size_t kMaxChunkLineBytes = 4096;

Error malformed(std::string_view why) { return Error::Plain(fmt::format("malformed HTTP answer: {}", why)); }

// Attaches BodyTooLarge with the limit, so callers can tell this failure apart from malformed
// framing.
Error tooLarge(std::size_t limit) {
  return Error::Plain(fmt::format("response body larger than {} bytes", limit)).With(BodyTooLarge{limit});
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Characters allowed in a header name; anything else, including a space before the colon, rejects
// the answer.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list holds `token`, in any case.
bool listHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (equalsIgnoreCase(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A decimal length of at most 18 digits (no overflow possible), or nullopt.
std::optional<std::uint64_t> parseLength(std::string_view s) {
  // At most 18 decimal digits stays below 10^18, far under the uint64 maximum, so the loop needs
  // no overflow check; a sign or spaces fail.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The end of the head (just past its blank line) in `s`, searching from
// `from`, or npos.
std::size_t headEnd(std::string_view s, std::size_t from) {
  // Accepts "\n\n", "\r\n\r\n" and "\n\r\n" as the blank line. For "HTTP/1.1 200 OK\r\n\r\nX" it
  // finds '\n' at 16, sees "\r\n" after it and returns 19, the offset of "X".
  for (std::size_t i = s.find('\n', from); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
    if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

}  // namespace

// When a name repeats, the last field wins. Fields come only from parseHead, so the result is
// empty before a head is parsed and after an interim answer.
std::optional<std::string_view> HttpResponseParser::Header(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoreCase(n, name)) found = v;
  }
  return found;
}

Result<std::size_t> HttpResponseParser::Feed(std::string_view data) {
  // started_ lets FeedEnd tell a connection that closed before sending any byte from one that
  // closed mid-head.
  if (!data.empty()) started_ = true;
  std::size_t used = 0;
  // The loop stops at kDone, so bytes after the answer are left out of the returned count and stay
  // with the caller.
  while (used < data.size() && state_ != State::kDone) {
    std::string_view rest = data.substr(used);
    switch (state_) {
      case State::kHead: {
        const std::size_t before = head_.size();
        head_.append(rest);
        // Searching from three bytes before the old end finds a blank line whose "\r\n\r\n" was
        // split across two calls.
        const std::size_t end = headEnd(head_, before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
          // The answer fails once the head bytes exceed kMaxHeadBytes, even before the blank line
          // arrives.
          if (headBytes_ + head_.size() > kMaxHeadBytes) {
            return std::unexpected(malformed(fmt::format("headers larger than {} bytes", kMaxHeadBytes)));
          }
          used += rest.size();
          break;
        }
        if (headBytes_ + end > kMaxHeadBytes) {
          return std::unexpected(malformed(fmt::format("headers larger than {} bytes", kMaxHeadBytes)));
        }
        // Only this call's bytes up to the blank line are consumed. head_ is cut there, and the
        // loop hands any following body bytes to the next state.
        used += end - before;
        head_.resize(end);
        if (Result<> head = parseHead(); !head) return std::unexpected(head.error());
        break;
      }
      case State::kFixedBody: {
        std::string_view take =
            rest.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size())));
        if (Result<> added = appendBody(take); !added) return std::unexpected(added.error());
        used += take.size();
        remaining_ -= take.size();
        if (remaining_ == 0) state_ = State::kDone;
        break;
      }
      case State::kUntilClose:
        if (Result<> added = appendBody(rest); !added) return std::unexpected(added.error());
        used += rest.size();
        break;
      // Every other state belongs to the chunked framing and goes to feedChunked.
      default: {
        Result<std::size_t> took = feedChunked(rest);
        if (!took) return std::unexpected(took.error());
        used += *took;
        break;
      }
    }
  }
  return used;
}

Result<> HttpResponseParser::FeedEnd() {
  switch (state_) {
    case State::kDone:
      return Ok();
    // A body framed by the connection's end is complete exactly when the close arrives.
    case State::kUntilClose:
      state_ = State::kDone;
      return Ok();
    case State::kHead:
      if (!started_) return std::unexpected(Error::Plain("the server closed the connection without answering"));
      return std::unexpected(Error::Plain("the server closed the connection in the middle of the answer's headers"));
    case State::kFixedBody:
      // For a Content-Length of 100 with 40 bytes received, this reads "40 of 100 bytes".
      return std::unexpected(Error::Plain(fmt::format("the connection closed after a partial body ({} of {} bytes)",
                                                      body_.size(), body_.size() + remaining_)));
    default:
      return std::unexpected(Error::Plain(
          fmt::format("the connection closed after a partial body ({} bytes of a chunked body)", body_.size())));
  }
}

Result<> HttpResponseParser::parseHead() {
  std::string_view head = head_;
  // Returns each line without its '\n' and one trailing '\r'; past the end it returns empty lines.
  auto nextLine = [&head]() {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  // "HTTP/1.1 200 OK": the reason phrase may be empty or missing.
  std::string_view status = nextLine();
  // Layout: "HTTP/1." at 0–6, minor version at 7, a space at 8, the code at 9–11, and a space at
  // 12 only if a reason follows. "HTTP/1.1 200" with no reason passes at exactly 12 bytes.
  if (status.size() < 12 || !status.starts_with("HTTP/1.") || (status[7] != '0' && status[7] != '1') ||
      status[8] != ' ' || (status.size() > 12 && status[12] != ' ')) {
    return std::unexpected(malformed(fmt::format("bad status line {:?}", status.substr(0, 64))));
  }
  int code = 0;
  for (char c : status.substr(9, 3)) {
    if (c < '0' || c > '9')
      return std::unexpected(malformed(fmt::format("bad status line {:?}", status.substr(0, 64))));
    code = code * 10 + (c - '0');
  }
  // Three digits cap the code at 999; codes 000–099 are rejected.
  if (code < 100) return std::unexpected(malformed(fmt::format("bad status code {}", code)));
  minorVersion_ = status[7] - '0';
  status_ = code;

  fields_.clear();
  // The blank line ends the loop, and head_ always ends with it because Feed cut head_ there.
  for (std::string_view line = nextLine(); !line.empty(); line = nextLine()) {
    if (line.front() == ' ' || line.front() == '\t') return std::unexpected(malformed("folded header line"));
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(malformed("header line without a name"));
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!isTokenChar(c)) return std::unexpected(malformed(fmt::format("bad header name {:?}", name.substr(0, 64))));
    }
    std::string_view value = trim(line.substr(colon + 1));
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      // Tab is the only control character allowed in a value; outer spaces and tabs were already
      // trimmed.
      if ((u < 0x20 && c != '\t') || u == 0x7f) {
        return std::unexpected(malformed(fmt::format("control character in header {:?}", name)));
      }
    }
    fields_.emplace_back(name, value);
  }

  if (code < 200) {
    // Interim answers ("100 Continue", "103 Early Hints") come before the
    // real one. A protocol switch was never asked for.
    if (code == 101) return std::unexpected(malformed("unrequested protocol switch (101)"));
    // The interim head still counts toward kMaxHeadBytes, so a stream of 1xx answers cannot get
    // around the bound. The state stays kHead for the real answer.
    headBytes_ += head_.size();
    head_.clear();
    fields_.clear();
    return Ok();
  }
  return startBody();
}

Result<> HttpResponseParser::startBody() {
  std::optional<std::string_view> connection = Header("connection");
  // HTTP/1.1 keeps the connection unless "close" is listed; HTTP/1.0 keeps it only with
  // "keep-alive". Both checks ignore case and the spaces around list items.
  keepAlive_ = minorVersion_ == 1 ? !(connection && listHas(*connection, "close"))
                                  : connection && listHas(*connection, "keep-alive");
  // No body follows 204, 304 or a successful answer to a CONNECT; reading one would wait for bytes
  // that never come.
  if ((forConnect_ && status_ >= 200 && status_ < 300) || status_ == 204 || status_ == 304) {
    state_ = State::kDone;
    return Ok();
  }
  if (std::optional<std::string_view> coding = Header("content-encoding");
      coding && !coding->empty() && !equalsIgnoreCase(*coding, "identity")) {
    // Nothing here asks for compressed answers.
    return std::unexpected(malformed(fmt::format("unrequested content coding {:?}", coding->substr(0, 64))));
  }

  std::optional<std::string_view> length;
  bool chunked = false;
  // Repeated Content-Length fields are accepted only when their text is identical. A second
  // Transfer-Encoding field fails even if it also says chunked.
  for (const auto& [name, value] : fields_) {
    if (equalsIgnoreCase(name, "content-length")) {
      if (length && *length != value) return std::unexpected(malformed("conflicting Content-Length headers"));
      length = value;
    } else if (equalsIgnoreCase(name, "transfer-encoding")) {
      // Only "chunked" is ever meant here: no other coding was offered.
      if (chunked || !equalsIgnoreCase(trim(value), "chunked")) {
        return std::unexpected(malformed(fmt::format("unsupported transfer coding {:?}", value.substr(0, 64))));
      }
      chunked = true;
    }
  }
  if (chunked) {
    // Both framings at once: the chunks decide, and the connection is not
    // trusted with another request.
    if (length) keepAlive_ = false;
    state_ = State::kChunkSize;
    return Ok();
  }
  if (length) {
    std::optional<std::uint64_t> n = parseLength(*length);
    if (!n) return std::unexpected(malformed(fmt::format("bad Content-Length {:?}", length->substr(0, 64))));
    // A declared length over the limit fails before any body byte is read, so reserve is only
    // reached for lengths that fit.
    if (*n > maxBody_) return std::unexpected(tooLarge(maxBody_));
    body_.reserve(static_cast<std::size_t>(*n));
    remaining_ = *n;
    // Content-Length: 0 finishes the answer here, with nothing more to feed.
    state_ = remaining_ == 0 ? State::kDone : State::kFixedBody;
    return Ok();
  }
  // Without framing, the body runs until the close, so the connection cannot carry another
  // request.
  keepAlive_ = false;
  state_ = State::kUntilClose;
  return Ok();
}

Result<> HttpResponseParser::appendBody(std::string_view data) {
  // Written as a subtraction: body_ never exceeds maxBody_, so this cannot wrap, whereas
  // body_.size()+data.size() could.
  if (data.size() > maxBody_ - body_.size()) return std::unexpected(tooLarge(maxBody_));
  body_.append(data);
  return Ok();
}

// Gathers one line into line_ across calls. false means the line is unfinished and all of data was
// taken. The limit counts the newline; on true, the newline and one '\r' before it are removed.
Result<bool> HttpResponseParser::takeLine(std::string_view& data, std::size_t& used, std::size_t limit) {
  std::size_t nl = data.find('\n');
  std::string_view part = data.substr(0, nl == std::string_view::npos ? data.size() : nl + 1);
  if (line_.size() + part.size() > limit) return std::unexpected(malformed("chunk framing line too long"));
  line_.append(part);
  used += part.size();
  data.remove_prefix(part.size());
  if (nl == std::string_view::npos) return false;
  line_.pop_back();
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

Result<std::size_t> HttpResponseParser::feedChunked(std::string_view data) {
  std::size_t used = 0;
  while (!data.empty() && state_ != State::kDone) {
    // Chunk bytes go straight into the body; only after the last one is the closing CRLF expected,
    // in kChunkDataEnd.
    if (state_ == State::kChunkData) {
      std::string_view take =
          data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size())));
      if (Result<> added = appendBody(take); !added) return std::unexpected(added.error());
      used += take.size();
      data.remove_prefix(take.size());
      remaining_ -= take.size();
      if (remaining_ == 0) state_ = State::kChunkDataEnd;
      continue;
    }
    // Trailer lines share the header bound; chunk-size and CRLF lines get the smaller
    // kMaxChunkLineBytes.
    std::size_t limit = state_ == State::kTrailer ? kMaxHeadBytes : kMaxChunkLineBytes;
    Result<bool> line = takeLine(data, used, limit);
    if (!line) return std::unexpected(line.error());
    // The line is incomplete; line_ keeps the partial text for the next call.
    if (!*line) break;
    if (state_ == State::kChunkDataEnd) {
      // Text before the CRLF that should follow a chunk means the chunk held more bytes than its
      // size said.
      if (!line_.empty()) return std::unexpected(malformed("chunk data longer than its size"));
      state_ = State::kChunkSize;
    } else if (state_ == State::kTrailer) {
      // Trailer fields are read past; they count against the head's bound.
      headBytes_ += line_.size() + 2;
      if (headBytes_ > kMaxHeadBytes) {
        return std::unexpected(malformed(fmt::format("headers larger than {} bytes", kMaxHeadBytes)));
      }
      // The empty line ends the trailers and the answer.
      if (line_.empty()) state_ = State::kDone;
    } else {
      // Extensions after ';' are ignored: "1a;name=v" gives a size of 0x1a, 26 bytes.
      std::string_view size = trim(std::string_view(line_).substr(0, line_.find(';')));
      // Fifteen hex digits are at most 60 bits, so n cannot overflow.
      if (size.empty() || size.size() > 15) return std::unexpected(malformed("bad chunk size"));
      std::uint64_t n = 0;
      for (char c : size) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return std::unexpected(malformed("bad chunk size"));
        n = n * 16 + static_cast<std::uint64_t>(digit);
      }
      // A chunk that would push the body past maxBody_ fails before any of its bytes are read. A
      // size of 0 starts the trailers.
      if (n > maxBody_ - body_.size()) return std::unexpected(tooLarge(maxBody_));
      remaining_ = n;
      state_ = n == 0 ? State::kTrailer : State::kChunkData;
    }
    // line_ is cleared only after a whole line was used, so partial lines survive across calls.
    line_.clear();
  }
  return used;
}

}  // namespace calvane::kube
