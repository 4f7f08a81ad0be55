// Where serving takes its connections from: the listening socket, or the
// streams of a multiplexed session.
#pragma once

#include "src/base/error.h"

namespace calvane::transport {

// What one try to accept gave.
struct Accepted {
  int fd = -1;             // a connection, when >= 0: non-blocking, close-on-exec, the caller's
  bool temporary = false;  // a failure that passes by itself: try again after a pause
};

// Asked by one accepting thread; Cut may come from any thread.
class ConnectionSource {
 public:
  virtual ~ConnectionSource() = default;

  // Readable whenever Accept may have something to give.
  virtual int ReadyFd() const = 0;

  // Called once, when serving starts to ask for connections.
  virtual void Begin() {}

  // A connection, nothing for now (fd -1), or, as an error, the reason no
  // connection will ever come again.
  virtual Result<Accepted> Accept() = 0;

  // Shuts down the connections the source keeps for itself, so that nothing
  // more leaves on them.
  virtual void Cut() {}

  // Called once after the last Accept, from another thread: ends and joins
  // whatever the source still runs.
  virtual void AcceptingEnded() {}
};

}  // namespace calvane::transport
