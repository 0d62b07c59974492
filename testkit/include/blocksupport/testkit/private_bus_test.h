// One private bus for a whole suite: a fixture that starts a PrivateBus before the suite's first
// test and stops it after its last, so that a suite of many tests starts one dbus-daemon. `Base`
// is the fixture to build on: LogCaptureTest (the default) or DebugDataTest.
//
// clang-format off
//   class NightModeTest : public blocksupport::testkit::PrivateBusTest<> {};
//   TEST_F(NightModeTest, ReadsTheFlagFromTheService) {
//     FakeFlagService service(bus().address());
//     service.set_flag("night_mode", true);
//     BusConnection client = bus().connect();
//     FeatureFlag night("night_mode");
//     night.set_bus(client.get());
//     EXPECT_TRUE(night.flag_enabled());
//     EXPECT_EQ(captured_logs(), std::vector<LogRecord>{});
//   }
// clang-format on
//
// A suite that defines its own SetUpTestSuite or TearDownTestSuite calls these too. When the
// daemon cannot be started, every test of the suite fails with the reason, at its first `bus()`.
#ifndef BLOCKSUPPORT_TESTKIT_PRIVATE_BUS_TEST_H
#define BLOCKSUPPORT_TESTKIT_PRIVATE_BUS_TEST_H

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "blocksupport/testkit/dbus_private_bus.h"
#include "blocksupport/testkit/log_capture.h"

namespace blocksupport::testkit {

template <typename Base = LogCaptureTest>
class PrivateBusTest : public Base {
 public:
  static void SetUpTestSuite() {
    Base::SetUpTestSuite();
    state() = {};
    try {
      state().bus = std::make_unique<PrivateBus>();
    } catch (const std::exception& e) {
      state().error = e.what();
    }
  }
  static void TearDownTestSuite() {
    state() = {};
    Base::TearDownTestSuite();
  }

 protected:
  // Returns the suite's bus. Throws std::runtime_error (a failure of the test) when it could not
  // be started.
  static PrivateBus& bus() {
    if (!state().bus) throw std::runtime_error("no private bus: " + state().error);
    return *state().bus;
  }

 private:
  struct State {
    std::unique_ptr<PrivateBus> bus;
    std::string error = "the suite has not started";
  };
  // Suites run one after another, so suites built on the same Base take turns with one slot.
  static State& state() {
    static State current;
    return current;
  }
};

}  // namespace blocksupport::testkit

using blocksupport::testkit::PrivateBusTest;

#endif  // BLOCKSUPPORT_TESTKIT_PRIVATE_BUS_TEST_H
