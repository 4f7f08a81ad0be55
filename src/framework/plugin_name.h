// The rules for plug-in names.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace calvane::framework {

// Checks a plug-in name: "<DNS-1123 subdomain>/<non-empty name>", not already
// among `existing` (compared exactly). The error names the first rule broken
// and records the stack of the check.
Result<> ValidatePluginName(std::string_view name, std::span<const std::string> existing);

}  // namespace calvane::framework
