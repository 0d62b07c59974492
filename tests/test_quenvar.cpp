// The host-framework stand-in and the log seam that every other suite relies on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocksupport/testkit/log_capture.h"
#include "quenvar.h"

using Quenvar::BlockConfiguration;

class QuenvarLog : public LogCaptureTest {};

TEST_F(QuenvarLog, IlogSendsOneRecordWithLevelAndStreamedText) {
  // The temporary lives until the end of this full statement, so its pieces are joined into one
  // record that precedes the one from the block below.
  Quenvar::ilog(2) << "value " << 42 << ' ' << 1.5 << " done";
  {
    // A named object lives until its scope closes; the inner block ends it before the captured
    // records are compared.
    Quenvar::ilog log(4);
    log << "second";
  }
  EXPECT_EQ(captured_logs(), (std::vector<LogRecord>{{2, "value 42 1.5 done"}, {4, "second"}}));
}

TEST_F(QuenvarLog, TextIsPassedVerbatimEvenWithPercentSigns) {
  // Used as a printf format, this text would have its %s and %d replaced.
  Quenvar::ilog(1) << "100% %s %d";
  EXPECT_EQ(captured_logs(), (std::vector<LogRecord>{{1, "100% %s %d"}}));
}

TEST(QuenvarBlock, ReportsItsName) {
  const Quenvar::Block block("spectrum");
  EXPECT_EQ(block.get_name(), "spectrum");
}

TEST(QuenvarBlockConfiguration, HistoryKeepsEveryCallInOrderWithItsOverload) {
  BlockConfiguration config;
  config.set("b", true);
  config.set("d", 2.5);
  config.set("i", 7);
  // The explicit std::string keeps the literal from converting to bool, which overload resolution
  // ranks above a conversion to std::string.
  config.set("s", std::string("text"));
  config.set("vb", std::vector<bool>{true, false});
  config.set("vd", std::vector<double>{0.5});
  config.set("vi", std::vector<int>{1, 2});
  config.set("vs", std::vector<std::string>{"x"});
  // Repeats a name: the history must hold both 7 and 8, while find must give 8.
  config.set("i", 8);

  const std::vector<BlockConfiguration::Setting> expected{
      {"b", true},
      {"d", 2.5},
      {"i", 7},
      {"s", std::string("text")},
      {"vb", std::vector<bool>{true, false}},
      {"vd", std::vector<double>{0.5}},
      {"vi", std::vector<int>{1, 2}},
      {"vs", std::vector<std::string>{"x"}},
      {"i", 8},
  };
  EXPECT_EQ(config.history(), expected);
  // ASSERT ends the test on null, before the next line dereferences the result.
  ASSERT_NE(config.find("i"), nullptr);
  EXPECT_EQ(*config.find("i"), BlockConfiguration::Value(8));
  EXPECT_EQ(config.find("absent"), nullptr);
}
