/*
 * Returns a Config that holds only its member defaults.
 */
#include "src/framework/config.h"

namespace calvane::framework {

Config GetDefaultConfig() { return Config{}; }

}  // namespace calvane::framework
