/*
 * Ends the process after flushing, since _exit would otherwise discard any output still buffered
 * in stdio or iostreams.
 */
#include "src/base/exit_now.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace calvane {

void ExitNow(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace calvane
