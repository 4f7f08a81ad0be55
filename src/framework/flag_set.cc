/*
 * Keeps flag bindings by name and parses an argument list against them. Each flag's value text is
 * passed to its setter, and arguments that are not flags are collected in order.
 */
#include "src/framework/flag_set.h"

#include <fmt/format.h>

#include <optional>

namespace calvane::framework {

void FlagSet::Var(std::string name, std::string usage, std::string defaultValue, Setter set) {
  // The key is copied first because name is moved into the Flag in the same call.
  std::string key = name;
  flags_.insert_or_assign(std::move(key),
                          Flag{std::move(name), std::move(usage), std::move(defaultValue), std::move(set)});
}

const FlagSet::Flag* FlagSet::Lookup(std::string_view name) const {
  // flags_ uses a transparent comparator, so a string_view is looked up without building a string.
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

Result<> FlagSet::Parse(std::span<const std::string> arguments) {
  // Set before parsing starts, so Parsed() is true even when parsing fails.
  parsed_ = true;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view arg = arguments[i];
    if (arg == "--") {
      args_.insert(args_.end(), arguments.begin() + i + 1, arguments.end());
      break;
    }
    // A lone "-" or any argument that does not start with '-' is positional.
    if (arg.size() < 2 || arg[0] != '-') {
      args_.emplace_back(arg);
      continue;
    }
    // Strips one or two dashes, so "--a=1" and "-a=1" both give name "a" and value "1".
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (std::size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Flag* flag = Lookup(name);
    // A following argument that is not a flag is taken as the value.
    bool nextIsValue = i + 1 < arguments.size() && !arguments[i + 1].starts_with("-");
    if (flag == nullptr) {
      if (!skipUnknown_) return std::unexpected(Error::New(fmt::format("unknown flag: {}", arg)));
      // With no inline value, a following argument that does not start with a dash is taken as the
      // unknown flag's value: "--x 5" skips both.
      if (!value && nextIsValue) ++i;
      continue;
    }
    if (!value) {
      // A bound flag without "=" always takes the next argument, even one that starts with a dash.
      if (i + 1 >= arguments.size()) {
        return std::unexpected(Error::New(fmt::format("flag needs an argument: {}", arg)));
      }
      value = arguments[++i];
    }
    if (Result<> set = flag->set(*value); !set) {
      return std::unexpected(Error::New(
          fmt::format("invalid argument \"{}\" for \"--{}\" flag: {}", *value, flag->name, set.error().Text())));
    }
  }
  return Ok();
}

}  // namespace calvane::framework
