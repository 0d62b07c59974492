// The example block's suite, built on the test kit: publishing on and a clean store for each test,
// the host log captured through `logger`, a private dbus-daemon per suite and a fake feature-flag
// service per test.
#include "level_block.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "blocksupport/testkit/dbus_fake_flag_service.h"
#include "blocksupport/testkit/debug_data_test.h"
#include "blocksupport/testkit/private_bus_test.h"
#include "debug_data.h"

namespace {

using blocksupport::testkit::BusConnection;
using blocksupport::testkit::captured_logs;
using blocksupport::testkit::DebugDataTest;
using blocksupport::testkit::FakeFlagService;
using blocksupport::testkit::LogRecord;
using blocksupport::testkit::PrivateBusTest;

// Publishing on and the store empty for each test: a workstation has no switch files.
using LevelBlockTest = DebugDataTest;

TEST_F(LevelBlockTest, PublishesTheLevelAndClippedCountOfEachFrame) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    float level;
    int clipped;
    std::string status;
  };
  const Case cases[] = {
      {"constant", {0.5f, 0.5f, 0.5f, 0.5f}, 0.5f, 0, "level 0.500"},
      {"signs do not matter", {0.6f, -0.8f}, 0.7071068f, 0, "level 0.707"},
      {"beyond the clip level", {3.0f, -4.0f}, 3.5355339f, 2, "level 3.536, clipping"},
      {"empty frame", {}, 0.0f, 0, "level 0.000"},
  };
  LevelBlock block("mic", 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(block.process(c.samples), c.level);
    EXPECT_FLOAT_EQ(debug_data().get<float>("mic.level"), c.level);
    EXPECT_EQ(debug_data().get<int>("mic.clipped"), c.clipped);
    EXPECT_EQ(block.status(), c.status);
  }
  // Without a bus the flag reads as off: the block's only record is the flag client's own.
  EXPECT_EQ(captured_logs(), (std::vector<LogRecord>{{2, "Failed to get bus for FeatureFlag."}}));
}

// On the suite's private bus, with a fake service per test answering for the feature flag.
class LevelBlockOnBus : public PrivateBusTest<DebugDataTest> {
 protected:
  void SetUp() override {
    service_ = std::make_unique<FakeFlagService>(bus().address());
    client_ = bus().connect();
  }

  // Returns the warnings logged for one clipping frame of a block whose flag is `on`.
  std::vector<LogRecord> warnings_with_flag(bool on) {
    service_->set_flag(LevelBlock::kClipWarningFlag, on);
    LevelBlock block("mic", 1.0f);
    block.set_bus(client_.get());
    block.process({0.2f, 1.5f, -2.0f});
    EXPECT_EQ(block.status(), "level 1.448, clipping");
    return captured_logs();
  }

  std::unique_ptr<FakeFlagService> service_;
  BusConnection client_;
};

TEST_F(LevelBlockOnBus, WarnsOfClippingWhileTheFlagIsOn) {
  EXPECT_EQ(warnings_with_flag(true),
            (std::vector<LogRecord>{{2, "mic: 2 samples clipped in frame 1"}}));
}

TEST_F(LevelBlockOnBus, StaysQuietWhileTheFlagIsOff) {
  EXPECT_EQ(warnings_with_flag(false), std::vector<LogRecord>{});
  // The block asked the service once, for its own flag.
  ASSERT_GE(service_->requests().size(), 1u);
  EXPECT_EQ(service_->requests()[0], std::vector<std::string>{LevelBlock::kClipWarningFlag});
}

}  // namespace
