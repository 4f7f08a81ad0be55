/*
 * Gives a readable name for a handler's dynamic type, used in getImpl's wrong-kind errors.
 */
#include "src/framework/get_impl.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace calvane::framework {

std::string HandlerTypeName(const Handler* handler) {
  if (handler == nullptr) return "<nil>";
  const char* mangled = typeid(*handler).name();
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails; freeing the null it then returns does
  // nothing.
  std::string out = status == 0 && name != nullptr ? name : mangled;
  std::free(name);
  return out;
}

}  // namespace calvane::framework
