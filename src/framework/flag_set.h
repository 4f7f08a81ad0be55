// A small command-line flag set: "--name=value", "--name value" and the
// single-dash forms, with "--" ending the flags.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace calvane::framework {

// Filled and parsed on the start-up thread; not for concurrent use.
class FlagSet {
 public:
  // Applies a flag's value; its error is reported by Parse.
  using Setter = std::function<Result<>(std::string_view value)>;

  struct Flag {
    std::string name;
    std::string usage;
    std::string defaultValue;
    Setter set;
  };

  // Binds `name`; a later binding of the same name replaces the earlier one.
  void Var(std::string name, std::string usage, std::string defaultValue, Setter set);

  // Skip flags that are not bound (and a value that follows them as a
  // separate argument) instead of failing.
  void SkipUnknownFlags(bool skip) { skipUnknown_ = skip; }

  // Parses the arguments after the program name. Arguments that are not
  // flags are kept in Args().
  Result<> Parse(std::span<const std::string> arguments);

  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }
  // nullptr when not bound.
  const Flag* Lookup(std::string_view name) const;

 private:
  std::map<std::string, Flag, std::less<>> flags_;
  bool skipUnknown_ = false;
  bool parsed_ = false;
  std::vector<std::string> args_;
};

}  // namespace calvane::framework
