// HTTP/1.x answers as the API client reads them off a connection: any bytes,
// split anywhere, give one answer or an error, and the same one however the
// network happens to cut them; a complete answer's body is what its framing
// says, never over the bound; and an answer written out again from what was
// parsed (plainly or in chunks) parses to the same status and body.
// Input: one byte of settings (bit 0: the answer to a CONNECT; bits 1-3: the
// body bound), one byte that seeds the sizes of the pieces, then the bytes the
// server sent.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "src/kube/http_response_parser.h"

namespace calvane::fuzz {
namespace {

constexpr std::size_t kBounds[] = {0, 1, 7, 100, 4096, 65536, 1 << 20, 64 << 20};

struct Outcome {
  bool done = false;
  std::size_t used = 0;  // bytes taken up to the answer's end; 0 after an error
  int status = 0;
  bool keepAlive = false;
  std::string body;
  std::string error;  // empty: no error
  bool tooLarge = false;
};

bool operator==(const Outcome& a, const Outcome& b) {
  return a.done == b.done && a.used == b.used && a.status == b.status && a.keepAlive == b.keepAlive &&
         a.body == b.body && a.error == b.error && a.tooLarge == b.tooLarge;
}

std::string describe(const Outcome& o) {
  return fmt::format("done={} used={} status={} keepAlive={} body={} bytes error={:?}", o.done, o.used, o.status,
                     o.keepAlive, o.body.size(), o.error);
}

// How the network cuts the bytes: all at once, one byte at a time, or pieces
// of 1 to 64 bytes drawn from a seed.
class Pieces {
 public:
  static Pieces Whole() { return Pieces(0, 0); }
  static Pieces Bytewise() { return Pieces(1, 0); }
  static Pieces Drawn(std::uint8_t seed) { return Pieces(0, seed | 0x100u); }

  std::size_t Next(std::size_t left) {
    if (step_ != 0) return std::min(step_, left);
    if (state_ == 0) return left;
    state_ = state_ * 1103515245u + 12345u;
    return std::min<std::size_t>(left, 1 + ((state_ >> 16) % 64));
  }

 private:
  Pieces(std::size_t step, std::uint32_t state) : step_(step), state_(state) {}
  std::size_t step_;
  std::uint32_t state_;
};

void fail(Outcome& out, const Error& error) {
  out.error = error.Text();
  out.tooLarge = error.Find<kube::BodyTooLarge>() != nullptr;
  Check(!out.error.empty(), "an error without text");
}

// Feeds `bytes` the way the client does: pieces until the answer is complete,
// then the connection's end if it is not.
Outcome parse(std::string_view bytes, std::size_t bound, bool connect, Pieces pieces, std::string_view input) {
  kube::HttpResponseParser parser(bound, connect);
  Outcome out;
  std::size_t at = 0;
  while (at < bytes.size() && !parser.Done()) {
    std::size_t n = pieces.Next(bytes.size() - at);
    Result<std::size_t> used = parser.Feed(bytes.substr(at, n));
    if (!used) {
      fail(out, used.error());
      return out;
    }
    Check(*used <= n, "took more bytes than it was given", input);
    Check(*used == n || parser.Done(), "left bytes of an unfinished answer", input);
    at += *used;
  }
  Check(parser.Started() == !bytes.empty(), "started without bytes, or not with them", input);
  if (!parser.Done()) {
    if (Result<> end = parser.FeedEnd(); !end) {
      fail(out, end.error());
      return out;
    }
    Check(parser.Done(), "the end of the connection left the answer unfinished", input);
  }
  out.done = true;
  out.used = at;
  out.status = parser.Status();
  out.keepAlive = parser.KeepAlive();
  out.body = parser.TakeBody();
  Check(out.status >= 200 && out.status <= 999, "a final answer with an interim or impossible status", input);
  Check(out.body.size() <= bound, "a body over the bound", input);
  bool noBody = out.status == 204 || out.status == 304 || (connect && out.status < 300);
  if (noBody) Check(out.body.empty(), "a body on an answer that has none", input);
  // A body that runs to the connection's end cannot leave it reusable, and a
  // body framed by length ends exactly at that length.
  std::optional<std::string_view> length = parser.Header("content-length");
  std::optional<std::string_view> coding = parser.Header("transfer-encoding");
  if (!noBody && !coding) {
    if (length) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      Check(ec == std::errc() && end == length->data() + length->size() && n == out.body.size(),
            "a body other than its Content-Length", input);
    } else {
      Check(!out.keepAlive && at == bytes.size(), "a body to the end that is not", input);
    }
  }
  return out;
}

// The answer written out again: with Content-Length, or in chunks of
// `chunk` bytes with an extension and a trailer.
std::string rewrite(const Outcome& o, std::size_t chunk) {
  std::string out = fmt::format("HTTP/1.1 {} Again\r\n", o.status);
  if (chunk == 0) {
    out += fmt::format("Content-Length: {}\r\n\r\n", o.body.size());
    out += o.body;
    return out;
  }
  out += "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < o.body.size(); at += chunk) {
    std::string_view piece = std::string_view(o.body).substr(at, chunk);
    out += fmt::format("{:x};ext=1\r\n", piece.size());
    out += piece;
    out += "\r\n";
  }
  out += "0\r\nTrailer: x\r\n\r\n";
  return out;
}

void check(std::string_view input) {
  if (input.size() < 2) return;
  const bool connect = (input[0] & 1) != 0;
  const std::size_t bound = kBounds[(static_cast<std::uint8_t>(input[0]) >> 1) & 7];
  const auto seed = static_cast<std::uint8_t>(input[1]);
  std::string_view bytes = input.substr(2);

  Outcome whole = parse(bytes, bound, connect, Pieces::Whole(), input);
  Outcome cut = parse(bytes, bound, connect, Pieces::Drawn(seed), input);
  Check(whole == cut, "the answer depends on how the bytes were cut",
        fmt::format("whole: {}\ncut: {}", describe(whole), describe(cut)));
  // One byte at a time: every state boundary falls inside a piece.
  Outcome bytewise = parse(bytes, bound, connect, Pieces::Bytewise(), input);
  Check(whole == bytewise, "the answer depends on how the bytes were cut",
        fmt::format("whole: {}\nbytewise: {}", describe(whole), describe(bytewise)));
  if (!whole.done || whole.status == 204 || whole.status == 304 || connect) return;

  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
    std::string again = rewrite(whole, chunk);
    Outcome reparsed = parse(again, bound, false, Pieces::Drawn(seed), again);
    Check(reparsed.done && reparsed.status == whole.status && reparsed.body == whole.body && reparsed.keepAlive &&
              reparsed.used == again.size(),
          "the answer written out again parses to another", describe(reparsed));
  }
}

}  // namespace
}  // namespace calvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  calvane::fuzz::check(calvane::fuzz::AsText(data, size));
  return 0;
}
