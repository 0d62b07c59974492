// Captures the host log in tests. The test kit defines the C function `logger`, which takes the
// records in place of the host framework's own, and keeps them for inspection. The kit is a
// static library: a test program that uses anything declared here links the kit's `logger` into
// itself, where the dynamic linker finds it before the framework's.
//
// clang-format off
//   using GainTest = LogCaptureTest;              // every test starts with an empty capture
//   TEST_F(GainTest, LogsAGainOutOfRange) {
//     Quenvar::ilog(2) << "gain out of range";
//     EXPECT_EQ(captured_logs(), (std::vector<LogRecord>{{2, "gain out of range"}}));
//   }
// clang-format on
#ifndef BLOCKSUPPORT_TESTKIT_LOG_CAPTURE_H
#define BLOCKSUPPORT_TESTKIT_LOG_CAPTURE_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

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

// Fixture that starts each test with an empty capture.
class LogCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_captured_logs(); }
};

#endif  // BLOCKSUPPORT_TESTKIT_LOG_CAPTURE_H
