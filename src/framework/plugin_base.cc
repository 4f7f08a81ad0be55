/*
 * Builds a PluginBase by running each option on it in order; only ServerLogger can set the
 * registry, so without it the base has none.
 */
#include "src/framework/plugin_base.h"

namespace calvane::framework {

PluginOption ServerLogger(FieldLogger& log) {
  return [&log](PluginBase& base, PluginKind kind) { base.mux_ = NewServerMux(kind, log); };
}

PluginBase NewPluginBase(PluginKind kind, std::initializer_list<PluginOption> options) {
  PluginBase base;
  for (const PluginOption& option : options) option(base, kind);
  return base;
}

}  // namespace calvane::framework
