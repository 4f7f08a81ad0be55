// Interrupt signals once serving is announced: counted, logged, and
// otherwise ignored.
#pragma once

#include "src/base/error.h"
#include "src/transport/transport_log.h"

namespace calvane::transport {

// From now on, each interrupt signal writes the trace record "plugin
// received interrupt signal, ignoring" with "count" (1, 2, ...) to `log`, on
// a thread of its own. Call at most once per process; `log` must live until
// the process ends. Fails with the system's message.
Result<> CatchInterrupts(TransportLogger& log);

}  // namespace calvane::transport
