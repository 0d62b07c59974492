// Says whether starting the live view installs one: "live view: on" or "live view: off". Built
// against the core library alone, the live view comes only from a preloaded component; built with
// PROBE_CALLS_INSTALL, it links the component and says so with `LiveView::install()`.
#include <cstdio>

#include "debug_data.h"
#include "quenvar.h"
#ifdef PROBE_CALLS_INSTALL
#include "live_view.h"
#endif

int main() {
#ifdef PROBE_CALLS_INSTALL
  if (!LiveView::install()) std::printf("install refused\n");
#endif
  DebugData::enabled = true;
  set_debug_data_ws(true);
  Quenvar::Block block("probe");
  Quenvar::BlockConfiguration config;
  const RegisteredBlock handle = debug_data().register_block(block, config, config);
  set_debug_data_ws(false);
  std::printf("live view: %s\n", handle.name() ? "on" : "off");
  return 0;
}
