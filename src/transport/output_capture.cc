/*
 * Passes what the process prints to a sink. New makes one pipe for standard output and one for
 * standard error, and RedirectHandles points the C and C++ output handles at the write ends.
 * StartReaders runs CopyStdio on each read end on a detached thread. If a reader is not running,
 * or its sink has refused, its pipe fills and writers through the redirected handles block.
 */
#include "src/transport/output_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "src/base/sys_error.h"

namespace calvane::transport {

void CopyStdio(int fd, plugin::StdioData::Channel channel, const StdioSink& sink, TransportLogger& log) {
  char buffer[kStdioBufferSize];
  std::size_t begin = 0;
  std::size_t end = 0;
  while (true) {
    // The buffer is refilled only after every byte of the last read has been handed on. A read of
    // 2500 bytes goes out as 1024, 1024 and 452.
    if (begin == end) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        log.Debug("stdio EOF, exiting copy loop");
        return;
      }
      if (n < 0) {
        log.Warn("error copying stdio data, stopping copy",
                 {{"err", Error::Plain(fmt::format("read {}: {}", plugin::StdioData::Channel_Name(channel),
                                                   ErrnoText(errno)))}});
        return;
      }
      begin = 0;
      end = static_cast<std::size_t>(n);
    }
    std::size_t len = std::min(kStdioChunkSize, end - begin);
    // A refusing sink ends the loop, and bytes already read but not yet handed on are dropped.
    if (!sink(channel, std::string_view(buffer + begin, len))) return;
    begin += len;
  }
}

Result<std::unique_ptr<OutputCapture>> OutputCapture::New() {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(Error::Plain(fmt::format("pipe: {}", ErrnoText(errno))));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // errno is saved before the closes, which may change it.
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(Error::Plain(fmt::format("pipe: {}", ErrnoText(e))));
  }
  return std::unique_ptr<OutputCapture>(new OutputCapture(out[0], out[1], err[0], err[1]));
}

OutputCapture::~OutputCapture() {
  // Only an object whose readers never started may go away.
  if (started_) return;
  for (int fd : {outRead_, outWrite_, errRead_, errWrite_}) ::close(fd);
}

void OutputCapture::StartReaders(StdioSink sink, TransportLogger& log) {
  started_ = true;
  sink_ = std::move(sink);
  // sink_ is a member so both threads share one sink. The lambdas hold `this` and `log`, so
  // neither may go away while the threads run.
  std::thread([this, &log] { CopyStdio(outRead_, plugin::StdioData::STDOUT, sink_, log); }).detach();
  std::thread([this, &log] { CopyStdio(errRead_, plugin::StdioData::STDERR, sink_, log); }).detach();
}

void OutputCapture::RedirectHandles() {
  // Flushed first so text buffered before the switch still reaches the old targets.
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(stdout);
  std::fflush(stderr);

  FILE* out = ::fdopen(outWrite_, "w");
  FILE* err = ::fdopen(errWrite_, "w");
  if (out == nullptr || err == nullptr) return;  // only on memory exhaustion; the handles stay as they were
  std::setvbuf(out, nullptr, _IONBF, 0);
  std::setvbuf(err, nullptr, _IONBF, 0);
  // Only the global FILE pointers change; descriptors 1 and 2 are left untouched.
  stdout = out;
  stderr = err;
  // Live for the rest of the process, like the streams that use them.
  auto* outBuf = new __gnu_cxx::stdio_sync_filebuf<char>(out);
  auto* errBuf = new __gnu_cxx::stdio_sync_filebuf<char>(err);
  std::cout.rdbuf(outBuf);
  std::cerr.rdbuf(errBuf);
  // std::clog shares std::cerr's buffer, so both write to the same pipe.
  std::clog.rdbuf(errBuf);
}

}  // namespace calvane::transport
