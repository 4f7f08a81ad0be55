// Capture of what the program prints after the handshake: two pipes, the
// process's output handles pointed at them, and one reader thread per pipe
// that passes the pipe's contents to the stdio stream.
//
// Only the handles are replaced (C stdio's `stdout` and `stderr`, and
// std::cout, std::cerr and std::clog). Descriptors 1 and 2 stay as they are,
// so writers bound to them before the handshake (the loggers, which hold
// duplicates of descriptor 2, and crash reports, which write to descriptor 2)
// keep reaching what the host gave the process.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "plugin/grpc_stdio.pb.h"
#include "src/base/error.h"
#include "src/transport/transport_log.h"

namespace calvane::transport {

// Takes one chunk; false when nothing will ever take one again.
using StdioSink = std::function<bool(plugin::StdioData::Channel, std::string_view)>;

// Chunk sizes of the copy loop.
inline constexpr std::size_t kStdioBufferSize = 4096;
inline constexpr std::size_t kStdioChunkSize = 1024;

// Reads `fd` through a 4096-byte buffer and hands it on in chunks of at most
// 1024 bytes, each only after the previous one was taken, until end of file
// (debug "stdio EOF, exiting copy loop"), a read error (warn "error copying
// stdio data, stopping copy" with "err") or a sink that says no.
void CopyStdio(int fd, plugin::StdioData::Channel channel, const StdioSink& sink, TransportLogger& log);

// The pipes and their readers. Once readers are started the object must live
// until the process ends: they run on detached threads.
class OutputCapture {
 public:
  // Makes the two pipes. Fails with the system's message.
  static Result<std::unique_ptr<OutputCapture>> New();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Starts one reader per pipe. `sink` and `log` must outlive the process's
  // threads, like this object.
  void StartReaders(StdioSink sink, TransportLogger& log);

  // Points the process's output handles at the pipes. Text already buffered
  // in them is flushed to where it was going first. Writes through the new
  // handles are unbuffered, so nothing waits in memory at exit, and a writer
  // stalls once its pipe is full and nobody reads.
  void RedirectHandles();

 private:
  OutputCapture(int outRead, int outWrite, int errRead, int errWrite)
      : outRead_(outRead), outWrite_(outWrite), errRead_(errRead), errWrite_(errWrite) {}

  int outRead_, outWrite_, errRead_, errWrite_;
  StdioSink sink_;
  bool started_ = false;
};

}  // namespace calvane::transport
