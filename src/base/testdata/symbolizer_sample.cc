// A small program for the symbolizer's tests, built with older-style (version
// 4) line tables; the tests read it, they never run it.
#include <cstdio>

namespace sample {

[[gnu::noinline]] int twice(int x) {
  asm volatile("");
  return 2 * x;
}

[[gnu::noinline]] int addOne(int x) {
  asm volatile("");
  return twice(x) + 1;
}

}  // namespace sample

int main(int argc, char**) {
  std::printf("%d\n", sample::addOne(argc));
  return 0;
}
