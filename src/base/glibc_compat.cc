// The self-contained executable runs on C libraries from 2.34 on, but the
// static libstdc++ and libgcc of this toolchain were built against a newer
// one and call two functions it added. Defining them here binds those calls
// to these definitions instead of to versions an older C library lacks.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

using FindObjectFn = int (*)(void*, dl_find_object*);

// The C library's own lookup when it has one (2.35 and later); looked up
// once, before main, since the unwinder may ask from any thread.
std::atomic<FindObjectFn> libraryFindObject{nullptr};

__attribute__((constructor)) void resolveFindObject() {
  libraryFindObject.store(reinterpret_cast<FindObjectFn>(dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35")),
                          std::memory_order_release);
}

bool fillFromUrandom(void* out, std::size_t size) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace

// Hidden: they serve this executable's own calls only, and are not offered
// to the C library's objects in place of their own.
extern "C" {

// std::random_device's source. Like the C library's, it never fails: without
// any source of randomness the process cannot go on safely.
__attribute__((visibility("hidden"))) std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  for (;;) {
    ssize_t n = ::getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS && fillFromUrandom(&value, sizeof value)) return value;
    std::abort();
  }
}

// The unwinder's fast way to find the frame tables of an address; when it
// fails the unwinder walks the loaded objects itself (dl_iterate_phdr).
__attribute__((visibility("hidden"))) int _dl_find_object(void* address, dl_find_object* result) noexcept {
  FindObjectFn find = libraryFindObject.load(std::memory_order_acquire);
  return find != nullptr ? find(address, result) : -1;
}

}  // extern "C"
