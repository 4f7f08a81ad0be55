/*
 * Implements TestHttpsClient over the program's own connection and response parser. New parses the
 * URL and, only for https, makes a TLS context that trusts the given CA and checks the URL's host.
 * Get and Send both go through perform, which reuses the kept connection while it stays usable,
 * opens and counts a new one otherwise, and drops it after any failed exchange. exchange writes
 * one HTTP/1.1 request by hand, waits for "100 Continue" before large bodies, frames chunked
 * bodies, and feeds every read into HttpResponseParser until the answer is complete.
 */
#include "test/tools/fake_apiserver/test_https_client.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "src/kube/http_response_parser.h"

namespace calvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Bodies above this ask the server first, as common clients do.
constexpr std::size_t kExpectContinueAbove = 1 << 20;
// How long to wait for "100 Continue" before sending the body anyway.
constexpr std::chrono::seconds kContinueWait{1};
// Small pieces, so a chunked upload really arrives in several chunks.
constexpr std::size_t kChunkSize = 7;

}  // namespace

Result<std::unique_ptr<TestHttpsClient>> TestHttpsClient::New(std::string url, std::string caPem, std::string token) {
  Result<kube::ServerURL> parsed = kube::ParseServerURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  std::unique_ptr<kube::TlsContext> tls;
  // An http URL gets no TLS context, and a null context is passed on when connecting. With
  // resumeSessions, reconnects can reuse the TLS session.
  if (parsed->scheme == "https") {
    Result<std::unique_ptr<kube::TlsContext>> made = kube::TlsContext::New(
        kube::TlsSettings{.caPem = std::move(caPem), .serverName = parsed->host, .resumeSessions = true});
    if (!made) return std::unexpected(made.error());
    tls = std::move(*made);
  }
  return std::unique_ptr<TestHttpsClient>(new TestHttpsClient(std::move(*parsed), std::move(tls), std::move(token)));
}

Result<TestHttpsClient::Reply> TestHttpsClient::Get(std::string_view path) { return perform("GET", path, "", false); }

Result<TestHttpsClient::Reply> TestHttpsClient::Send(std::string_view method, std::string_view path,
                                                     std::string_view body, bool chunked) {
  return perform(method, path, body, chunked);
}

Result<TestHttpsClient::Reply> TestHttpsClient::perform(std::string_view method, std::string_view path,
                                                        std::string_view body, bool chunked) {
  // One deadline covers both connecting and the whole exchange; timeout_ defaults to 10 seconds.
  const kube::Deadline deadline = Clock::now() + timeout_;
  // A kept connection that can no longer be used is dropped here and a new one opened, so the
  // request itself does not fail.
  if (conn_ && !conn_->StillUsable()) conn_.reset();
  if (!conn_) {
    Result<std::unique_ptr<kube::HttpConnection>> opened =
        kube::HttpConnection::Open(kube::ConnectTarget{.host = url_.host, .port = url_.port}, tls_.get(), deadline);
    if (!opened) return std::unexpected(Error::New(fmt::format("request {}: {}", path, opened.error().Text())));
    conn_ = std::move(*opened);
    ++connections_;
  }
  Result<Reply> reply = exchange(method, path, body, chunked, deadline);
  if (!reply) {
    // After a failed exchange the connection's state is unknown, so it is discarded. The next
    // request opens a new one and ConnectionsOpened grows.
    conn_.reset();
    return std::unexpected(Error::New(fmt::format("request {}: {}", path, reply.error().Text())));
  }
  return reply;
}

Result<TestHttpsClient::Reply> TestHttpsClient::exchange(std::string_view method, std::string_view path,
                                                         std::string_view body, bool chunked, kube::Deadline deadline) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\nAccept: application/json\r\n", method, path,
                                 url_.HostForURL(), url_.port);
  if (!token_.empty()) head += fmt::format("Authorization: Bearer {}\r\n", token_);
  // Only GET goes without a body. Every other method sends Content-Type and either chunked coding
  // or Content-Length, even for an empty body.
  const bool hasBody = method != "GET";
  if (hasBody) {
    head += "Content-Type: application/json\r\n";
    head +=
        chunked ? std::string("Transfer-Encoding: chunked\r\n") : fmt::format("Content-Length: {}\r\n", body.size());
  }
  // Example: a 2 MiB body sends "Expect: 100-continue"; a body of exactly 1048576 bytes does not,
  // since the test is strictly greater.
  const bool expect = hasBody && body.size() > kExpectContinueAbove;
  if (expect) head += "Expect: 100-continue\r\n";
  head += "\r\n";
  if (Result<> sent = conn_->Write(head, deadline); !sent) return std::unexpected(sent.error());

  // The parser refuses answers larger than 64 MiB.
  kube::HttpResponseParser parser(64 << 20);
  std::array<char, 16384> buffer;
  std::string early;  // what the server said before the body went out
  bool sendBody = hasBody;
  if (expect) {
    // The wait for an interim answer is one second, or less when the overall deadline comes
    // sooner.
    const kube::Deadline waitUntil = std::min(deadline, Clock::now() + kContinueWait);
    while (early.find("\r\n\r\n") == std::string::npos) {
      Result<std::size_t> got = conn_->Read(buffer.data(), buffer.size(), waitUntil);
      // A timeout while the overall deadline still has time left means the server said nothing
      // yet, so the body goes out. Any other read error, or a timeout at the deadline, fails the
      // request.
      if (!got) {
        if (got.error().Find<kube::IoFailure>() != nullptr &&
            got.error().Find<kube::IoFailure>()->kind == kube::IoFailure::kTimeout && Clock::now() < deadline) {
          break;  // no word from the server: send the body anyway
        }
        return std::unexpected(got.error());
      }
      // The server closed the connection; what arrived so far is judged below.
      if (*got == 0) break;
      early.append(buffer.data(), *got);
    }
    // A complete "100 Continue" head is cut away, and any bytes after it stay for the parser.
    // Anything else the server sent first, even a partial head, counts as its final answer, and
    // the body is withheld.
    if (early.starts_with("HTTP/1.1 100 ") && early.find("\r\n\r\n") != std::string::npos) {
      early.erase(0, early.find("\r\n\r\n") + 4);
    } else if (!early.empty()) {
      sendBody = false;  // answered before the body: it is not sent
    }
  }
  if (sendBody) {
    std::string framed;
    if (chunked) {
      // Example: a 16-byte body becomes chunks of 7, 7 and 2 bytes, each size in hex, then the
      // zero-size last chunk ends the body.
      for (std::size_t at = 0; at < body.size(); at += kChunkSize) {
        std::string_view piece = body.substr(at, kChunkSize);
        framed += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      }
      framed += "0\r\n\r\n";
    }
    Result<> sent = conn_->Write(chunked ? std::string_view(framed) : body, deadline);
    if (!sent) return std::unexpected(sent.error());
  }
  if (!early.empty()) {
    // Bytes read while waiting for "100 Continue" reach the parser first, so none of the answer is
    // lost.
    Result<std::size_t> used = parser.Feed(early);
    if (!used) return std::unexpected(used.error());
  }
  while (!parser.Done()) {
    Result<std::size_t> got = conn_->Read(buffer.data(), buffer.size(), deadline);
    if (!got) return std::unexpected(got.error());
    // On a zero-byte read, FeedEnd lets the parser finish a body that ends at connection close, or
    // report an answer cut short.
    if (*got == 0) {
      if (Result<> end = parser.FeedEnd(); !end) return std::unexpected(end.error());
      break;
    }
    Result<std::size_t> used = parser.Feed(std::string_view(buffer.data(), *got));
    if (!used) return std::unexpected(used.error());
  }
  // The connection is also dropped when a body was announced in the headers but never sent, since
  // its framing no longer matches what is on the wire.
  if (!parser.KeepAlive() || (hasBody && !sendBody)) conn_.reset();
  return Reply{.status = parser.Status(), .body = parser.TakeBody()};
}

}  // namespace calvane::testing
