// The recorder's C++ suite: when it records and when it refuses, its settings, the queue between
// publishers and its thread, and the folder's names and budget. What the files hold is checked by
// the Node tests, with readers of other projects.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blocksupport/testkit/log_capture.h"
#include "crash_writer.h"
#include "debug_data.h"
#include "folder.h"
#include "publication_queue.h"
#include "recorder.h"
#include "recording_impl.h"

namespace Recorder {

struct RecordingTestAccess {
  // The recorder's thread takes this lock for each pass over the queue.
  static std::mutex& gate(Recording& recording) { return recording.impl->gate; }
  static FlightRing& ring(Recording& recording) { return *recording.impl->ring; }
};

}  // namespace Recorder

namespace {

using Recorder::Options;
using Recorder::Recording;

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

class RecorderTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    char pattern[] = "/tmp/recorder-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    was_enabled_ = DebugData::enabled;
  }
  void TearDown() override {
    DebugData::enabled = was_enabled_;
    for (const auto& name : files_in(dir_)) unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }
  Options options() const {
    Options result;
    result.folder = dir_;
    return result;
  }

  std::string dir_;
  bool was_enabled_ = false;
};

TEST_F(RecorderTest, NoFileWhilePublishingIsOff) {
  DebugData::enabled = false;
  ASSERT_TRUE(Recorder::install(options()));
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
  ASSERT_TRUE(Recorder::install(options()));
  {
    DebugDataInternal store;
    store.start_websocket();
    store.set("frame", 1);
    EXPECT_EQ(captured_logs(), (std::vector<LogRecord>{{4, "Recorder: recording into " + dir_}}));
  }
  const auto names = files_in(dir_);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(Recorder::is_recording_name(names[0])) << names[0];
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
  const Row rows[] = {{dir_ + "/missing", std::strerror(ENOENT)},
                      {file, std::strerror(ENOTDIR)},
                      {"", std::strerror(ENOENT)},
                      {"/proc", ""}};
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
    std::lock_guard<std::mutex> hold(Recorder::RecordingTestAccess::gate(*recording));
    for (int i = 0; i < 100; ++i) recording->publish("spectrum", big, 1);
    // Of 64 KiB, three quarters (48 KiB) hold arrays: twelve of the 4 KiB publications.
    EXPECT_EQ(recording->dropped(), 88u);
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
  };
  setenv("BLOCKSUPPORT_RECORD", dir_.c_str(), 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + "=" + row.value);
    clear_captured_logs();
    setenv(row.name, row.value, 1);
    const std::optional<Options> read = Recorder::options_from_environment();
    unsetenv(row.name);
    EXPECT_EQ(read.has_value(), row.valid);
    if (!row.valid) {
      ASSERT_EQ(captured_logs().size(), 1u);
      EXPECT_EQ(captured_logs()[0].level, 2);
      continue;
    }
    EXPECT_TRUE(captured_logs().empty());
    EXPECT_EQ(read->folder, dir_);
    const std::string name = row.name;
    if (name == "BLOCKSUPPORT_RECORD_FILE_SIZE") {
      EXPECT_EQ(read->file_bytes, 16u << 20);
    }
    if (name == "BLOCKSUPPORT_RECORD_BUDGET") {
      EXPECT_EQ(read->folder_bytes, 2ull << 30);
    }
    if (name == "BLOCKSUPPORT_RECORD_QUEUE") {
      EXPECT_EQ(read->queue_bytes, 65536u);
    }
    if (name == "BLOCKSUPPORT_RECORD_SYNC_SECONDS") {
      EXPECT_EQ(read->sync_interval, std::chrono::seconds(2));
    }
  }
  const std::optional<Options> defaults = Recorder::options_from_environment();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->file_bytes, 64u << 20);
  EXPECT_EQ(defaults->folder_bytes, 512u << 20);
  EXPECT_EQ(defaults->queue_bytes, 8u << 20);
  EXPECT_EQ(defaults->sync_interval, std::chrono::seconds(5));
  unsetenv("BLOCKSUPPORT_RECORD");
  EXPECT_FALSE(Recorder::options_from_environment().has_value());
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
  };
  setenv("BLOCKSUPPORT_RECORD", dir_.c_str(), 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + "=" + row.value);
    clear_captured_logs();
    setenv(row.name, row.value, 1);
    const std::optional<Options> read = Recorder::options_from_environment();
    unsetenv(row.name);
    ASSERT_EQ(read.has_value(), row.valid);
    if (!row.valid) {
      ASSERT_EQ(captured_logs().size(), 1u);
      EXPECT_EQ(captured_logs()[0].level, 2);
      EXPECT_NE(captured_logs()[0].text.find(row.name), std::string::npos);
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
  const std::optional<Options> defaults = Recorder::options_from_environment();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->ring_seconds, std::chrono::seconds(0));
  EXPECT_EQ(defaults->ring_bytes, 64u << 20);
  EXPECT_EQ(defaults->ring_chunk_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(defaults->ring_signal, SIGUSR2);
  unsetenv("BLOCKSUPPORT_RECORD");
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
    ASSERT_GT(
        Recorder::format_recording_name(name, sizeof name, row.unix_ms, row.pid, row.sequence), 0u);
    EXPECT_EQ(std::string(name), Recorder::recording_name(row.unix_ms, row.pid, row.sequence));
  }
  char small[16];
  EXPECT_EQ(Recorder::format_recording_name(small, sizeof small, 0, 1, 1), 0u);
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
      if (Recorder::is_recording_name(name)) out.push_back(name);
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
  EXPECT_EQ(Recorder::save_ring(), "");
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
    std::lock_guard<std::mutex> hold(Recorder::RecordingTestAccess::gate(*recording));
    for (auto& path : paths) callers.emplace_back([&path] { path = Recorder::save_ring(); });
    Recorder::RingTrigger& trigger = Recorder::RecordingTestAccess::ring(*recording).trigger();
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
  ASSERT_TRUE(Recorder::install(ring_options()));
  {
    DebugDataInternal store;
    store.start_websocket();
    store.set("frame", 1);
    store.start_websocket();
    store.set("frame", 2);
    EXPECT_NE(handler_of(SIGSEGV), segv_before);
    EXPECT_FALSE(default_disposition(SIGUSR2));
    const std::string path = Recorder::save_ring();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(recordings().size(), 1u);
    store.stop_websocket();
    EXPECT_EQ(Recorder::save_ring(), "");
  }
  EXPECT_EQ(handler_of(SIGSEGV), segv_before);
  EXPECT_TRUE(default_disposition(SIGUSR2));
  EXPECT_EQ(recordings().size(), 1u);
  EXPECT_EQ(files_in(dir_).size(), 1u);  // no crash file left
  Recorder::install(options());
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

TEST(RecorderFolder, NamesSortAsStartTimes) {
  // Start times in ascending order, across a second, a day and a year.
  const std::int64_t times[] = {1766597073123, 1766597073999, 1766597074000,
                                1766620800000, 1798761599999, 1798761600000};
  std::vector<std::string> names;
  for (std::int64_t time : times) names.push_back(Recorder::recording_name(time, 42, 1));
  EXPECT_EQ(names[0], "debugdata-20251224T172433.123Z-pid42-0001.mcap");
  for (std::size_t i = 1; i < names.size(); ++i) {
    EXPECT_LT(names[i - 1], names[i]);
    EXPECT_TRUE(Recorder::is_recording_name(names[i]));
  }
  EXPECT_LT(Recorder::recording_name(times[0], 42, 1), Recorder::recording_name(times[0], 42, 2));
  EXPECT_FALSE(Recorder::is_recording_name("notes.mcap"));
  EXPECT_FALSE(Recorder::is_recording_name("debugdata-x.txt"));
}

TEST_F(RecorderTest, BudgetDeletesTheOldestRecordingsOnly) {
  const std::string names[] = {Recorder::recording_name(1000, 1, 1),
                               Recorder::recording_name(2000, 1, 1),
                               Recorder::recording_name(3000, 1, 1)};
  for (const auto& name : names) std::ofstream(dir_ + "/" + name) << std::string(100, 'x');
  std::ofstream(dir_ + "/notes.txt") << std::string(1000, 'x');
  // 300 bytes of recordings, 250 allowed less 100 reserved for the next file: two must go, but
  // the oldest is the one kept.
  EXPECT_EQ(Recorder::enforce_budget(dir_, 250, 100, names[0]), 2);
  EXPECT_EQ(files_in(dir_), (std::vector<std::string>{names[0], "notes.txt"}));
  EXPECT_EQ(Recorder::enforce_budget(dir_, 250, 100, ""), 0);
  EXPECT_EQ(Recorder::enforce_budget(dir_, 250, 200, ""), 1);
  EXPECT_EQ(files_in(dir_), std::vector<std::string>{"notes.txt"});
}

// Every publication of every thread arrives once, in its thread's order, with its key (short keys
// travel in the slot, long ones beside it), its timestamp and its value, plain or shared, while
// the small queue fills and empties many times over.
TEST(RecorderQueue, ConcurrencyKeepsEveryPublicationOfEveryThreadInOrder) {
  Recorder::PublicationQueue queue(16 << 10);
  constexpr int kThreads = 4, kEach = 20000;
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
  ASSERT_TRUE(Recorder::install(given));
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

}  // namespace
