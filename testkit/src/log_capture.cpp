#include "blocksupport/testkit/log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

using blocksupport::testkit::LogRecord;

std::mutex& capture_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<LogRecord>& records() {
  static std::vector<LogRecord> captured;
  return captured;
}

}  // namespace

// Interposes the host framework's `logger`: the dynamic linker binds the framework's and the
// library's calls to this definition, since the executable comes first in the lookup order.
extern "C" int logger(int level, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  std::lock_guard<std::mutex> lock(capture_mutex());
  records().push_back({level, std::move(text)});
  return length;
}

namespace blocksupport::testkit {

std::vector<LogRecord> captured_logs() {
  std::lock_guard<std::mutex> lock(capture_mutex());
  return records();
}

void clear_captured_logs() {
  std::lock_guard<std::mutex> lock(capture_mutex());
  records().clear();
}

}  // namespace blocksupport::testkit
