// Fixture for tests that publish debug data: publishing on, the process-wide store empty at the
// start of each test, and afterwards the store emptied again and `DebugData::enabled` and
// `DebugData::channel` as they were. Keys carry over between tests otherwise, since every test of a
// program shares the one store that `debug_data()` returns. Each test also starts with an empty
// log capture (it is a LogCaptureTest).
//
// clang-format off
//   using TrackerTest = blocksupport::testkit::DebugDataTest;
//   TEST_F(TrackerTest, PublishesTheCount) {
//     debug_data().set("tracker.count", 3);
//     EXPECT_EQ(debug_data().get_keys(), std::vector<std::string>{"tracker.count"});
//     EXPECT_EQ(debug_data().get<int>("tracker.count"), 3);
//   }
// clang-format on
//
// The work is done in the constructor and the destructor, which GoogleTest runs around SetUp and
// TearDown of every test: a derived fixture's SetUp and TearDown need not call these. A live view
// that a test starts is the test's to stop.
#ifndef BLOCKSUPPORT_TESTKIT_DEBUG_DATA_TEST_H
#define BLOCKSUPPORT_TESTKIT_DEBUG_DATA_TEST_H

#include "blocksupport/testkit/log_capture.h"

namespace blocksupport::testkit {

// Erases every key of the process-wide store.
void clear_debug_data();

class DebugDataTest : public LogCaptureTest {
 protected:
  DebugDataTest();
  ~DebugDataTest() override;

 private:
  bool enabled_before_;
  int channel_before_;
};

}  // namespace blocksupport::testkit

#endif  // BLOCKSUPPORT_TESTKIT_DEBUG_DATA_TEST_H
