/*
 * Gives each test an empty, enabled debug-data store: the constructor saves the global switches
 * before it enables and clears, and the destructor clears again before restoring both switches.
 */
#include "blocksupport/testkit/debug_data_test.h"

#include <string>

#include "debug_data.h"

namespace blocksupport::testkit {

void clear_debug_data() {
  DebugDataInternal& store = debug_data();
  for (const std::string& key : store.get_keys()) store.erase(key);
}

DebugDataTest::DebugDataTest()
    : enabled_before_(DebugData::enabled), channel_before_(DebugData::channel) {
  DebugData::enabled = true;
  clear_debug_data();
}

DebugDataTest::~DebugDataTest() {
  clear_debug_data();
  DebugData::channel = channel_before_;
  DebugData::enabled = enabled_before_;
}

}  // namespace blocksupport::testkit
