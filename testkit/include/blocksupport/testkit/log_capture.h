// Captures the host log in tests. The test kit defines the C function `logger`, which takes the
// records in place of the host framework's own, and keeps them for inspection. The kit is a
// static library: a test program that uses anything declared here links the kit's `logger` into
// itself, where the dynamic linker finds it before the framework's.
//
// clang-format off
//   using GainTest = blocksupport::testkit::LogCaptureTest;   // each test starts with none
//   TEST_F(GainTest, LogsAGainOutOfRange) {
//     Quenvar::ilog(2) << "gain out of range";
//     EXPECT_EQ(captured_logs(), (std::vector<LogRecord>{{2, "gain out of range"}}));
//   }
// clang-format on
//
// The kit's names are in the namespace blocksupport::testkit; each header also declares them in
// the global namespace, as the kit's first release did.
#ifndef BLOCKSUPPORT_TESTKIT_LOG_CAPTURE_H
#define BLOCKSUPPORT_TESTKIT_LOG_CAPTURE_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace blocksupport::testkit {

struct LogRecord {
  int level;
  std::string text;

  bool operator==(const LogRecord& other) const {
    return level == other.level && text == other.text;
  }
};

inline std::ostream& operator<<(std::ostream& out, const LogRecord& record) {
  return out << "{" << record.level << ", \"" << record.text << "\"}";
}

// Returns the records logged since the last clear, in order. Thread-safe.
std::vector<LogRecord> captured_logs();
// Forgets every captured record. Thread-safe.
void clear_captured_logs();

// Fixture that starts each test with an empty capture. It clears in its constructor, which
// GoogleTest runs for every test before SetUp, so a derived fixture's own SetUp need not call
// this one's.
class LogCaptureTest : public ::testing::Test {
 protected:
  LogCaptureTest() { clear_captured_logs(); }
};

}  // namespace blocksupport::testkit

using blocksupport::testkit::captured_logs;
using blocksupport::testkit::clear_captured_logs;
using blocksupport::testkit::LogCaptureTest;
using blocksupport::testkit::LogRecord;

#endif  // BLOCKSUPPORT_TESTKIT_LOG_CAPTURE_H
