// Ending the process without running destructors.
#pragma once

namespace calvane {

// Flushes the C and C++ standard streams, then ends the process with
// `status` at once: no static destructors and no atexit handlers run, so
// threads that may still be inside a call (the gRPC server's, the loggers')
// never meet objects already destroyed under them.
[[noreturn]] void ExitNow(int status);

}  // namespace calvane
