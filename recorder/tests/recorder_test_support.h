// What the recorder's C++ suites share: the access to a recording's insides, the helpers that read
// what the folder holds, and the fixtures of a recording and of ring mode. Every suite reads the
// files with a small reader of its own (mcap_test_reader.h), so that they run under the
// sanitizers; the Node tests read the same files with the readers of other projects.
#ifndef BLOCKSUPPORT_RECORDER_TEST_SUPPORT_H
#define BLOCKSUPPORT_RECORDER_TEST_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blocksupport/recorder/recorder.h"
#include "blocksupport/testkit/debug_data_test.h"
#include "blocksupport/testkit/log_capture.h"
#include "blocksupport/testkit/scoped_env.h"
#include "blocksupport/testkit/temp_dir.h"
#include "crash_writer.h"
#include "debug_data.h"
#include "debug_value_cdr.h"
#include "folder.h"
#include "mcap_test_reader.h"
#include "publication_queue.h"
#include "recording_impl.h"
#include "registered_blocks.h"

namespace blocksupport::recorder {

struct RecordingTestAccess {
  // The recorder's thread takes this lock for each pass over the queue.
  static std::mutex& gate(Recording& recording) { return recording.impl->gate; }
  static PublicationQueue& queue(Recording& recording) { return recording.impl->queue; }
  static FlightRing& ring(Recording& recording) {
    return dynamic_cast<RingDestination&>(*recording.impl->destination).ring();
  }
  // Held with the gate only.
  static McapWriter& writer(Recording& recording) { return *recording.impl->writer; }
  // Once the recorder's thread has taken everything queued, closes its open chunk, as the chunk
  // interval would: for tests that lay their chunks out by hand.
  static void close_chunk(Recording& recording) {
    while (queue(recording).used() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> pass(gate(recording));
    writer(recording).flush_chunk();
  }
};

}  // namespace blocksupport::recorder

// One fixture class in every file of the suite: a named namespace (gtest refuses a suite whose
// fixture differs between files).
namespace recorder_tests {

using blocksupport::recorder::Options;
using blocksupport::recorder::Recording;
using blocksupport::testkit::ScopedEnv;

inline std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* handle = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(handle)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(handle);
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace Enc = blocksupport::encoding;

inline std::string encoded(const DebugValue& value) {
  std::vector<std::uint8_t> bytes;
  Enc::encode(value, bytes);
  return std::string(bytes.begin(), bytes.end());
}

inline std::string encoded_blocks(const std::vector<Enc::BlockSnapshot>& blocks) {
  std::vector<std::uint8_t> bytes;
  Enc::encode_blocks(blocks, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The recordings in `dir`, in name order (the order they were begun), each read whole; a file
// that does not read fails the test.
inline std::vector<McapTestReader::McapFile> read_recordings(const std::string& dir) {
  std::vector<McapTestReader::McapFile> files;
  for (const auto& name : files_in(dir)) {
    if (!blocksupport::recorder::is_recording_name(name)) continue;
    files.push_back(McapTestReader::read_mcap(dir + "/" + name));
    EXPECT_EQ(files.back().error, "") << name;
  }
  return files;
}

// 1024 floats that zstd cannot shrink much, different for each `seed`.
inline std::vector<float> noise(std::uint32_t seed, std::size_t count = 1024) {
  std::vector<float> samples(count);
  for (float& sample : samples) {
    seed = seed * 1664525u + 1013904223u;
    sample = static_cast<float>(seed >> 8);
  }
  return samples;
}

class RecorderTest : public blocksupport::testkit::DebugDataTest {
 protected:
  Options options() const {
    Options result;
    result.folder = dir_;
    return result;
  }

  // Returns the options the environment asks for with the folder (and `name`=`value`, unless
  // `name` is null) set, after clearing the captured log.
  std::optional<Options> options_with(const char* name = nullptr, const char* value = nullptr) {
    blocksupport::testkit::ScopedEnv folder("BLOCKSUPPORT_RECORD", dir_.c_str());
    std::optional<blocksupport::testkit::ScopedEnv> setting;
    if (name != nullptr) setting.emplace(name, value);
    clear_captured_logs();
    return blocksupport::recorder::options_from_environment();
  }

  // Expects the one record of a refused setting: level 2, naming the setting and its value.
  static void expect_refused(const char* name, const char* value) {
    ASSERT_EQ(captured_logs().size(), 1u);
    const LogRecord record = captured_logs()[0];
    EXPECT_EQ(record.level, 2);
    EXPECT_EQ(record.text.rfind(std::string("Recorder: ") + name + " must be ", 0), 0u)
        << record.text;
    EXPECT_NE(record.text.find(std::string("not '") + value + "'; not recording"),
              std::string::npos)
        << record.text;
  }

  // The test's folder, removed with everything in it after the test.
  const blocksupport::testkit::TempDir folder_{"recorder-test"};
  const std::string dir_ = folder_.path().string();
};

// Returns the handler that `signal` has now.
inline void* handler_of(int signal) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(current.sa_sigaction)
                                              : reinterpret_cast<void*>(current.sa_handler);
}

inline bool default_disposition(int signal) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

class RecorderRingTest : public RecorderTest {
 protected:
  Options ring_options() const {
    Options result = options();
    result.ring_seconds = std::chrono::seconds(10);
    return result;
  }
  std::vector<std::string> recordings() const {
    std::vector<std::string> out;
    for (const auto& name : files_in(dir_)) {
      if (blocksupport::recorder::is_recording_name(name)) out.push_back(name);
    }
    return out;
  }
  // Waits (up to a minute, for a loaded machine) until the folder holds `count` recordings.
  bool wait_for_recordings(std::size_t count) const {
    for (int i = 0; i < 60000 && recordings().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return recordings().size() == count;
  }
};

}  // namespace recorder_tests

#endif  // BLOCKSUPPORT_RECORDER_TEST_SUPPORT_H
