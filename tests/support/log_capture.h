// Captures the host log in tests. The test support defines the C function `logger`, which takes
// the records in place of the host framework's own, and keeps them for inspection.
#ifndef BLOCKSUPPORT_TESTS_LOG_CAPTURE_H
#define BLOCKSUPPORT_TESTS_LOG_CAPTURE_H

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

#endif  // BLOCKSUPPORT_TESTS_LOG_CAPTURE_H
