// Cheap capture of the calling thread's stack and lazy naming of its frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace calvane {

// The most frames an error records.
inline constexpr std::size_t kMaxStackFrames = 32;

// Program counters of one recorded stack, innermost first. Plain data: copying
// it copies at most 32 words.
struct StackPcs {
  std::uintptr_t pcs[kMaxStackFrames];
  std::uint8_t size = 0;

  std::span<const std::uintptr_t> View() const { return {pcs, size}; }
};

// Records return addresses by walking frame pointers, dropping the innermost
// `skip` frames above the caller of CaptureStack (0 keeps the caller itself).
// Costs well under a microsecond; the walk stops at the first frame record
// that leaves this thread's stack, so frames of code built without frame
// pointers end the trace instead of crashing it. Safe on any thread.
[[gnu::noinline]] StackPcs CaptureStack(int skip = 0, std::size_t max = kMaxStackFrames);

// Where one frame's code comes from. Unresolved frames give "unknown",
// "unknown" and 0.
struct FrameLocation {
  std::string function;  // demangled, fully qualified
  std::string file;      // as the build recorded it: repository-relative
  int line = 0;
};

// Names one recorded frame: function from the program's symbol table, file
// and line from its line tables (read back from the program file for each
// new frame and then remembered), exported names for frames in shared
// libraries. The first call indexes the program file (some milliseconds);
// WarmSymbolizer() does that off the request path. Safe for concurrent use.
FrameLocation GetFrameLocationInfo(std::uintptr_t pc);

// Indexes the program file on a background thread so that no request pays
// for it.
void WarmSymbolizer();

// A readable dump of the calling thread's whole stack, one frame a line
// ("function\n\tfile:line"), innermost first.
std::string CurrentStackDump();

}  // namespace calvane
