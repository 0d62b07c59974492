// The recorder's C++ suite: when it records and when it refuses, its settings, the queue between
// publishers and its thread, the folder's names and budget, and what the files hold, every message
// decoded (here with a small reader of the suite's own, so that it runs under the sanitizers; the
// Node tests read the files with the readers of other projects).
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
#include "recorder.h"
#include "recording_impl.h"
#include "registered_blocks.h"

namespace blocksupport::recorder {

struct RecordingTestAccess {
  // The recorder's thread takes this lock for each pass over the queue.
  static std::mutex& gate(Recording& recording) { return recording.impl->gate; }
  static PublicationQueue& queue(Recording& recording) { return recording.impl->queue; }
  static FlightRing& ring(Recording& recording) { return *recording.impl->ring; }
  // Held with the gate only.
  static McapWriter& writer(Recording& recording) { return *recording.impl->writer; }
};

}  // namespace blocksupport::recorder

namespace {

using blocksupport::recorder::Options;
using blocksupport::recorder::Recording;
using blocksupport::testkit::ScopedEnv;

std::vector<std::string> files_in(const std::string& dir) {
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

std::string encoded(const DebugValue& value) {
  std::vector<std::uint8_t> bytes;
  Enc::encode(value, bytes);
  return std::string(bytes.begin(), bytes.end());
}

std::string encoded_blocks(const std::vector<Enc::BlockSnapshot>& blocks) {
  std::vector<std::uint8_t> bytes;
  Enc::encode_blocks(blocks, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The recordings in `dir`, in name order (the order they were begun), each read whole; a file
// that does not read fails the test.
std::vector<McapTestReader::McapFile> read_recordings(const std::string& dir) {
  std::vector<McapTestReader::McapFile> files;
  for (const auto& name : files_in(dir)) {
    if (!blocksupport::recorder::is_recording_name(name)) continue;
    files.push_back(McapTestReader::read_mcap(dir + "/" + name));
    EXPECT_EQ(files.back().error, "") << name;
  }
  return files;
}

// 1024 floats that zstd cannot shrink much, different for each `seed`.
std::vector<float> noise(std::uint32_t seed, std::size_t count = 1024) {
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

TEST_F(RecorderTest, NoFileWhilePublishingIsOff) {
  DebugData::enabled = false;
  ASSERT_TRUE(blocksupport::recorder::install(options()));
  DebugDataInternal store;
  store.start_websocket();
  store.set("frame", 1);
  store.stop_websocket();
  EXPECT_TRUE(files_in(dir_).empty());
  EXPECT_EQ(
      captured_logs(),
      (std::vector<LogRecord>{{4, "Recorder: debug data is off on this device; not recording"}}));
}

TEST_F(RecorderTest, StartLogsTheFolderAndStopClosesTheFile) {
  DebugData::enabled = true;
  ASSERT_TRUE(blocksupport::recorder::install(options()));
  {
    DebugDataInternal store;
    store.start_websocket();
    store.set("frame", 1);
    EXPECT_EQ(captured_logs(), (std::vector<LogRecord>{{4, "Recorder: recording into " + dir_}}));
  }
  const auto names = files_in(dir_);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(blocksupport::recorder::is_recording_name(names[0])) << names[0];
  EXPECT_EQ(captured_logs().size(), 1u);
}

TEST_F(RecorderTest, CannotRecordLogsOneLineAndNothingElse) {
  const std::string file = dir_ + "/plain-file";
  std::ofstream(file) << "x";
  struct Row {
    std::string folder;
    std::string reason;
  };
  // /proc refuses new files even to root, which no permission bits do.
  const Row rows[] = {
      {dir_ + "/missing", std::strerror(ENOENT)}, {file, std::strerror(ENOTDIR)}, {"/proc", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    clear_captured_logs();
    Options given = options();
    given.folder = row.folder;
    EXPECT_EQ(Recording::open(given), nullptr);
    const auto logs = captured_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, 2);
    const std::string prefix = "Recorder: cannot record into " + row.folder + ": ";
    EXPECT_EQ(logs[0].text.substr(0, prefix.size()), prefix);
    if (!row.reason.empty()) {
      EXPECT_EQ(logs[0].text, prefix + row.reason + "; not recording");
    }
  }
  // No folder at all is said so, with the option's name.
  clear_captured_logs();
  Options none = options();
  none.folder.clear();
  EXPECT_EQ(Recording::open(none), nullptr);
  EXPECT_EQ(captured_logs(),
            (std::vector<LogRecord>{
                {2, "Recorder: no folder given (Options::folder is empty); not recording"}}));
  EXPECT_EQ(files_in(dir_), std::vector<std::string>{"plain-file"});
}

TEST_F(RecorderTest, FullQueueDropsCountsAndLogsOncePerFile) {
  Options given = options();
  given.queue_bytes = 64 << 10;
  auto recording = Recording::open(given);
  ASSERT_NE(recording, nullptr);
  const DebugValue big = std::vector<float>(1024, 0.5f);  // 4 KiB
  {
    // The recorder's thread is held, so nothing leaves the queue.
    std::lock_guard<std::mutex> hold(blocksupport::recorder::RecordingTestAccess::gate(*recording));
    for (int i = 0; i < 100; ++i) recording->publish("spectrum", big, 1);
    // Of 64 KiB, a quarter are slots and three quarters (48 KiB) hold arrays: twelve of the 4 KiB
    // publications.
    EXPECT_EQ(recording->dropped(), 88u);
    EXPECT_EQ(recording->dropped_on_this_thread(), 88u);
  }
  recording.reset();
  const auto logs = captured_logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].level, 2);
  EXPECT_NE(logs[1].text.find("Recorder: the queue was full; publications are dropped from " +
                              dir_ + "/debugdata-"),
            std::string::npos)
      << logs[1].text;
}

TEST_F(RecorderTest, SettingsFromTheEnvironment) {
  struct Row {
    const char* name;
    const char* value;
    bool valid;
  };
  const Row rows[] = {
      {"BLOCKSUPPORT_RECORD_FILE_SIZE", "16M", true},
      {"BLOCKSUPPORT_RECORD_BUDGET", "2G", true},
      {"BLOCKSUPPORT_RECORD_QUEUE", "65536", true},
      {"BLOCKSUPPORT_RECORD_SYNC_SECONDS", "2", true},
      {"BLOCKSUPPORT_RECORD_FILE_SIZE", "16 M", false},
      {"BLOCKSUPPORT_RECORD_BUDGET", "0", false},
      {"BLOCKSUPPORT_RECORD_QUEUE", "-5", false},
      {"BLOCKSUPPORT_RECORD_SYNC_SECONDS", "5s", false},
      {"BLOCKSUPPORT_RECORD_SYNC_SECONDS", "2K", false},
      // Empty, and sizes that overflow 64 bits or exceed the machine's memory (the queue).
      {"BLOCKSUPPORT_RECORD_FILE_SIZE", "", false},
      {"BLOCKSUPPORT_RECORD_QUEUE", "", false},
      {"BLOCKSUPPORT_RECORD_FILE_SIZE", "17179869185G", false},
      {"BLOCKSUPPORT_RECORD_BUDGET", "17179869185G", false},
      {"BLOCKSUPPORT_RECORD_BUDGET", "18446744073709551616", false},
      {"BLOCKSUPPORT_RECORD_BUDGET", "16777215G", true},
      {"BLOCKSUPPORT_RECORD_QUEUE", "17179869185G", false},
      {"BLOCKSUPPORT_RECORD_QUEUE", "1048576G", false},
      {"BLOCKSUPPORT_RECORD_SYNC_SECONDS", "99999999999999999999", false},
      {"BLOCKSUPPORT_RECORD_SYNC_SECONDS", "9223372036854776", false},
      // Seconds whose nanoseconds overflow the clock's count.
      {"BLOCKSUPPORT_RECORD_SYNC_SECONDS", "9223372037", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + "=" + row.value);
    const std::optional<Options> read = options_with(row.name, row.value);
    EXPECT_EQ(read.has_value(), row.valid);
    if (!row.valid) {
      expect_refused(row.name, row.value);
      continue;
    }
    EXPECT_TRUE(captured_logs().empty());
    EXPECT_EQ(read->folder, dir_);
    const std::string name = row.name;
    if (name == "BLOCKSUPPORT_RECORD_FILE_SIZE") {
      EXPECT_EQ(read->file_bytes, 16u << 20);
    }
    if (name == "BLOCKSUPPORT_RECORD_BUDGET") {
      EXPECT_EQ(read->folder_bytes,
                std::string(row.value) == "2G" ? 2ull << 30 : 16777215ull << 30);
    }
    if (name == "BLOCKSUPPORT_RECORD_QUEUE") {
      EXPECT_EQ(read->queue_bytes, 65536u);
    }
    if (name == "BLOCKSUPPORT_RECORD_SYNC_SECONDS") {
      EXPECT_EQ(read->sync_interval, std::chrono::seconds(2));
    }
  }
  const std::optional<Options> defaults = options_with();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->file_bytes, 64u << 20);
  EXPECT_EQ(defaults->folder_bytes, 512u << 20);
  EXPECT_EQ(defaults->queue_bytes, 8u << 20);
  EXPECT_EQ(defaults->sync_interval, std::chrono::seconds(5));
  {
    ScopedEnv unset("BLOCKSUPPORT_RECORD", nullptr);
    EXPECT_FALSE(blocksupport::recorder::options_from_environment().has_value());
  }
}

TEST_F(RecorderTest, RingSettingsFromTheEnvironment) {
  struct Row {
    const char* name;
    const char* value;
    bool valid;
  };
  const Row rows[] = {
      {"BLOCKSUPPORT_RECORD_RING", "30", true},
      {"BLOCKSUPPORT_RECORD_RING_SIZE", "16M", true},
      {"BLOCKSUPPORT_RECORD_RING_CHUNK_MS", "100", true},
      {"BLOCKSUPPORT_RECORD_RING_SIGNAL", "USR1", true},
      {"BLOCKSUPPORT_RECORD_RING_SIGNAL", "off", true},
      {"BLOCKSUPPORT_RECORD_RING", "30s", false},
      {"BLOCKSUPPORT_RECORD_RING", "0", false},
      {"BLOCKSUPPORT_RECORD_RING_SIZE", "16 M", false},
      {"BLOCKSUPPORT_RECORD_RING_CHUNK_MS", "1K", false},
      {"BLOCKSUPPORT_RECORD_RING_SIGNAL", "9", false},
      {"BLOCKSUPPORT_RECORD_RING_SIGNAL", "SEGV", false},
      // Times whose nanoseconds overflow the clock's count.
      {"BLOCKSUPPORT_RECORD_RING", "9223372037", false},
      {"BLOCKSUPPORT_RECORD_RING_CHUNK_MS", "9223372036855", false},
      {"BLOCKSUPPORT_RECORD_RING_CHUNK_MS", "9223372036854775807", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + "=" + row.value);
    const std::optional<Options> read = options_with(row.name, row.value);
    ASSERT_EQ(read.has_value(), row.valid);
    if (!row.valid) {
      expect_refused(row.name, row.value);
      continue;
    }
    const std::string name = row.name, value = row.value;
    if (name == "BLOCKSUPPORT_RECORD_RING") {
      EXPECT_EQ(read->ring_seconds, std::chrono::seconds(30));
    }
    if (name == "BLOCKSUPPORT_RECORD_RING_SIZE") {
      EXPECT_EQ(read->ring_bytes, 16u << 20);
    }
    if (name == "BLOCKSUPPORT_RECORD_RING_CHUNK_MS") {
      EXPECT_EQ(read->ring_chunk_interval, std::chrono::milliseconds(100));
    }
    if (name == "BLOCKSUPPORT_RECORD_RING_SIGNAL") {
      EXPECT_EQ(read->ring_signal, value == "off" ? 0 : SIGUSR1);
    }
  }
  const std::optional<Options> defaults = options_with();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->ring_seconds, std::chrono::seconds(0));
  EXPECT_EQ(defaults->ring_bytes, 64u << 20);
  EXPECT_EQ(defaults->ring_chunk_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(defaults->ring_signal, SIGUSR2);
}

// The crash handler names its file without snprintf or gmtime: the same names as the recorder's.
TEST(RecorderRing, CrashFileNamesAreRecordingNames) {
  struct Row {
    std::int64_t unix_ms;
    long pid;
    unsigned sequence;
  };
  const Row rows[] = {{0, 1, 1},
                      {1766597073123, 4242, 1},
                      {951782400000, 7, 12},           // 2000-02-29, a leap day
                      {4107542399999, 4194304, 9999},  // 2100-02-28 23:59:59.999
                      {4107542400000, 99, 12345},      // 2100-03-01, no leap day before it
                      {253402300799999, 1, 2}};        // 9999-12-31
  for (const Row& row : rows) {
    SCOPED_TRACE(row.unix_ms);
    char name[128];
    ASSERT_GT(blocksupport::recorder::format_crash_name(name, sizeof name, row.unix_ms, row.pid,
                                                        row.sequence),
              0u);
    EXPECT_EQ(std::string(name),
              blocksupport::recorder::recording_name(row.unix_ms, row.pid, row.sequence, true));
    EXPECT_TRUE(blocksupport::recorder::is_recording_name(name));
    EXPECT_EQ(std::string(name).substr(std::strlen(name) - 11), "-crash.mcap");
  }
  char small[16];
  EXPECT_EQ(blocksupport::recorder::format_crash_name(small, sizeof small, 0, 1, 1), 0u);
}

// Returns the handler that `signal` has now.
void* handler_of(int signal) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(current.sa_sigaction)
                                              : reinterpret_cast<void*>(current.sa_handler);
}

bool default_disposition(int signal) {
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

TEST_F(RecorderRingTest, NothingOnDiskUntilATriggerAndNothingLeftAtAStop) {
  ASSERT_TRUE(default_disposition(SIGUSR2));
  const int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
  std::vector<void*> before;
  for (int signal : crash_signals) before.push_back(handler_of(signal));
  EXPECT_EQ(blocksupport::recorder::save_ring(), "");
  auto recording = Recording::open(ring_options());
  ASSERT_NE(recording, nullptr);
  EXPECT_EQ(captured_logs(),
            (std::vector<LogRecord>{
                {4, "Recorder: keeping the last 10 s in memory for " + dir_ +
                        " (at most 64 MiB of chunks, one closed every 250 ms); save_ring(), "
                        "SIGUSR2 or a crash writes them"}}));
  for (int i = 0; i < 1000; ++i) recording->publish("frame", i, static_cast<std::uint64_t>(i));
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_NE(handler_of(crash_signals[i]), before[i]) << crash_signals[i];
  }
  EXPECT_FALSE(default_disposition(SIGUSR2));
  // Only the crash file, empty and hidden from the folder's budget.
  const auto names = files_in(dir_);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].substr(0, 11), ".debugdata-");
  struct stat status;
  ASSERT_EQ(stat((dir_ + "/" + names[0]).c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 0);
  // Locked as an open recording is, so that once a crash names it no budget deletes it.
  const int probe = open((dir_ + "/" + names[0]).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
  close(probe);
  recording.reset();
  EXPECT_TRUE(files_in(dir_).empty());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(handler_of(crash_signals[i]), before[i]) << crash_signals[i];
  }
  EXPECT_TRUE(default_disposition(SIGUSR2));
  EXPECT_EQ(captured_logs().size(), 1u);
}

// Calls and a signal that come before the recorder's thread begins the file share it.
TEST_F(RecorderRingTest, ConcurrencyTriggersTogetherMakeOneFile) {
  auto recording = Recording::open(ring_options());
  ASSERT_NE(recording, nullptr);
  recording->publish("frame", 1, 1);
  std::vector<std::string> paths(3);
  std::vector<std::thread> callers;
  {
    std::lock_guard<std::mutex> hold(blocksupport::recorder::RecordingTestAccess::gate(*recording));
    for (auto& path : paths)
      callers.emplace_back([&path] { path = blocksupport::recorder::save_ring(); });
    blocksupport::recorder::RingTrigger& trigger =
        blocksupport::recorder::RecordingTestAccess::ring(*recording).trigger();
    for (int i = 0; i < 60000 && trigger.waiting() < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(trigger.waiting(), 3);
    raise(SIGUSR2);
  }
  for (auto& caller : callers) caller.join();
  ASSERT_EQ(recordings().size(), 1u);
  for (const auto& path : paths) EXPECT_EQ(path, dir_ + "/" + recordings()[0]);
  recording.reset();
  EXPECT_EQ(recordings().size(), 1u);
}

TEST_F(RecorderRingTest, TheSignalWritesAFile) {
  auto recording = Recording::open(ring_options());
  ASSERT_NE(recording, nullptr);
  recording->publish("frame", 1, 1);
  raise(SIGUSR2);
  EXPECT_TRUE(wait_for_recordings(1));
  recording.reset();
  EXPECT_EQ(recordings().size(), 1u);
  EXPECT_TRUE(default_disposition(SIGUSR2));
}

// A restart makes the new ring the one that triggers and crashes reach, before the old one goes.
TEST_F(RecorderRingTest, ARestartHandsTheTriggersToTheNewRing) {
  DebugData::enabled = true;
  const void* segv_before = handler_of(SIGSEGV);
  ASSERT_TRUE(blocksupport::recorder::install(ring_options()));
  {
    DebugDataInternal store;
    store.start_websocket();
    store.set("frame", 1);
    store.start_websocket();
    store.set("frame", 2);
    EXPECT_NE(handler_of(SIGSEGV), segv_before);
    EXPECT_FALSE(default_disposition(SIGUSR2));
    const std::string path = blocksupport::recorder::save_ring();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(recordings().size(), 1u);
    store.stop_websocket();
    EXPECT_EQ(blocksupport::recorder::save_ring(), "");
  }
  EXPECT_EQ(handler_of(SIGSEGV), segv_before);
  EXPECT_TRUE(default_disposition(SIGUSR2));
  EXPECT_EQ(recordings().size(), 1u);
  EXPECT_EQ(files_in(dir_).size(), 1u);  // no crash file left
  blocksupport::recorder::install(options());
}

std::atomic<int> host_signals{0};
void count_host_signal(int) { ++host_signals; }

TEST_F(RecorderRingTest, ASignalTheHostHandlesStaysTheHosts) {
  host_signals = 0;
  signal(SIGUSR2, &count_host_signal);
  auto recording = Recording::open(ring_options());
  ASSERT_NE(recording, nullptr);
  ASSERT_EQ(captured_logs().size(), 1u);
  const std::string tail = "save_ring(), or a crash writes them (SIGUSR2 is the host's)";
  EXPECT_EQ(captured_logs()[0].text.substr(captured_logs()[0].text.size() - tail.size()), tail);
  raise(SIGUSR2);
  EXPECT_EQ(host_signals.load(), 1);
  recording.reset();
  struct sigaction current {};
  sigaction(SIGUSR2, nullptr, &current);
  EXPECT_EQ(current.sa_handler, &count_host_signal);
  signal(SIGUSR2, SIG_DFL);
  EXPECT_TRUE(recordings().empty());
}

// Channel ids are 16 bits and a file is any run of the ring's chunks: when they run out, the ring
// writes no file (a rotation would) but begins again with new ids, so that a saved file never
// holds two channels of one id; what it keeps from then on is whole.
// Publishes, 50 times a second of store time from `start_ms` on for `seconds`, the key "frame"
// (its number) and 16 spectra of 8192 floats (about 26 MB a second), that zstd shrinks to almost
// nothing unless `noisy`, waiting for the recorder's thread whenever the queue is half full, so
// that nothing is dropped.
void publish_spectra(Recording& recording, std::uint64_t start_ms, int seconds, bool noisy) {
  std::vector<std::vector<float>> spectra;
  for (std::uint32_t seed = 0; seed < 64; ++seed) {
    spectra.push_back(noisy ? noise(seed + 1, 8192)
                            : std::vector<float>(8192, static_cast<float>(seed)));
  }
  auto& queue = blocksupport::recorder::RecordingTestAccess::queue(recording);
  for (int frame = 0; frame < seconds * 50; ++frame) {
    const std::uint64_t at = start_ms + static_cast<std::uint64_t>(frame) * 20;
    recording.publish("frame", frame, at);
    for (int key = 0; key < 16; ++key) {
      recording.publish("spectrum" + std::to_string(key),
                        spectra[static_cast<std::size_t>(frame * 16 + key) % spectra.size()], at);
    }
    while (queue.used() > (std::size_t{8} << 20) / 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// The frames ("frame") that a file holds, by number.
std::map<int, std::uint64_t> frames_in(const McapTestReader::McapFile& file) {
  std::map<int, std::uint64_t> frames;
  for (const auto& message : file.messages) {
    if (message.topic != "/frame") continue;
    for (int frame = 0; frame < 100000; ++frame) {
      if (message.data == encoded(frame)) {
        frames[frame] = message.publish_time_ns;
        break;
      }
    }
  }
  return frames;
}

// The ring holds its seconds up to its memory bound, however many chunks that takes; where the
// bound cuts the window, the log and the file say the seconds kept. The store's times lie ahead
// of the clock here, so that the window holds everything published, however slow the machine.
TEST_F(RecorderRingTest, TheRingKeepsItsSecondsUpToItsMemoryBound) {
  struct Case {
    std::size_t ring_bytes;
    bool noisy;  // and so cut by the bound
  };
  for (const Case& row : {Case{std::size_t{64} << 20, false}, Case{std::size_t{24} << 20, true}}) {
    SCOPED_TRACE(row.ring_bytes);
    for (const auto& name : files_in(dir_)) std::remove((dir_ + "/" + name).c_str());
    Options options = ring_options();
    options.ring_seconds = std::chrono::seconds(6);
    options.ring_bytes = row.ring_bytes;
    options.ring_signal = 0;
    auto recording = Recording::open(options);
    ASSERT_NE(recording, nullptr);
    const std::uint64_t start_ms = blocksupport::recorder::steady_ms() + 60000;
    publish_spectra(*recording, start_ms, 8, row.noisy);
    clear_captured_logs();
    const std::string path = blocksupport::recorder::save_ring();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(recording->dropped(), 0u);
    recording.reset();
    const auto file = McapTestReader::read_mcap(path);
    ASSERT_EQ(file.error, "");
    const std::map<int, std::uint64_t> frames = frames_in(file);
    ASSERT_FALSE(frames.empty());
    const int last = 8 * 50 - 1;
    EXPECT_EQ(frames.rbegin()->first, last);
    // Every frame from the first kept to the last.
    const int first_kept = frames.upper_bound(0) == frames.end() ? 0 : frames.upper_bound(0)->first;
    for (int frame = first_kept; frame <= last; ++frame)
      EXPECT_EQ(frames.count(frame), 1u) << frame;
    const double kept_s = (last - first_kept) / 50.0;
    ASSERT_EQ(captured_logs().size(), 1u);
    const std::string line = captured_logs()[0].text;
    const std::string seconds_kept = file.metadata.at("blocksupport.ring").at("seconds_kept");
    EXPECT_EQ(file.metadata.at("blocksupport.ring").at("seconds"), "6");
    if (!row.noisy) {
      EXPECT_GE(kept_s, 6.0);
      EXPECT_EQ(seconds_kept, "6");
      EXPECT_EQ(line.rfind("Recorder: wrote the last 6 s into " + path + " (", 0), 0u) << line;
    } else {
      EXPECT_LT(kept_s, 5.0);
      EXPECT_NEAR(std::stod(seconds_kept), kept_s, 0.5);
      EXPECT_EQ(line.rfind("Recorder: wrote the last " + seconds_kept + " s into " + path +
                               ", not the 6 s asked for: the ring's bound of 24 MiB holds no more",
                           0),
                0u)
          << line;
    }
  }
}

// A ring file opens with each key's latest value as of its window's start, the registered
// blocks and what wrote it: a key set once, long before the window, is in it.
TEST_F(RecorderRingTest, ARingFileHoldsEveryKeyWithTheBlocksAndWhatWroteIt) {
  Options options = ring_options();
  options.ring_seconds = std::chrono::seconds(1);
  options.ring_chunk_interval = std::chrono::milliseconds(10);
  options.ring_signal = 0;
  DebugDataInternal store;
  auto recording = Recording::open(options);
  ASSERT_NE(recording, nullptr);
  Quenvar::Block block("gain_block");
  Quenvar::BlockConfiguration first, second;
  first.set("gain", 2.5);
  recording->register_block(block, first, second);
  const std::uint64_t start_ms = blocksupport::recorder::steady_ms();
  recording->publish("once", 7, start_ms);
  recording->publish("twice", 1, start_ms);
  recording->publish("twice", 2, start_ms + 100);
  // Five seconds of store time after them, a chunk every 100 ms.
  for (int i = 0; i < 500; ++i) {
    recording->publish("frame", i, start_ms + 200 + static_cast<std::uint64_t>(i) * 10);
    if (i % 10 == 9) {
      while (blocksupport::recorder::RecordingTestAccess::queue(*recording).used() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::lock_guard<std::mutex> pass(
          blocksupport::recorder::RecordingTestAccess::gate(*recording));
      blocksupport::recorder::RecordingTestAccess::writer(*recording).flush_chunk();
    }
  }
  // Asked for after the last time published: the window holds the last second of frames.
  while (blocksupport::recorder::steady_ms() < start_ms + 5200) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string path = blocksupport::recorder::save_ring();
  ASSERT_FALSE(path.empty());
  recording.reset();
  const auto file = McapTestReader::read_mcap(path);
  ASSERT_EQ(file.error, "");
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& message : file.messages) values[message.topic].push_back(message.data);
  EXPECT_EQ(values["/once"], std::vector<std::string>{encoded(7)});
  EXPECT_EQ(values["/twice"], std::vector<std::string>{encoded(2)});
  EXPECT_LT(values["/frame"].size(), 200u);  // the window, not the whole run
  ASSERT_FALSE(values[Enc::kBlocksTopic].empty());
  EXPECT_EQ(values[Enc::kBlocksTopic].back(),
            encoded_blocks({Enc::snapshot_block(block, first, second)}));
  const auto& about = file.metadata.at("blocksupport");
  EXPECT_EQ(about.at("trigger"), "call");
  EXPECT_EQ(about.at("process"), std::to_string(getpid()));
  EXPECT_EQ(about.at("host"), blocksupport::recorder::host_name());
  EXPECT_EQ(file.metadata.at("blocksupport.ring").at("seconds"), "1");
}

// Recurses until the stack overflows (the bound is never reached).
volatile long deepest_frame = 1L << 40;
long recurse_deeper(long depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth < deepest_frame) return recurse_deeper(depth + 1) + frame[0];
  return frame[0];
}

// A stack overflow on a worker thread, which publishes into the ring: the crash file holds the
// ring with its key frame (a key set long before the window), and the process ends by the same
// signal as it would without the recorder.
TEST_F(RecorderRingTest, AWorkerThreadsStackOverflowLeavesACrashFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer takes the fatal signals itself: it ends the process its way";
#endif
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    Options options = ring_options();
    options.ring_seconds = std::chrono::seconds(1);
    options.ring_chunk_interval = std::chrono::milliseconds(10);
    options.ring_signal = 0;
    auto recording = Recording::open(options);
    if (!recording) _exit(3);
    std::thread worker([&] {
      // Store times in the past: chunks close on every pass, and "once" falls out of the window.
      // A chunk of every 50 frames, store times ahead of the clock.
      const std::uint64_t now = blocksupport::recorder::steady_ms();
      recording->publish("once", 7, now);
      for (int i = 0; i < 400; ++i) {
        recording->publish("frame", i, now + 1000 + static_cast<std::uint64_t>(i) * 10);
        if (i % 50 == 49) {
          while (blocksupport::recorder::RecordingTestAccess::queue(*recording).used() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          std::lock_guard<std::mutex> pass(
              blocksupport::recorder::RecordingTestAccess::gate(*recording));
          blocksupport::recorder::RecordingTestAccess::writer(*recording).flush_chunk();
        }
      }
      recurse_deeper(0);
    });
    worker.join();
    _exit(4);  // not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // The crash file alone: the hidden file opened in advance has its name now.
  const auto names = recordings();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(files_in(dir_).size(), 1u);
  EXPECT_EQ(names[0].substr(names[0].size() - 11), "-crash.mcap");
  const auto file = McapTestReader::read_mcap(dir_ + "/" + names[0]);
  ASSERT_EQ(file.error, "");
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& message : file.messages) values[message.topic].push_back(message.data);
  EXPECT_EQ(values["/once"], std::vector<std::string>{encoded(7)});
  ASSERT_FALSE(values["/frame"].empty());
  EXPECT_EQ(values["/frame"].back(), encoded(399));
  EXPECT_LT(values["/frame"].size(), 400u);
  EXPECT_EQ(values[Enc::kBlocksTopic].size(), 1u);
  EXPECT_EQ(file.metadata.at("blocksupport").at("trigger"), "crash");
}

// At a start, the files that crash handlers of processes gone left unfinished are removed; one
// that a living process holds (locked) stays.
TEST_F(RecorderRingTest, StartRemovesTheUnfinishedCrashFilesOfProcessesGone) {
  const std::string gone = dir_ + "/.debugdata-pid999999-ring1.partial";
  const std::string held = dir_ + "/.debugdata-pid1-ring1.partial";
  std::ofstream(gone) << "";
  const int holder = open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  auto recording = Recording::open(options());
  ASSERT_NE(recording, nullptr);
  recording.reset();
  struct stat status;
  EXPECT_NE(stat(gone.c_str(), &status), 0);
  EXPECT_EQ(stat(held.c_str(), &status), 0);
  close(holder);
}

// One sequence of numbers for the recordings of the process, across recordings: two recordings
// in a row, and two saves of two rings, never repeat a number. (This suite links the recorder's
// code twice, into the program and through the component's library, so files and saves are
// compared apart.)
TEST_F(RecorderRingTest, RecordingsOfTheProcessNeverRepeatASequenceNumber) {
  const auto sequences = [this] {
    std::set<unsigned long> out;
    for (const auto& name : recordings()) {
      const std::size_t pid = name.find("-pid");
      out.insert(std::stoul(name.substr(name.find('-', pid + 1) + 1, 4)));
    }
    return out;
  };
  Recording::open(options()).reset();
  Recording::open(options()).reset();
  EXPECT_EQ(sequences().size(), 2u);
  for (const auto& name : files_in(dir_)) std::remove((dir_ + "/" + name).c_str());
  Options ring = ring_options();
  ring.ring_signal = 0;
  for (int i = 0; i < 2; ++i) {
    auto recording = Recording::open(ring);
    ASSERT_NE(recording, nullptr);
    ASSERT_FALSE(blocksupport::recorder::save_ring().empty());
  }
  EXPECT_EQ(sequences().size(), 2u);
  // No file left under its hidden name.
  EXPECT_EQ(files_in(dir_).size(), 2u);
}

// Two threads that crash at once (a fault and an abort): the first to take the crash file
// finishes it before either re-raises its signal. Ten runs, each a process of its own.
TEST_F(RecorderRingTest, TwoCrashesAtOnceLeaveTheCrashFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer takes the fatal signals itself: it ends the process its way";
#endif
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    for (const auto& name : files_in(dir_)) std::remove((dir_ + "/" + name).c_str());
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      Options options = ring_options();
      options.ring_signal = 0;
      auto recording = Recording::open(options);
      if (!recording) _exit(3);
      recording->publish("frame", 1, 1);
      while (blocksupport::recorder::RecordingTestAccess::queue(*recording).used() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      {
        std::lock_guard<std::mutex> pass(
            blocksupport::recorder::RecordingTestAccess::gate(*recording));
        blocksupport::recorder::RecordingTestAccess::writer(*recording).flush_chunk();
      }
      std::atomic<int> ready{0};
      std::thread faulting([&] {
        ++ready;
        while (ready.load() < 2) {
        }
        // A fault of this thread, as the kernel would send it.
        pthread_kill(pthread_self(), SIGSEGV);
      });
      ++ready;
      while (ready.load() < 2) {
      }
      std::abort();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_TRUE(WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGABRT) << WTERMSIG(status);
    const auto names = recordings();
    ASSERT_EQ(names.size(), 1u);
    const auto file = McapTestReader::read_mcap(dir_ + "/" + names[0]);
    EXPECT_EQ(file.error, "");
    bool found = false;
    for (const auto& message : file.messages) found |= message.topic == "/frame";
    EXPECT_TRUE(found);
  }
}

TEST_F(RecorderRingTest, SeventyThousandKeysRenewTheIdsWithoutAFile) {
  Options given = ring_options();
  given.queue_bytes = std::size_t{256} << 20;
  auto recording = Recording::open(given);
  ASSERT_NE(recording, nullptr);
  constexpr int kKeys = 70000;
  // The first file's opening blocks message takes id 1, so k0 to k65533 take the rest.
  constexpr int kFirstRenewed = 65534;
  {
    std::lock_guard<std::mutex> hold(blocksupport::recorder::RecordingTestAccess::gate(*recording));
    const std::uint64_t now = blocksupport::recorder::steady_ms();
    for (int k = 0; k < kKeys; ++k) recording->publish("k" + std::to_string(k), k, now);
  }
  const std::string saved = blocksupport::recorder::save_ring();
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(recordings().size(), 1u);
  const std::string renewed = "Recorder: the ring for " + dir_ +
                              " has given every channel id (65535 keys and types); it drops the "
                              "chunks it holds and goes on with new ids";
  const std::vector<LogRecord> logs = captured_logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), LogRecord{2, renewed}), 1);
  recording.reset();
  const auto files = read_recordings(dir_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(dir_ + "/" + recordings()[0], saved);
  std::vector<bool> seen(kKeys, false);
  for (const auto& message : files[0].messages) {
    if (message.topic == Enc::kBlocksTopic) continue;
    ASSERT_EQ(message.topic.substr(0, 2), "/k");
    const int k = std::stoi(message.topic.substr(2));
    ASSERT_TRUE(k >= kFirstRenewed && k < kKeys) << message.topic;
    EXPECT_FALSE(seen[static_cast<std::size_t>(k)]) << message.topic;
    seen[static_cast<std::size_t>(k)] = true;
    ASSERT_EQ(message.data, encoded(k)) << message.topic;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kKeys - kFirstRenewed);
}

TEST(RecorderFolder, NamesSortAsStartTimes) {
  // Start times in ascending order, across a second, a day and a year.
  const std::int64_t times[] = {1766597073123, 1766597073999, 1766597074000,
                                1766620800000, 1798761599999, 1798761600000};
  std::vector<std::string> names;
  for (std::int64_t time : times)
    names.push_back(blocksupport::recorder::recording_name(time, 42, 1));
  EXPECT_EQ(names[0], "debugdata-20251224T172433.123Z-pid42-0001.mcap");
  for (std::size_t i = 1; i < names.size(); ++i) {
    EXPECT_LT(names[i - 1], names[i]);
    EXPECT_TRUE(blocksupport::recorder::is_recording_name(names[i]));
  }
  EXPECT_LT(blocksupport::recorder::recording_name(times[0], 42, 1),
            blocksupport::recorder::recording_name(times[0], 42, 2));
  EXPECT_FALSE(blocksupport::recorder::is_recording_name("notes.mcap"));
  EXPECT_FALSE(blocksupport::recorder::is_recording_name("debugdata-x.txt"));
}

TEST_F(RecorderTest, BudgetDeletesTheOldestRecordingsOnlyAndNeverAnOpenOne) {
  const std::string names[] = {blocksupport::recorder::recording_name(1000, 1, 1),
                               blocksupport::recorder::recording_name(2000, 1, 1),
                               blocksupport::recorder::recording_name(3000, 1, 1)};
  for (const auto& name : names) std::ofstream(dir_ + "/" + name) << std::string(100, 'x');
  std::ofstream(dir_ + "/notes.txt") << std::string(1000, 'x');
  {
    // The oldest is open in a recording, which holds it locked.
    const int held = open((dir_ + "/" + names[0]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // 300 bytes of recordings, 250 allowed less 100 reserved for the next file: two must go, but
    // the oldest stays.
    const blocksupport::recorder::BudgetResult result =
        blocksupport::recorder::enforce_budget(dir_, 250, 100);
    EXPECT_EQ(result.deleted, 2);
    EXPECT_EQ(result.held, 1);
    EXPECT_EQ(files_in(dir_), (std::vector<std::string>{names[0], "notes.txt"}));
    // Now over the budget with nothing else to delete.
    const blocksupport::recorder::BudgetResult over =
        blocksupport::recorder::enforce_budget(dir_, 150, 100);
    EXPECT_EQ(over.deleted, 0);
    EXPECT_EQ(over.held, 1);
    EXPECT_EQ(over.bytes, 100u);
    EXPECT_EQ(over.allowed, 50u);
    close(held);
  }
  EXPECT_EQ(blocksupport::recorder::enforce_budget(dir_, 250, 100).deleted, 0);
  EXPECT_EQ(blocksupport::recorder::enforce_budget(dir_, 250, 200).deleted, 1);
  EXPECT_EQ(files_in(dir_), std::vector<std::string>{"notes.txt"});
}

// Every publication of every thread arrives once, in its thread's order (and so in the order of
// the timestamps), with its key (short keys
// travel in the slot, long ones beside it), its timestamp and its value, plain or shared, while
// the small queue fills and empties many times over.
TEST(RecorderQueue, ConcurrencyKeepsEveryPublicationOfEveryThreadInOrder) {
  blocksupport::recorder::PublicationQueue queue(16 << 10);
  // Four threads get rings of their own; the others share one.
  constexpr int kThreads = 6, kEach = 20000;
  const auto key_of = [](int thread, int i) {
    return std::string(static_cast<std::size_t>(1 + i % 61), static_cast<char>('a' + thread));
  };
  const auto value_of = [](int i) -> DebugValue {
    switch (i % 3) {
      case 0:
        return i;
      case 1:
        return static_cast<float>(i);
      default:
        return std::vector<int>(static_cast<std::size_t>(i % 7), i);
    }
  };
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = key_of(t, i);
        const DebugValue value = value_of(i);
        if (i % 2 == 0) {
          while (!queue.push(key, value, static_cast<std::uint64_t>(i))) std::this_thread::yield();
        } else {
          const auto shared = std::make_shared<const DebugValue>(value);
          while (!queue.push(key, shared, static_cast<std::uint64_t>(i))) {
            std::this_thread::yield();
          }
        }
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  const auto take = [&](std::string_view key, const DebugValue& value, std::uint64_t timestamp) {
    ++received;
    ASSERT_FALSE(key.empty());
    const int thread = key[0] - 'a';
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, kThreads);
    const int i = next[static_cast<std::size_t>(thread)]++;
    EXPECT_EQ(timestamp, static_cast<std::uint64_t>(i));
    EXPECT_EQ(key, key_of(thread, i));
    const DebugValue expected = value_of(i);
    ASSERT_EQ(value.index(), expected.index());
    if (const auto* numbers = std::get_if<std::vector<int>>(&expected)) {
      EXPECT_EQ(std::get<std::vector<int>>(value), *numbers);
    } else if (const auto* number = std::get_if<int>(&expected)) {
      EXPECT_EQ(std::get<int>(value), *number);
    } else {
      EXPECT_EQ(std::get<float>(value), std::get<float>(expected));
    }
  };
  while (received < kThreads * kEach) {
    if (queue.pop(64, take) == 0) std::this_thread::yield();
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
  EXPECT_EQ(queue.used(), 0u);
  EXPECT_EQ(queue.pop(1, take), 0u);
}

TEST_F(RecorderTest, ConcurrencyPublishersRegistrationsAndRestarts) {
  DebugData::enabled = true;
  Options given = options();
  given.chunk_bytes = 4096;
  ASSERT_TRUE(blocksupport::recorder::install(given));
  DebugDataInternal store;
  store.start_websocket();
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 2000; ++i) {
        store.set("thread" + std::to_string(t), i);
        store.set("spectrum", std::vector<float>(64, static_cast<float>(i)));
      }
    });
  }
  threads.emplace_back([&store, &running] {
    Quenvar::Block block("block");
    Quenvar::BlockConfiguration first, second;
    first.set("gain", 1.0);
    while (running) {
      store.register_block(block, first, second);
      store.unregister_block(block);
    }
  });
  // A restart replaces the recording while publishers run: a second file.
  store.start_websocket();
  for (int t = 0; t < 4; ++t) threads[static_cast<std::size_t>(t)].join();
  running = false;
  threads.back().join();
  store.stop_websocket();
  EXPECT_EQ(files_in(dir_).size(), 2u);
  for (const auto& log : captured_logs()) EXPECT_EQ(log.level, 4) << log.text;
}

// Every file, the rotated ones too, opens with the registered blocks (also none), and every one of
// its messages decodes to the value published, the first after the blocks included (a rotation
// writes the blocks' message while that value is being written).
TEST_F(RecorderTest, EveryMessageOfEveryRotatedFileDecodesToItsValue) {
  DebugData::enabled = true;
  Options given = options();
  given.file_bytes = 256 << 10;
  given.chunk_bytes = 16 << 10;
  given.queue_bytes = 64 << 20;  // room for every publication, however late the thread runs
  ASSERT_TRUE(blocksupport::recorder::install(given));
  DebugDataInternal store;
  store.start_websocket();
  // A registered block, with a setting long enough that its message takes more room than a value.
  Quenvar::Block block("spectrum_block");
  Quenvar::BlockConfiguration first, second;
  first.set("label", std::string(300, 'x'));
  store.register_block(block, first, second);
  const std::string registered = encoded_blocks({Enc::snapshot_block(block, first, second)});
  std::map<std::string, std::deque<std::string>> expected;  // by topic, in order
  std::size_t published = 0;
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 3000; ++k) {
      const std::string key = "key" + std::to_string(k);
      const DebugValue value = k % 3 == 0 ? DebugValue(noise(static_cast<std::uint32_t>(k), 16))
                                          : DebugValue(k * 1000 + round);
      store.set(key, value);
      expected[Enc::topic_for_key(key)].push_back(encoded(value));
      ++published;
    }
  }
  store.stop_websocket();
  const auto files = read_recordings(dir_);
  ASSERT_GT(files.size(), 3u);
  std::size_t seen = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE("file " + std::to_string(f));
    const auto& messages = files[f].messages;
    ASSERT_GT(messages.size(), 1u);
    // The first file opens with none: the block registered after the start follows.
    EXPECT_EQ(messages[0].topic, Enc::kBlocksTopic);
    EXPECT_EQ(messages[0].data, f == 0 ? encoded_blocks({}) : registered);
    for (std::size_t i = 1; i < messages.size(); ++i) {
      if (messages[i].topic == Enc::kBlocksTopic) {
        EXPECT_EQ(f, 0u);
        EXPECT_EQ(messages[i].data, registered);
        continue;
      }
      std::deque<std::string>& left = expected[messages[i].topic];
      ASSERT_FALSE(left.empty()) << messages[i].topic;
      ASSERT_EQ(messages[i].data, left.front()) << messages[i].topic << ", message " << i;
      left.pop_front();
      ++seen;
    }
  }
  EXPECT_EQ(seen, published);
}

// The blocks live in the store's shared state: a recording started later names the blocks still
// registered, and tells of their unregistration.
// Log times are the wall clock's (the store's timestamps and the file's offset to the wall
// clock, in its metadata), publish times the store's own.
TEST_F(RecorderTest, LogTimesAreTheWallClocksAndTheOffsetIsInTheFile) {
  struct Case {
    const char* name;
    bool ring;
  };
  for (const Case& row : {Case{"file", false}, Case{"ring", true}}) {
    SCOPED_TRACE(row.name);
    for (const auto& name : files_in(dir_)) std::remove((dir_ + "/" + name).c_str());
    Options options = this->options();
    if (row.ring) {
      options.ring_seconds = std::chrono::seconds(10);
      options.ring_signal = 0;
    }
    auto recording = Recording::open(options);
    ASSERT_NE(recording, nullptr);
    const std::uint64_t stamp = blocksupport::recorder::steady_ms();
    recording->publish("frame", 1, stamp);
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    if (row.ring) {
      ASSERT_FALSE(blocksupport::recorder::save_ring().empty());
    }
    recording.reset();
    const auto files = read_recordings(dir_);
    ASSERT_EQ(files.size(), 1u);
    const auto& file = files[0];
    const std::int64_t offset =
        std::stoll(file.metadata.at("blocksupport").at("log_time_offset_ns"));
    bool found = false;
    for (const auto& message : file.messages) {
      if (message.topic != "/frame") continue;
      found = true;
      EXPECT_EQ(message.publish_time_ns, stamp * 1000000);
      EXPECT_EQ(static_cast<std::int64_t>(message.log_time_ns),
                static_cast<std::int64_t>(stamp * 1000000) + offset);
      EXPECT_LT(std::llabs(static_cast<long long>(message.log_time_ns) - wall), 1000000000LL);
    }
    EXPECT_TRUE(found);
  }
}

// A file size near the chunk bound: a file still holds many chunks, not one small compressed
// chunk each (the open chunk counts uncompressed towards the file's size).
TEST_F(RecorderTest, AFileSizeNearTheChunkBoundStillFillsItsFiles) {
  Options options = this->options();
  options.file_bytes = std::uint64_t{1} << 20;
  options.chunk_bytes = std::size_t{1} << 20;
  auto recording = Recording::open(options);
  ASSERT_NE(recording, nullptr);
  // 8 MB that zstd shrinks about a hundredfold, in step with the recorder's thread.
  auto& queue = blocksupport::recorder::RecordingTestAccess::queue(*recording);
  std::vector<float> samples(1024);
  for (int i = 0; i < 2000; ++i) {
    for (std::size_t j = 0; j < samples.size(); ++j) samples[j] = static_cast<float>((i + j) % 7);
    recording->publish("samples", samples, static_cast<std::uint64_t>(i));
    while (queue.used() > (std::size_t{4} << 20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  recording.reset();
  const auto files = read_recordings(dir_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].messages.size(), 2001u);  // and the registered blocks
}

// The folder removed while recording: said at level 2, and the recording goes on in the folder
// made again, or stops (here, where a file has taken the folder's name), saying which.
TEST_F(RecorderTest, ARemovedFolderIsSaidAndTheRecordingGoesOnOrStops) {
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "a file in its place" : "made again");
    const blocksupport::testkit::TempDir parent("recorder-removed");
    const std::string folder = parent.path().string() + "/recordings";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    Options options = this->options();
    options.folder = folder;
    auto recording = Recording::open(options);
    ASSERT_NE(recording, nullptr);
    recording->publish("before", 1, 1);
    std::filesystem::remove_all(folder);
    if (taken) std::ofstream(folder) << "not a folder";
    clear_captured_logs();
    // Said within a second or so of the removal; waits for a loaded machine.
    for (int i = 0; i < 60000 && captured_logs().empty(); ++i) {
      recording->publish("waiting", i, 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    recording->publish("after", 3, 3);
    recording.reset();
    ASSERT_FALSE(captured_logs().empty());
    const LogRecord said = captured_logs()[0];
    EXPECT_EQ(said.level, 2);
    EXPECT_EQ(said.text.rfind("Recorder: the recording " + folder + "/debugdata-", 0), 0u)
        << said.text;
    if (taken) {
      EXPECT_NE(said.text.find("cannot make " + folder + " again"), std::string::npos) << said.text;
      EXPECT_NE(said.text.find("stopped recording"), std::string::npos) << said.text;
      continue;
    }
    EXPECT_NE(said.text.find("recording goes on in " + folder + "/debugdata-"), std::string::npos)
        << said.text;
    const auto files = read_recordings(folder);
    ASSERT_EQ(files.size(), 1u);
    bool after = false;
    for (const auto& message : files[0].messages) after |= message.topic == "/after";
    EXPECT_TRUE(after);
  }
}

TEST_F(RecorderTest, ARestartOpensItsFileWithTheBlocksStillRegistered) {
  DebugData::enabled = true;
  ASSERT_TRUE(blocksupport::recorder::install(options()));
  DebugDataInternal store;
  Quenvar::Block block("spectrum_block");
  Quenvar::BlockConfiguration first, second;
  first.set("gain", 2.5);
  second.set("ids", std::vector<int>{1, 2});
  store.start_websocket();
  store.register_block(block, first, second);
  store.set("frame", 1);
  store.stop_websocket();
  store.start_websocket();
  store.set("frame", 2);
  store.unregister_block(block);
  store.stop_websocket();
  const std::string none = encoded_blocks({});
  const std::string registered = encoded_blocks({Enc::snapshot_block(block, first, second)});
  const auto files = read_recordings(dir_);
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::pair<std::string, std::string>> messages[2];
  for (int f = 0; f < 2; ++f) {
    for (const auto& message : files[f].messages) {
      messages[f].emplace_back(message.topic, message.data);
    }
  }
  // A change of the blocks goes in after the values of the same pass of the recorder's thread.
  ASSERT_EQ(messages[0].size(), 3u);
  EXPECT_EQ(messages[0][0], std::make_pair(std::string(Enc::kBlocksTopic), none));
  std::sort(messages[0].begin() + 1, messages[0].end());
  EXPECT_EQ(messages[0][1], std::make_pair(std::string(Enc::kBlocksTopic), registered));
  EXPECT_EQ(messages[0][2], std::make_pair(std::string("/frame"), encoded(1)));
  ASSERT_EQ(messages[1].size(), 3u);
  EXPECT_EQ(messages[1][0], std::make_pair(std::string(Enc::kBlocksTopic), registered));
  std::sort(messages[1].begin() + 1, messages[1].end());
  EXPECT_EQ(messages[1][1], std::make_pair(std::string(Enc::kBlocksTopic), none));
  EXPECT_EQ(messages[1][2], std::make_pair(std::string("/frame"), encoded(2)));
}

// Channel ids are 16 bits: a file whose ids run out ends, and the next takes the other keys, each
// message on its own key's topic.
TEST_F(RecorderTest, SeventyThousandKeysKeepTheirTopics) {
  Options given = options();
  given.queue_bytes = std::size_t{256} << 20;
  auto recording = Recording::open(given);
  ASSERT_NE(recording, nullptr);
  constexpr int kKeys = 70000;
  {
    std::lock_guard<std::mutex> hold(blocksupport::recorder::RecordingTestAccess::gate(*recording));
    for (int k = 0; k < kKeys; ++k) recording->publish("k" + std::to_string(k), k, 1);
  }
  recording.reset();
  const auto files = read_recordings(dir_);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].topics.size(), 65535u);
  std::vector<bool> seen(kKeys, false);
  for (const auto& file : files) {
    for (const auto& message : file.messages) {
      if (message.topic == Enc::kBlocksTopic) continue;
      ASSERT_EQ(message.topic.substr(0, 2), "/k");
      const int k = std::stoi(message.topic.substr(2));
      ASSERT_TRUE(k >= 0 && k < kKeys);
      EXPECT_FALSE(seen[static_cast<std::size_t>(k)]) << message.topic;
      seen[static_cast<std::size_t>(k)] = true;
      ASSERT_EQ(message.data, encoded(k)) << message.topic;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kKeys);
}

// Process B records into the folder, its file growing; process A records there too with a small
// budget and many rotations. A never deletes B's open file, and says once that the folder stays
// over its budget.
TEST_F(RecorderTest, TheBudgetLeavesAnotherProcesssOpenRecording) {
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  constexpr int kEach = 100;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Options b = options();
    b.chunk_bytes = 4 << 10;  // its file grows on the disk as it records
    int status = 1;
    {
      auto recording = Recording::open(b);
      if (recording != nullptr) {
        for (int i = 0; i < kEach; ++i) {
          recording->publish("b", noise(static_cast<std::uint32_t>(i)),
                             static_cast<std::uint64_t>(i + 1));
        }
        // Ready once most of it is in the file.
        const std::string mine = "-pid" + std::to_string(getpid()) + "-";
        for (bool grown = false; !grown;) {
          for (const auto& name : files_in(dir_)) {
            struct stat status_of;
            if (name.find(mine) != std::string::npos &&
                stat((dir_ + "/" + name).c_str(), &status_of) == 0 &&
                status_of.st_size > 256 << 10) {
              grown = true;
            }
          }
          if (!grown) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        char c = 'r';
        if (write(ready[1], &c, 1) == 1 && read(go[0], &c, 1) == 1) status = 0;
        for (int i = kEach; i < 2 * kEach; ++i) {
          recording->publish("b", noise(static_cast<std::uint32_t>(i)),
                             static_cast<std::uint64_t>(i + 1));
        }
      }
    }
    _exit(status);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  {
    Options a = options();
    a.file_bytes = 65536;
    a.folder_bytes = 196608;
    a.chunk_bytes = 4 << 10;
    auto recording = Recording::open(a);
    ASSERT_NE(recording, nullptr);
    for (int i = 0; i < 200; ++i) {
      // Paced, so that nothing is dropped, whatever the machine's load.
      while (blocksupport::recorder::RecordingTestAccess::queue(*recording).used() > (1 << 20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      recording->publish("a", noise(static_cast<std::uint32_t>(1000 + i)), 1);
    }
  }
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string theirs = "-pid" + std::to_string(child) + "-";
  std::vector<std::string> names_of_b;
  for (const auto& name : files_in(dir_)) {
    if (name.find(theirs) != std::string::npos) names_of_b.push_back(name);
  }
  ASSERT_EQ(names_of_b.size(), 1u);
  const auto file = McapTestReader::read_mcap(dir_ + "/" + names_of_b[0]);
  ASSERT_EQ(file.error, "");
  int i = 0;
  for (const auto& message : file.messages) {
    if (message.topic != "/b") continue;
    ASSERT_EQ(message.data, encoded(noise(static_cast<std::uint32_t>(i)))) << i;
    ++i;
  }
  EXPECT_EQ(i, 2 * kEach);
  int over = 0;
  for (const auto& log : captured_logs()) {
    if (log.text.find("of them are open in other recordings and stay") != std::string::npos) {
      ++over;
      EXPECT_EQ(log.level, 2);
      EXPECT_EQ(log.text.rfind("Recorder: the recordings in " + dir_ + " take ", 0), 0u)
          << log.text;
    }
  }
  EXPECT_EQ(over, 1);
}

// Starts in the same millisecond, from two threads, each get a name of their own.
TEST_F(RecorderTest, FourHundredConcurrentStartsEachGetAFile) {
  DebugData::enabled = true;
  ASSERT_TRUE(blocksupport::recorder::install(options()));
  DebugDataInternal store;
  std::vector<std::thread> starters;
  for (int t = 0; t < 2; ++t) {
    starters.emplace_back([&store] {
      for (int i = 0; i < 200; ++i) store.start_websocket();
    });
  }
  for (auto& starter : starters) starter.join();
  store.stop_websocket();
  EXPECT_EQ(read_recordings(dir_).size(), 400u);
  const auto logs = captured_logs();
  EXPECT_EQ(logs.size(), 400u);
  for (const auto& log : logs) {
    EXPECT_EQ(log, (LogRecord{4, "Recorder: recording into " + dir_}));
  }
}

// Sizes given in code that the machine cannot hold are refused with the option's name, and the
// factory's refusal leaves the store as it was.
TEST_F(RecorderTest, AQueueTooLargeIsRefusedByName) {
  DebugData::enabled = true;
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1} << 50, SIZE_MAX}) {
    SCOPED_TRACE(bytes);
    clear_captured_logs();
    Options given = options();
    given.queue_bytes = bytes;
    ASSERT_TRUE(blocksupport::recorder::install(given));
    DebugDataInternal store;
    store.start_websocket();
    store.set("frame", 1);
    store.stop_websocket();
    const auto logs = captured_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, 2);
    EXPECT_EQ(logs[0].text.rfind("Recorder: Options::queue_bytes must be more than 0 and at most "
                                 "this machine's memory (",
                                 0),
              0u)
        << logs[0].text;
  }
  EXPECT_TRUE(files_in(dir_).empty());
}

// A queue within the machine's memory that cannot be allocated (here: the address space is
// limited) is refused with one line, and the store keeps running. In a child process, whose
// limit ends with it; not under the sanitizers, whose shadow memory needs the address space.
TEST_F(RecorderTest, AQueueThatCannotBeAllocatedIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#else
  constexpr int kLimitNotApplied = 3;
  const std::size_t memory = static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES)) *
                             static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = std::size_t{2} << 30;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    // An emulator (qemu-user) takes the limit without applying it to the guest's mappings: then
    // nothing can be refused, and the test says so instead of failing.
    void* const beyond = mmap(nullptr, std::size_t{3} << 30, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (beyond != MAP_FAILED) _exit(kLimitNotApplied);
    DebugData::enabled = true;
    Options given = options();
    given.queue_bytes = memory / 2;
    blocksupport::recorder::install(given);
    DebugDataInternal store;
    store.start_websocket();
    store.set("frame", 1);
    store.stop_websocket();
    const auto logs = captured_logs();
    const bool refused =
        logs.size() == 1 && logs[0].level == 2 &&
        logs[0].text == "Recorder: cannot hold a queue of " + std::to_string(memory / 2) +
                            " bytes (Options::queue_bytes): out of memory; not recording";
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kLimitNotApplied) {
    GTEST_SKIP() << "the address-space limit is not applied here (an emulator)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(files_in(dir_).empty());
#endif
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(RecorderTest, TheQueuesMemoryIsTouchedAsItFills) {
  Options given = options();
  given.queue_bytes = std::size_t{1} << 30;
  const std::size_t before = resident_bytes();
  auto recording = Recording::open(given);
  ASSERT_NE(recording, nullptr);
  // Half of the gigabyte are slots: none of them written yet.
  EXPECT_LT(resident_bytes(), before + (std::size_t{64} << 20));
  for (int i = 0; i < 1000; ++i) recording->publish("frame", i, 1);
  recording.reset();
  EXPECT_EQ(read_recordings(dir_).size(), 1u);
}

// One thread may fill the whole queue: its ring goes on in every block of the pool but those
// that the other rings hold (one each).
TEST(RecorderQueue, OneThreadMayFillTheQueue) {
  blocksupport::recorder::PublicationQueue queue(64 << 10);  // 128 slots, in 16 blocks of 8
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) accepted += queue.push("frame", i, static_cast<std::uint64_t>(i));
  EXPECT_EQ(accepted, 128 - 4 * 8);
  EXPECT_EQ(queue.refused(), static_cast<std::uint64_t>(1000 - accepted));
  EXPECT_EQ(queue.refused_on_this_thread(), queue.refused());
  int next = 0;
  EXPECT_EQ(queue.pop(SIZE_MAX,
                      [&next](std::string_view key, const DebugValue& value, std::uint64_t time) {
                        EXPECT_EQ(key, "frame");
                        EXPECT_EQ(std::get<int>(value), next);
                        EXPECT_EQ(time, static_cast<std::uint64_t>(next));
                        ++next;
                      }),
            static_cast<std::size_t>(accepted));
  // Given back, but for the block the ring filled last, which the reader leaves to the pool once
  // it moves on past it.
  accepted = 0;
  for (int i = 0; i < 1000; ++i) accepted += queue.push("frame", i, 1);
  EXPECT_EQ(accepted, 128 - 4 * 8 - 8);
}

// A publisher calls the system only to end the reader's long sleep: never while the reader polls,
// and once per sleep.
TEST(RecorderQueue, PublishersWakeTheReaderOnlyFromItsLongSleep) {
  blocksupport::recorder::PublicationQueue queue(1 << 20);
  const auto drain = [&queue] {
    while (queue.pop(4096, [](std::string_view, const DebugValue&, std::uint64_t) {}) > 0) {
    }
  };
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&queue, t] {
      for (int i = 0; i < 500; ++i) {
        queue.push("thread" + std::to_string(t), i, 1);
        queue.push("array", std::make_shared<const DebugValue>(std::vector<float>(64)), 1);
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    drain();
    queue.wait(std::chrono::milliseconds(1), false);  // the reader's short poll
  }
  for (auto& publisher : publishers) publisher.join();
  drain();
  EXPECT_EQ(queue.wakes(), 0u);
  bool woken = false;
  std::thread reader([&] { woken = queue.wait(std::chrono::minutes(5), true); });
  while (!queue.reader_sleeping()) std::this_thread::yield();
  for (int i = 0; i < 10; ++i) queue.push("frame", i, 1);
  reader.join();
  // Woken, or (had the publications come just before it slept) it saw them itself.
  EXPECT_EQ(queue.wakes(), woken ? 1u : 0u);
  drain();
  const std::uint64_t wakes = queue.wakes();
  for (int i = 0; i < 10; ++i) queue.push("frame", i, 1);
  EXPECT_EQ(queue.wakes(), wakes);
}

// Another component on the same store keeps the blocks in the same shared state, as the live view
// does, here from a copy of the shared code of its own (as each component's library has one).
class BlocksOnlyWebsocket : public DebugDataWebsocket {
 public:
  explicit BlocksOnlyWebsocket(std::shared_ptr<DebugDataState> state) : blocks_(std::move(state)) {}
  void publish(const std::string&, const DebugValue&, std::uint64_t) override {}
  RegisteredBlock register_block(Quenvar::Block& block, const Quenvar::BlockConfiguration& first,
                                 const Quenvar::BlockConfiguration& second) override {
    blocks_.put(Enc::snapshot_block(block, first, second));
    return RegisteredBlock(block);
  }
  void unregister_block(std::string name) noexcept override {
    try {
      blocks_.erase(name);
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  Enc::SharedBlocks blocks_;
};

std::unique_ptr<DebugDataWebsocket> make_blocks_only(std::shared_ptr<DebugDataState> state,
                                                     DebugDataInternal&) {
  return std::make_unique<BlocksOnlyWebsocket>(std::move(state));
}

TEST_F(RecorderTest, ConcurrencyBlocksAreSharedWithAnotherComponent) {
  DebugData::enabled = true;
  ASSERT_TRUE(blocksupport::recorder::install(options()));
  ASSERT_TRUE(add_debugdata_websocket_factory(&make_blocks_only));
  struct Unregister {
    ~Unregister() { remove_debugdata_websocket_factory(&make_blocks_only); }
  } unregister;
  DebugDataInternal store;
  Quenvar::Block kept("kept");
  Quenvar::BlockConfiguration first, second;
  first.set("gain", 1.0);
  store.start_websocket();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&store, &first, &second, t] {
      Quenvar::Block block("block" + std::to_string(t));
      for (int i = 0; i < 300; ++i) {
        store.register_block(block, first, second);
        store.unregister_block(block);
      }
    });
  }
  store.register_block(kept, first, second);
  // A start while they run: both components made again, on the same state.
  store.start_websocket();
  for (auto& thread : threads) thread.join();
  remove_debugdata_websocket_factory(&make_blocks_only);
  // The recorder alone now: its new file opens with the block still registered.
  store.start_websocket();
  store.stop_websocket();
  const auto files = read_recordings(dir_);
  ASSERT_EQ(files.size(), 3u);
  ASSERT_FALSE(files[2].messages.empty());
  EXPECT_EQ(files[2].messages[0].topic, Enc::kBlocksTopic);
  EXPECT_EQ(files[2].messages[0].data, encoded_blocks({Enc::snapshot_block(kept, first, second)}));
}

}  // namespace
