/*
 * Opens a 64-bit little-endian ELF file and builds two sorted indexes up front: function symbols
 * from the symbol table (or the dynamic one), and the address ranges of line-table sequences, each
 * with the offset of its unit in .debug_line. Lookup binary-searches both indexes. For the line,
 * it rereads just that one unit with pread, reruns its line program to find the covering row, and
 * names the file from the unit's tables. Section and symbol names are read from the file on
 * demand, so the descriptor stays open for the object's whole life.
 */
#include "src/base/elf_symbolizer.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "src/base/sys_error.h"

namespace calvane {
namespace {

// DWARF constants this reader needs (DWARF 2 to 5).
constexpr std::uint8_t kLnsCopy = 1, kLnsAdvancePc = 2, kLnsAdvanceLine = 3, kLnsSetFile = 4, kLnsConstAddPc = 8,
                       kLnsFixedAdvancePc = 9;
constexpr std::uint8_t kLneEndSequence = 1, kLneSetAddress = 2;
constexpr std::uint64_t kLnctPath = 1, kLnctDirectoryIndex = 2;
// These are the attribute forms the version 5 directory and file tables may use; any other form
// stops table reading because its size is unknown.
constexpr std::uint64_t kFormBlock = 0x09, kFormData1 = 0x0b, kFormData2 = 0x05, kFormData4 = 0x06, kFormData8 = 0x07,
                        kFormData16 = 0x1e, kFormString = 0x08, kFormStrp = 0x0e, kFormLineStrp = 0x1f,
                        kFormUdata = 0x0f, kFormSdata = 0x0d;

// Formats errno at the time of the call, so it must come straight after the failing system call.
Error sysError(std::string_view what, const std::string& path) {
  return Error::New(fmt::format("{} {}: {}", what, path, ErrnoText(errno)));
}

// Loops over short reads and retries on EINTR; an error or end of file before `size` bytes gives
// false.
bool readAt(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A read-only view of part of a file for one indexing pass. Mapped rather
// than read so that its pages leave the process once the pass is over.
class MappedRange {
 public:
  // mmap needs a page-aligned offset, so the mapping starts at the page holding `offset` and the
  // view skips ahead. With 4096-byte pages, offset 5000 maps from 4096 and the data starts 904
  // bytes in. A zero size or a failed mapping leaves data_ null, so ok() is false.
  MappedRange(int fd, std::uint64_t offset, std::uint64_t size) {
    if (size == 0) return;
    std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t start = offset - offset % page;
    length_ = size + (offset - start);
    void* p = ::mmap(nullptr, length_, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
    if (p == MAP_FAILED) {
      length_ = 0;
      return;
    }
    base_ = p;
    data_ = static_cast<const std::uint8_t*>(p) + (offset - start);
    size_ = size;
  }
  ~MappedRange() {
    if (base_ != nullptr) ::munmap(base_, length_);
  }
  MappedRange(const MappedRange&) = delete;
  MappedRange& operator=(const MappedRange&) = delete;

  bool ok() const { return data_ != nullptr; }
  const std::uint8_t* data() const { return data_; }
  std::uint64_t size() const { return size_; }

 private:
  void* base_ = nullptr;
  std::size_t length_ = 0;
  const std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

// Bounds-checked little-endian reading of DWARF data. Reading past the end
// marks the reader bad and yields zeros, so callers check once at the end.
class Reader {
 public:
  Reader(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

  bool bad() const { return bad_; }
  bool atEnd() const { return p_ >= end_; }
  const std::uint8_t* position() const { return p_; }
  std::uint64_t left() const { return static_cast<std::uint64_t>(end_ - p_); }

  std::uint64_t fixed(std::size_t bytes) {
    if (!need(bytes)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
    p_ += bytes;
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(fixed(1)); }
  // Takes seven bits per byte, low group first, until a byte without its high bit: E5 8E 26 gives
  // 624485. Bits beyond 64 are dropped rather than failing.
  std::uint64_t uleb() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (!need(1)) return 0;
      std::uint8_t b = *p_++;
      if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  // Reads like uleb, then sign-extends from bit 6 of the last byte when the value is narrower than
  // 64 bits: the single byte 7F gives -1.
  std::int64_t sleb() {
    std::int64_t v = 0;
    int shift = 0;
    std::uint8_t b = 0;
    do {
      if (!need(1)) return 0;
      b = *p_++;
      if (shift < 64) v |= static_cast<std::int64_t>(static_cast<std::uint64_t>(b & 0x7f) << shift);
      shift += 7;
    } while ((b & 0x80) != 0);
    if (shift < 64 && (b & 0x40) != 0) v |= -(static_cast<std::int64_t>(1) << shift);
    return v;
  }
  // The view points into the reader's buffer and is valid only as long as that buffer; a string
  // without a terminating NUL marks the reader bad.
  std::string_view cstr() {
    const void* nul = std::memchr(p_, 0, left());
    if (nul == nullptr) {
      bad_ = true;
      p_ = end_;
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(p_), static_cast<const std::uint8_t*>(nul) - p_);
    p_ += s.size() + 1;
    return s;
  }
  void skip(std::uint64_t bytes) {
    if (need(bytes)) p_ += bytes;
  }

 private:
  // Once bad, the reader stays bad; jumping to the end also makes atEnd() true, so reading loops
  // stop.
  bool need(std::uint64_t bytes) {
    if (!bad_ && bytes <= left()) return true;
    bad_ = true;
    p_ = end_;
    return false;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool bad_ = false;
};

// The fixed part of a line-table unit's header: enough to run its program.
struct LineHeader {
  unsigned version = 0;
  bool dwarf64 = false;
  unsigned addressSize = 8;
  unsigned minInstructionLength = 1;
  int lineBase = 0;
  unsigned lineRange = 1;
  unsigned opcodeBase = 1;
  const std::uint8_t* opcodeLengths = nullptr;  // opcodeBase - 1 of them
  const std::uint8_t* tables = nullptr;         // directory and file tables
  const std::uint8_t* program = nullptr;
  const std::uint8_t* end = nullptr;
};

// Reads one unit's header. `r` is positioned at the unit's start and is left
// at the start of the next unit.
bool readLineHeader(Reader& r, LineHeader& h) {
  // An initial length of 0xffffffff announces the 64-bit format with an 8-byte length; 0xfffffff0
  // to 0xfffffffe are reserved and rejected.
  std::uint64_t length = r.fixed(4);
  if (length == 0xffffffff) {
    h.dwarf64 = true;
    length = r.fixed(8);
  } else if (length >= 0xfffffff0) {
    return false;
  }
  if (r.bad() || length > r.left()) return false;
  h.end = r.position() + length;
  // The header is parsed within the unit's bounds, while `r` moves past the whole unit at once, so
  // the caller reaches the next unit whatever the header holds.
  Reader unit(r.position(), h.end);
  r.skip(length);
  h.version = static_cast<unsigned>(unit.fixed(2));
  if (h.version < 2 || h.version > 5) return false;
  // Version 5 puts the address and segment selector sizes before the header length.
  if (h.version >= 5) {
    h.addressSize = unit.u8();
    unit.u8();  // segment selector size
  }
  std::uint64_t headerLength = unit.fixed(h.dwarf64 ? 8 : 4);
  if (unit.bad() || headerLength > unit.left()) return false;
  // header_length counts from the end of its own field, so the program starts that many bytes
  // after it.
  h.program = unit.position() + headerLength;
  h.minInstructionLength = unit.u8();
  if (h.version >= 4) unit.u8();  // maximum operations per instruction: 1 on every target we run on
  unit.u8();                      // default is_stmt
  h.lineBase = static_cast<std::int8_t>(unit.u8());
  h.lineRange = unit.u8();
  h.opcodeBase = unit.u8();
  // Standard opcode n has its operand count at index n - 1; a base of 0 would make the count
  // skipped below underflow.
  h.opcodeLengths = unit.position();
  if (h.opcodeBase == 0) return false;
  unit.skip(h.opcodeBase - 1);
  h.tables = unit.position();
  // lineRange is a divisor in every special opcode, and the tables must end where the program
  // begins.
  return !unit.bad() && h.lineRange != 0 && h.tables <= h.program && h.addressSize <= 8;
}

// These are the registers' starting values, restored after each end of sequence.
struct Row {
  std::uint64_t address = 0;
  std::uint64_t file = 1;
  std::int64_t line = 1;
};

// Runs a unit's line program. `onRow(row)` sees each row of the matrix;
// `onEnd(lastAddress)` each end of a sequence. Either returns true to stop.
template <typename OnRow, typename OnEnd>
bool runLineProgram(const LineHeader& h, OnRow onRow, OnEnd onEnd) {
  Reader r(h.program, h.end);
  Row row;
  // const_add_pc advances the address as special opcode 255 would, without adding a row.
  const unsigned adjustedMax = 255 - h.opcodeBase;
  while (!r.atEnd() && !r.bad()) {
    std::uint8_t op = r.u8();
    // A special opcode moves the address and line at once and adds a row. With base 13, lineBase
    // -5 and lineRange 14, opcode 75 gives adjusted 62, so address += 4 * minInstructionLength and
    // line += -5 + 6.
    if (op >= h.opcodeBase) {
      unsigned adjusted = op - h.opcodeBase;
      row.address += static_cast<std::uint64_t>(adjusted / h.lineRange) * h.minInstructionLength;
      row.line += h.lineBase + static_cast<int>(adjusted % h.lineRange);
      if (onRow(row)) return true;
      continue;
    }
    switch (op) {
      case 0: {  // extended
        // The length covers the sub-opcode and its operands; a length of zero, or more than is
        // left, ends the program.
        std::uint64_t length = r.uleb();
        if (length == 0 || length > r.left()) return false;
        const std::uint8_t* next = r.position() + length;
        std::uint8_t sub = r.u8();
        if (sub == kLneEndSequence) {
          if (onEnd(row.address)) return true;
          row = Row{};
        } else if (sub == kLneSetAddress && length - 1 <= 8) {
          row.address = r.fixed(static_cast<std::size_t>(length - 1));
        }
        // Skips to the end of the instruction whatever the sub-opcode read, so unknown extended
        // opcodes are stepped over.
        r.skip(static_cast<std::uint64_t>(next - r.position()));
        break;
      }
      case kLnsCopy:
        if (onRow(row)) return true;
        break;
      case kLnsAdvancePc:
        row.address += r.uleb() * h.minInstructionLength;
        break;
      case kLnsAdvanceLine:
        row.line += r.sleb();
        break;
      case kLnsSetFile:
        row.file = r.uleb();
        break;
      case kLnsConstAddPc:
        row.address += static_cast<std::uint64_t>(adjustedMax / h.lineRange) * h.minInstructionLength;
        break;
      case kLnsFixedAdvancePc:
        // The operand is a plain 2-byte delta, not scaled by the minimum instruction length.
        row.address += r.fixed(2);
        break;
      default:  // column, flags, ISA and opcodes of later versions: skip their operands
        // Here 1 <= op < opcodeBase, so the header's length table says how many ULEB operands to
        // drop.
        for (unsigned i = 0; i < h.opcodeLengths[op - 1]; ++i) r.uleb();
        break;
    }
  }
  // Reached when the program runs out or goes bad without a callback asking to stop.
  return false;
}

// A directory or file entry of a version 5 table, as far as naming needs.
struct TableEntry {
  std::string path;
  std::uint64_t directory = 0;
};

}  // namespace

// If indexing fails, the half-built object is destroyed on return and its destructor closes the
// descriptor.
Result<std::unique_ptr<ElfSymbolizer>> ElfSymbolizer::Open(const std::string& path) {
  std::unique_ptr<ElfSymbolizer> s(new ElfSymbolizer);
  s->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s->fd_ < 0) return std::unexpected(sysError("cannot open", path));
  if (Result<> indexed = s->index(); !indexed) {
    return std::unexpected(Error::Wrap(indexed.error(), fmt::format("cannot index {}", path)));
  }
  return s;
}

// After a failed open, fd_ holds -1 and is not closed.
ElfSymbolizer::~ElfSymbolizer() {
  if (fd_ >= 0) ::close(fd_);
}

Result<> ElfSymbolizer::index() {
  Elf64_Ehdr eh;
  // Magic, class, byte order and section header size are checked before any other header field is
  // trusted.
  if (!readAt(fd_, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
    return std::unexpected(Error::New("not an ELF file"));
  }
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_shentsize != sizeof(Elf64_Shdr)) {
    return std::unexpected(Error::New("not a 64-bit little-endian ELF file"));
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(Error::New(fmt::format("cannot stat: {}", ErrnoText(errno))));
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!sections.empty() && !readAt(fd_, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
    return std::unexpected(Error::New("cannot read the section headers"));
  }
  // A file with no section headers gives an empty list and fails here.
  if (eh.e_shstrndx >= sections.size()) return std::unexpected(Error::New("no section name table"));
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  Section nameTable{names.sh_offset, names.sh_size};

  const Elf64_Shdr* symtab = nullptr;
  const Elf64_Shdr* dynsym = nullptr;
  // A section said to reach past the end of the file (a truncated file) is
  // left out: mapping it would fault on the first read.
  auto inFile = [fileSize](const Elf64_Shdr& sh) {
    // Written as a subtraction after checking the offset, so a huge offset plus size cannot wrap
    // around and pass.
    return sh.sh_type == SHT_NOBITS || (sh.sh_offset <= fileSize && sh.sh_size <= fileSize - sh.sh_offset);
  };
  for (Elf64_Shdr& sh : sections) {
    // Marking it SHT_NULL makes every later check skip it, including the choice of symbol table
    // and of its string table.
    if (!inFile(sh)) sh.sh_type = SHT_NULL;
  }
  for (const Elf64_Shdr& sh : sections) {
    // Compressed debug sections are not read; the program is built without.
    bool usable = sh.sh_type != SHT_NULL && sh.sh_type != SHT_NOBITS && (sh.sh_flags & SHF_COMPRESSED) == 0;
    if (sh.sh_type == SHT_SYMTAB) symtab = &sh;
    if (sh.sh_type == SHT_DYNSYM) dynsym = &sh;
    if (!usable) continue;
    std::string name = readString(nameTable, sh.sh_name);
    Section section{sh.sh_offset, sh.sh_size};
    // If a name repeats, the last such section wins.
    if (name == ".debug_line") debugLine_ = section;
    if (name == ".debug_line_str") debugLineStr_ = section;
    if (name == ".debug_str") debugStr_ = section;
  }
  // A stripped program still names its exported functions.
  if (symtab == nullptr) symtab = dynsym;
  // sh_link names the symbol table's string table; that table must exist and must have survived
  // the size check.
  if (symtab != nullptr && symtab->sh_link < sections.size() && sections[symtab->sh_link].sh_type != SHT_NULL) {
    strtab_ = {sections[symtab->sh_link].sh_offset, sections[symtab->sh_link].sh_size};
    if (Result<> r = indexFunctions({symtab->sh_offset, symtab->sh_size}, symtab->sh_entsize); !r) return r;
  }
  return indexSequences();
}

Result<> ElfSymbolizer::indexFunctions(const Section& symtab, std::uint64_t entrySize) {
  if (entrySize != sizeof(Elf64_Sym)) return std::unexpected(Error::New("unexpected symbol size"));
  MappedRange map(fd_, symtab.offset, symtab.size);
  if (!map.ok()) return std::unexpected(Error::New("cannot map the symbol table"));
  // A trailing partial entry is ignored.
  std::size_t count = map.size() / sizeof(Elf64_Sym);
  for (std::size_t i = 0; i < count; ++i) {
    Elf64_Sym sym;
    // Copied out rather than cast, since the view starts at the section's file offset, which need
    // not suit Elf64_Sym's alignment.
    std::memcpy(&sym, map.data() + i * sizeof(Elf64_Sym), sizeof sym);
    unsigned type = ELF64_ST_TYPE(sym.st_info);
    // Keeps only defined functions and indirect functions with a nonzero address.
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0) continue;
    if (sym.st_name > UINT32_MAX) continue;
    functions_.push_back({sym.st_value, sym.st_size, static_cast<std::uint32_t>(sym.st_name)});
  }
  // Aliases share a start; keep the one that comes first in the table.
  std::stable_sort(functions_.begin(), functions_.end(),
                   [](const Function& a, const Function& b) { return a.start < b.start; });
  functions_.erase(std::unique(functions_.begin(), functions_.end(),
                               [](const Function& a, const Function& b) { return a.start == b.start; }),
                   functions_.end());
  functions_.shrink_to_fit();
  return {};
}

Result<> ElfSymbolizer::indexSequences() {
  if (debugLine_.size == 0) return {};
  MappedRange map(fd_, debugLine_.offset, debugLine_.size);
  if (!map.ok()) return std::unexpected(Error::New("cannot map the line tables"));
  Reader units(map.data(), map.data() + map.size());
  while (!units.atEnd()) {
    // Kept relative to the section so lineOf can reread this unit later.
    std::uint64_t unitOffset = static_cast<std::uint64_t>(units.position() - map.data());
    LineHeader h;
    if (!readLineHeader(units, h)) break;  // the rest cannot be found without this unit's length
    std::uint64_t low = 0;
    bool open = false;
    // A sequence spans from its first row's address to its end address: rows from 0x1000 ending at
    // 0x1040 record {0x1000, 0x1040, unitOffset}. The callbacks never stop the run.
    runLineProgram(
        h,
        [&](const Row& row) {
          if (!open) low = row.address;
          open = true;
          return false;
        },
        [&](std::uint64_t end) {
          // Code the linker dropped keeps its rows at address 0.
          if (open && low != 0 && end > low) sequences_.push_back({low, end, unitOffset});
          open = false;
          return false;
        });
  }
  // Sorted by start for the upper_bound in Lookup.
  std::sort(sequences_.begin(), sequences_.end(), [](const Sequence& a, const Sequence& b) { return a.low < b.low; });
  sequences_.shrink_to_fit();
  return {};
}

// Reads 256 bytes at a time until a NUL, the table's end or a read failure, and gives up once at
// least 64 KiB are collected; an offset past the table gives an empty string.
std::string ElfSymbolizer::readString(const Section& table, std::uint64_t offset) const {
  constexpr std::size_t kChunk = 256;
  constexpr std::size_t kLongest = 64 * 1024;
  std::string out;
  char buffer[kChunk];
  while (offset < table.size && out.size() < kLongest) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, table.size - offset));
    if (!readAt(fd_, table.offset + offset, buffer, want)) break;
    const void* nul = std::memchr(buffer, 0, want);
    if (nul != nullptr) {
      out.append(buffer, static_cast<const char*>(nul) - buffer);
      return out;
    }
    out.append(buffer, want);
    offset += want;
  }
  return out;
}

std::optional<std::pair<std::string, int>> ElfSymbolizer::lineOf(const Sequence& sequence,
                                                                 std::uint64_t address) const {
  // Read the unit's length, then the unit.
  std::uint8_t head[12];
  // The unit offset came from indexing, so it lies inside the section; at most 12 bytes are read,
  // fewer near the section's end.
  std::uint64_t avail = debugLine_.size - sequence.unit;
  if (avail < 4 || !readAt(fd_, debugLine_.offset + sequence.unit, head, std::min<std::uint64_t>(12, avail))) {
    return std::nullopt;
  }
  Reader lengthReader(head, head + std::min<std::uint64_t>(12, avail));
  std::uint64_t length = lengthReader.fixed(4);
  std::uint64_t prefix = 4;
  if (length == 0xffffffff) {
    length = lengthReader.fixed(8);
    prefix = 12;
  }
  // Compared against the remainder instead of adding, so a huge length cannot wrap.
  if (lengthReader.bad() || length > avail - prefix) return std::nullopt;
  // The length prefix is read again so readLineHeader can parse the unit from its start.
  std::vector<std::uint8_t> unit(static_cast<std::size_t>(prefix + length));
  if (!readAt(fd_, debugLine_.offset + sequence.unit, unit.data(), unit.size())) return std::nullopt;
  Reader r(unit.data(), unit.data() + unit.size());
  LineHeader h;
  if (!readLineHeader(r, h)) return std::nullopt;

  // Find the row that covers the address within this sequence.
  std::optional<Row> found;
  std::optional<Row> previous;
  runLineProgram(
      h,
      [&](const Row& row) {
        if (previous && previous->address <= address && address < row.address) {
          found = previous;
          return true;
        }
        previous = row;
        return false;
      },
      [&](std::uint64_t end) {
        if (previous && previous->address <= address && address < end) {
          found = previous;
          return true;
        }
        previous.reset();
        return false;
      });
  if (!found) return std::nullopt;

  // Name its file from the unit's directory and file tables.
  Reader t(h.tables, h.program);
  std::vector<TableEntry> directories;
  std::vector<TableEntry> files;
  if (h.version >= 5) {
    // A version 5 table is a list of (content type, form) pairs, then an entry count, then each
    // entry's fields in that order; string forms may point into .debug_line_str or .debug_str.
    auto readTable = [&](std::vector<TableEntry>& out) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> format(t.u8());
      for (auto& [type, form] : format) {
        type = t.uleb();
        form = t.uleb();
      }
      std::uint64_t count = t.uleb();
      for (std::uint64_t i = 0; i < count && !t.bad(); ++i) {
        TableEntry entry;
        for (const auto& [type, form] : format) {
          std::string text;
          std::uint64_t number = 0;
          switch (form) {
            case kFormString:
              text = std::string(t.cstr());
              break;
            case kFormLineStrp:
              text = readString(debugLineStr_, t.fixed(h.dwarf64 ? 8 : 4));
              break;
            case kFormStrp:
              text = readString(debugStr_, t.fixed(h.dwarf64 ? 8 : 4));
              break;
            case kFormUdata:
              number = t.uleb();
              break;
            case kFormSdata:
              t.sleb();
              break;
            case kFormData1:
              number = t.fixed(1);
              break;
            case kFormData2:
              number = t.fixed(2);
              break;
            case kFormData4:
              number = t.fixed(4);
              break;
            case kFormData8:
              number = t.fixed(8);
              break;
            case kFormData16:
              t.skip(16);
              break;
            case kFormBlock:
              t.skip(t.uleb());
              break;
            default:
              return false;  // a form this reader does not know: sizes unknown
          }
          // Only the path and the directory index are kept; other content is read and dropped.
          if (type == kLnctPath) entry.path = std::move(text);
          if (type == kLnctDirectoryIndex) entry.directory = number;
        }
        out.push_back(std::move(entry));
      }
      return !t.bad();
    };
    // With unreadable tables the line is still returned, with an empty file name.
    if (!readTable(directories) || !readTable(files)) return std::pair<std::string, int>{"", int(found->line)};
  } else {
    // Index 0 is the compilation directory, which this table does not hold.
    directories.push_back({});
    // Before version 5, the directory list ends at an empty string.
    for (std::string_view d = t.cstr(); !d.empty() && !t.bad(); d = t.cstr()) directories.push_back({std::string(d)});
    files.push_back({});  // files count from 1
    // Each file entry is a name, a directory index, a modification time and a length; an empty
    // name ends the list.
    for (std::string_view f = t.cstr(); !f.empty() && !t.bad(); f = t.cstr()) {
      TableEntry entry{std::string(f), t.uleb()};
      t.uleb();  // modification time
      t.uleb();  // length
      files.push_back(std::move(entry));
    }
  }
  std::string file;
  if (found->file < files.size()) {
    const TableEntry& entry = files[static_cast<std::size_t>(found->file)];
    file = entry.path;
    // A relative name gets its directory prefixed: directory "src/base" and file "base64.cc" give
    // "src/base/base64.cc". Before version 5, index 0 is empty, so such names stay relative.
    if (!file.empty() && file.front() != '/' && entry.directory < directories.size() &&
        !directories[static_cast<std::size_t>(entry.directory)].path.empty()) {
      file = directories[static_cast<std::size_t>(entry.directory)].path + "/" + file;
    }
  }
  // Lines outside 1 to INT32_MAX are reported as 0.
  int line = found->line > 0 && found->line <= INT32_MAX ? static_cast<int>(found->line) : 0;
  return std::pair<std::string, int>{std::move(file), line};
}

std::optional<ElfSymbolizer::Location> ElfSymbolizer::Lookup(std::uint64_t address) const {
  Location out;
  bool known = false;
  // upper_bound finds the first function starting after the address, so the one before it is the
  // last that starts at or before it.
  auto fn = std::upper_bound(functions_.begin(), functions_.end(), address,
                             [](std::uint64_t a, const Function& f) { return a < f.start; });
  if (fn != functions_.begin()) {
    const Function& f = *std::prev(fn);
    // A symbol without a size reaches to the next one.
    bool inside = f.size > 0 ? address < f.start + f.size : fn == functions_.end() || address < fn->start;
    // With start 0x1000 and size 0x20, address 0x1010 is inside and 0x1020 is not.
    if (inside) {
      out.function = readString(strtab_, f.name);
      // An empty name does not count as found.
      known = !out.function.empty();
    }
  }
  // Sequences of a linked program do not overlap: only the last one that
  // starts at or before the address can hold it.
  auto seq = std::upper_bound(sequences_.begin(), sequences_.end(), address,
                              [](std::uint64_t a, const Sequence& s) { return a < s.low; });
  if (seq != sequences_.begin() && address < std::prev(seq)->high) {
    // If the line cannot be read, a function name found above is still returned.
    if (auto line = lineOf(*std::prev(seq), address)) {
      out.file = std::move(line->first);
      out.line = line->second;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  return out;
}

}  // namespace calvane
