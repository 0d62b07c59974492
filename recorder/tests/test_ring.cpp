// Ring mode (flight recorder): its settings, its triggers and signals, what a saved file and a
// crash file hold, the memory bound and the window, crashes on any thread.
#include "recorder_test_support.h"

namespace {

using namespace recorder_tests;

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

// Recording names, spelt by one formatter that the crash handler calls too (no snprintf, no
// gmtime): the civil date of any day, and crash files named as such.
TEST(RecorderRing, RecordingNamesOfFilesAndCrashFiles) {
  struct Row {
    std::int64_t unix_ms;
    long pid;
    unsigned sequence;
    bool crash;
    const char* name;
  };
  const Row rows[] = {
      {0, 1, 1, false, "debugdata-19700101T000000.000Z-pid1-0001.mcap"},
      {1766597073123, 4242, 1, false, "debugdata-20251224T172433.123Z-pid4242-0001.mcap"},
      {951782400000, 7, 12, true, "debugdata-20000229T000000.000Z-pid7-0012-crash.mcap"},
      {4107542399999, 4194304, 9999, false, "debugdata-21000228T235959.999Z-pid4194304-9999.mcap"},
      {4107542400000, 99, 12345, true, "debugdata-21000301T000000.000Z-pid99-12345-crash.mcap"},
      {253402300799999, 1, 2, false, "debugdata-99991231T235959.999Z-pid1-0002.mcap"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(blocksupport::recorder::recording_name(row.unix_ms, row.pid, row.sequence, row.crash),
              row.name);
    char name[128];
    ASSERT_EQ(blocksupport::recorder::format_recording_name(name, sizeof name, row.unix_ms, row.pid,
                                                            row.sequence, row.crash),
              std::strlen(row.name));
    EXPECT_STREQ(name, row.name);
    EXPECT_TRUE(blocksupport::recorder::is_recording_name(name));
  }
  char small[16];
  EXPECT_EQ(blocksupport::recorder::format_recording_name(small, sizeof small, 0, 1, 1, true), 0u);
}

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
      blocksupport::recorder::RecordingTestAccess::close_chunk(*recording);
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
          blocksupport::recorder::RecordingTestAccess::close_chunk(*recording);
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
      blocksupport::recorder::RecordingTestAccess::close_chunk(*recording);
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

}  // namespace
