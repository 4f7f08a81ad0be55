#include "src/base/elf_symbolizer.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace calvane {
namespace {

constexpr char kAddr2line[] = "/usr/bin/addr2line";
constexpr char kNm[] = "/usr/bin/nm";

std::string run(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

std::string stripDot(std::string path) {
  while (path.starts_with("./")) path.erase(0, 2);
  return path;
}

struct Probe {
  std::uint64_t address = 0;
  std::vector<std::string> functions;  // the symbols nm says start where it lies (aliases share a start)
};

// Addresses in the middle of up to `count` functions of the file, spread
// over its whole symbol table.
std::vector<Probe> probes(const std::string& file, std::size_t count) {
  std::vector<Probe> all;
  std::uint64_t lastStart = 0;
  std::istringstream lines(run(fmt::format("{} -n -S --defined-only {}", kNm, file)));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, size, type, name;
    if (!(fields >> address >> size >> type >> name) || (type != "T" && type != "t")) continue;
    std::uint64_t start = std::stoull(address, nullptr, 16);
    std::uint64_t length = std::stoull(size, nullptr, 16);
    if (!all.empty() && start == lastStart) {
      all.back().functions.push_back(name);
    } else if (length >= 2) {
      all.push_back({start + length / 2, {name}});
      lastStart = start;
    }
  }
  std::vector<Probe> picked;
  std::size_t step = std::max<std::size_t>(1, all.size() / count);
  for (std::size_t i = 0; i < all.size(); i += step) picked.push_back(all[i]);
  return picked;
}

// Compares file and line of every probe with what addr2line reads from the
// same file, and the function with the symbol that holds the address.
void expectAgreesWithAddr2line(const std::string& file, std::size_t count, std::size_t minCompared) {
  // binutils come with the compiler: their absence is a broken machine.
  ASSERT_EQ(::access(kAddr2line, X_OK), 0) << kAddr2line;
  ASSERT_EQ(::access(kNm, X_OK), 0) << kNm;
  Result<std::unique_ptr<ElfSymbolizer>> s = ElfSymbolizer::Open(file);
  ASSERT_TRUE(s) << s.error().Text();
  std::vector<Probe> picked = probes(file, count);
  ASSERT_GE(picked.size(), 3u);
  std::string command = fmt::format("{} -e {}", kAddr2line, file);
  for (const Probe& p : picked) command += fmt::format(" {:x}", p.address);
  std::istringstream answers(run(command));
  std::size_t compared = 0;
  for (const Probe& p : picked) {
    std::string expected;
    ASSERT_TRUE(std::getline(answers, expected)) << "addr2line gave fewer lines than addresses";
    if (std::size_t d = expected.find(" (discriminator"); d != std::string::npos) expected.resize(d);
    std::optional<ElfSymbolizer::Location> got = (*s)->Lookup(p.address);
    ASSERT_TRUE(got) << fmt::format("{:x} in {}", p.address, p.functions.front());
    EXPECT_NE(std::find(p.functions.begin(), p.functions.end(), got->function), p.functions.end()) << got->function;
    std::size_t colon = expected.rfind(':');
    std::string line = expected.substr(colon + 1);
    if (expected.starts_with("??") || line == "?" || line == "0") continue;  // addr2line has no line either
    // addr2line puts the compilation directory in front of paths that the
    // build recorded relative to the source tree; compare what was recorded.
    EXPECT_TRUE(!got->file.empty() && expected.substr(0, colon).ends_with(stripDot(got->file)))
        << got->file << " vs " << expected;
    EXPECT_EQ(std::to_string(got->line), line) << p.functions.front();
    ++compared;
  }
  // Code of libraries built without line tables has none to compare.
  EXPECT_GE(compared, minCompared);
}

std::string sampleProgram() {
  const char* dir = std::getenv("CALVANE_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/src/base/symbolizer_sample";
}

TEST(ElfSymbolizerTest, AgreesWithAddr2lineOnThisProgram) {
  expectAgreesWithAddr2line(std::filesystem::read_symlink("/proc/self/exe").string(), 300, 40);
}

TEST(ElfSymbolizerTest, ReadsVersion4LineTables) { expectAgreesWithAddr2line(sampleProgram(), 50, 3); }

TEST(ElfSymbolizerTest, StrippedProgramOpensAndNamesNothingItCannot) {
  ASSERT_EQ(::access("/usr/bin/strip", X_OK), 0) << "/usr/bin/strip";
  std::string stripped = ::testing::TempDir() + "symbolizer_sample_stripped";
  ASSERT_EQ(std::system(fmt::format("/usr/bin/strip -o {} {}", stripped, sampleProgram()).c_str()), 0);
  Result<std::unique_ptr<ElfSymbolizer>> s = ElfSymbolizer::Open(stripped);
  ASSERT_TRUE(s) << s.error().Text();
  for (const Probe& p : probes(sampleProgram(), 20)) {
    std::optional<ElfSymbolizer::Location> got = (*s)->Lookup(p.address);
    if (got) {
      EXPECT_EQ(got->line, 0) << p.functions.front();
    }
  }
  std::filesystem::remove(stripped);
}

TEST(ElfSymbolizerTest, SectionReachingPastTheEndOfTheFileIsLeftOut) {
  // A copy whose symbol table is said to start 16 bytes before the end of
  // the file and run 64 KiB on, as in a file cut short: reading it would
  // fault.
  std::string damaged = ::testing::TempDir() + "symbolizer_sample_damaged";
  std::filesystem::copy_file(sampleProgram(), damaged, std::filesystem::copy_options::overwrite_existing);
  std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
  Elf64_Ehdr eh;
  ASSERT_TRUE(f.read(reinterpret_cast<char*>(&eh), sizeof eh));
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  f.seekg(static_cast<std::streamoff>(eh.e_shoff));
  ASSERT_TRUE(f.read(reinterpret_cast<char*>(sections.data()),
                     static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr))));
  std::string names(sections[eh.e_shstrndx].sh_size, '\0');
  f.seekg(static_cast<std::streamoff>(sections[eh.e_shstrndx].sh_offset));
  ASSERT_TRUE(f.read(names.data(), static_cast<std::streamsize>(names.size())));
  std::size_t index = 0;
  while (index < sections.size() && std::string(names.c_str() + sections[index].sh_name) != ".symtab") ++index;
  ASSERT_LT(index, sections.size());
  sections[index].sh_offset = std::filesystem::file_size(damaged) - 16;
  sections[index].sh_size = 64 * 1024 / sizeof(Elf64_Sym) * sizeof(Elf64_Sym);
  f.seekp(static_cast<std::streamoff>(eh.e_shoff + index * sizeof(Elf64_Shdr)));
  f.write(reinterpret_cast<const char*>(&sections[index]), sizeof(Elf64_Shdr));
  f.close();

  Result<std::unique_ptr<ElfSymbolizer>> s = ElfSymbolizer::Open(damaged);
  ASSERT_TRUE(s) << s.error().Text();
  std::size_t named = 0;
  for (const Probe& p : probes(sampleProgram(), 20)) {
    // The sample's own functions still get their lines from the line tables.
    if (std::optional<ElfSymbolizer::Location> got = (*s)->Lookup(p.address); got && got->line > 0) ++named;
  }
  EXPECT_GE(named, 3u);
  std::filesystem::remove(damaged);
}

TEST(ElfSymbolizerTest, RefusesWhatIsNotAnElfFile) {
  std::string text = ::testing::TempDir() + "symbolizer_not_elf";
  std::ofstream(text) << "#!/bin/sh\necho hello\n";
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {{text, "not an ELF file"}, {"/nonexistent/program", "cannot open /nonexistent/program"}};
  for (const Case& c : cases) {
    Result<std::unique_ptr<ElfSymbolizer>> s = ElfSymbolizer::Open(c.path);
    ASSERT_FALSE(s) << c.path;
    EXPECT_NE(s.error().Text().find(c.message), std::string::npos) << s.error().Text();
  }
  std::filesystem::remove(text);
}

}  // namespace
}  // namespace calvane
