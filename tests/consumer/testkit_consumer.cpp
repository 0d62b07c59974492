// A block author's suite on the installed test kit, built with the flags of the pkg-config file
// blocksupport-testkit alone: both include spellings, the debug-data fixture and the log capture
// (the kit's `logger` takes the records that the framework's would print).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocksupport/testkit/debug_data_test.h"
#include "debug_data.h"
#include "log_capture.h"
#include "quenvar.h"

using ConsumerTest = blocksupport::testkit::DebugDataTest;

TEST_F(ConsumerTest, PublishesAndCapturesTheLog) {
  debug_data().set("consumer.count", 3);
  EXPECT_EQ(debug_data().get<int>("consumer.count"), 3);
  Quenvar::ilog(2) << "consumer warning";
  EXPECT_EQ(captured_logs(), (std::vector<LogRecord>{{2, "consumer warning"}}));
}
