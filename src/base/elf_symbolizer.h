// Names code addresses of an ELF file from the file itself: function names
// from its symbol table, source file and line from its DWARF line tables.
//
// Built for a long-running process that names frames rarely (when an error
// is reported) but must not hold the debug info in memory meanwhile: opening
// reads the symbol table and the line tables once to build a compact index
// (24 bytes per function and per line-table sequence); a lookup reads
// the one line-table unit it needs back from the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/base/error.h"

namespace calvane {

class ElfSymbolizer {
 public:
  // What the file says about one address. Empty texts when unknown.
  struct Location {
    std::string function;  // as the symbol table has it (mangled)
    std::string file;      // as the line table records it, directory joined
    int line = 0;
  };

  // Opens an ELF file and indexes it. A file without a symbol table or line
  // tables opens fine and answers less.
  static Result<std::unique_ptr<ElfSymbolizer>> Open(const std::string& path);

  ~ElfSymbolizer();
  ElfSymbolizer(const ElfSymbolizer&) = delete;
  ElfSymbolizer& operator=(const ElfSymbolizer&) = delete;

  // Looks up an address as the file counts them (for a position-independent
  // program: the run-time address minus the load address). Safe for
  // concurrent use. Nothing when the address is in no known function and no
  // line-table sequence.
  std::optional<Location> Lookup(std::uint64_t address) const;

 private:
  struct Function {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint32_t name = 0;  // offset into the string table
  };
  struct Sequence {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::uint64_t unit = 0;  // offset of its unit in the line-table section
  };
  struct Section {
    std::uint64_t offset = 0;  // in the file
    std::uint64_t size = 0;
  };

  ElfSymbolizer() = default;
  Result<> index();
  Result<> indexFunctions(const Section& symtab, std::uint64_t entrySize);
  Result<> indexSequences();
  std::string readString(const Section& table, std::uint64_t offset) const;
  std::optional<std::pair<std::string, int>> lineOf(const Sequence& sequence, std::uint64_t address) const;

  int fd_ = -1;
  Section strtab_;
  Section debugLine_;
  Section debugLineStr_;
  Section debugStr_;
  std::vector<Function> functions_;  // sorted by start
  std::vector<Sequence> sequences_;  // sorted by low
};

}  // namespace calvane
