// Says whether starting the live view installs one: "live view: on" or "live view: off". Linked
// against the core library alone, so the live view comes only from a preloaded component.
#include <cstdio>

#include "debug_data.h"
#include "quenvar.h"

int main() {
  DebugData::enabled = true;
  set_debug_data_ws(true);
  Quenvar::Block block("probe");
  Quenvar::BlockConfiguration config;
  const RegisteredBlock handle = debug_data().register_block(block, config, config);
  set_debug_data_ws(false);
  std::printf("live view: %s\n", handle.name() ? "on" : "off");
  return 0;
}
