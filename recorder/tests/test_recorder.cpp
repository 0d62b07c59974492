// A recording into rotated files: when it records and when it refuses, its settings, the folder's
// names and budget, and what the files hold, every message decoded.
#include "recorder_test_support.h"

namespace {

using namespace recorder_tests;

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

TEST_F(RecorderTest, ConcurrencyPublishersRegistrationsAndRestarts) {
  DebugData::enabled = true;
  Options given = options();
  given.chunk_bytes = 4096;
  // Room for every publication below even if the recorder's thread never ran (16000, where the
  // default queue has slots for about 16000): the test may not depend on that thread keeping up,
  // which it does not under emulation on two busy processors.
  given.queue_bytes = std::size_t{32} << 20;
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
    if (taken) {
      // A file takes the folder's place in one step, since the recorder may look at any moment:
      // the folder and a file made beside it swap names, then the folder goes.
      const std::string file = parent.path().string() + "/not-a-folder";
      std::ofstream(file) << "not a folder";
      ASSERT_EQ(renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE), 0)
          << std::strerror(errno);
      std::filesystem::remove_all(file);
    } else {
      std::filesystem::remove_all(folder);
    }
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
