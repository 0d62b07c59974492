// Output of the debug-data store: JSON export, snapshot file, text formatting and the C entry
// points.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "blocksupport/testkit/debug_data_test.h"
#include "blocksupport/testkit/temp_dir.h"
#include "debug_data.h"
#include "debug_data_c_api.h"
#include "debug_data_seam.h"

namespace {

namespace fs = std::filesystem;

const char kSaveFailed[] = "Failed to rename temp file when saving debug data.";

// Returns `pattern` with every "@name" replaced by the decimal timestamp that follows it in
// `timestamps`; the timestamps are the store's own, read back after publishing.
std::string with_timestamps(std::string pattern,
                            const std::map<std::string, std::uint64_t>& timestamps) {
  for (const auto& [name, timestamp] : timestamps) {
    const std::string placeholder = "@" + name;
    for (auto at = pattern.find(placeholder); at != std::string::npos;
         at = pattern.find(placeholder)) {
      pattern.replace(at, placeholder.size(), std::to_string(timestamp));
    }
  }
  return pattern;
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A store of its own with publishing switched on (the kit's fixture restores the switch
// afterwards).
class DebugDataOutputTest : public blocksupport::testkit::DebugDataTest {
 protected:
  // Publishes `value` under `key` and returns the timestamp the store recorded.
  std::uint64_t publish(const std::string& key, const DebugValue& value) {
    store.set(key, value);
    return store.get_with_timestamp(key).second;
  }

  DebugDataInternal store;
};

// Adds a fresh temporary directory, removed with its contents afterwards.
class DebugDataFilesTest : public DebugDataOutputTest {
 protected:
  const blocksupport::testkit::TempDir folder_{"debug-data-output"};
  const fs::path dir = folder_.path();
};

using DebugDataJson = DebugDataOutputTest;
using DebugDataFillMap = DebugDataOutputTest;
using DebugDataFormat = DebugDataOutputTest;
using DebugDataSnapshot = DebugDataFilesTest;
using DebugDataCInterface = DebugDataFilesTest;
using DebugDataExportConcurrency = DebugDataOutputTest;

// One value of every alternative, in index order.
std::vector<DebugValue> one_of_each_alternative() {
  return {std::string("text"),
          7,
          2.5f,
          true,
          std::vector<int>{1, 2},
          std::vector<std::vector<int>>{{1}, {2, 3}},
          std::vector<float>{0.5f},
          DebugFormats::MultiPlot(),
          DebugFormats::XYdata(3),
          DebugFormats::BWImage(2, 2),
          DebugFormats::RGBImage(2, 2)};
}

// ---------------------------------------------------------------------------------------------
// JSON export

TEST_F(DebugDataJson, EmptyStoreGivesBracesAndNullAtEveryIndent) {
  for (const int indent : {-8, -1, 0, 1, 2, 8}) {
    SCOPED_TRACE(indent);
    EXPECT_EQ(store.to_json(indent), "{}");
    EXPECT_EQ(store.to_json_no_timestamps(indent), "null");
  }
}

TEST_F(DebugDataJson, LayoutFollowsIndent) {
  const std::map<std::string, std::uint64_t> timestamps = {{"a", publish("a", 1)},
                                                           {"b", publish("b", 2.5f)}};
  struct Row {
    int indent;
    std::string timestamped;
    std::string plain;
  };
  const std::string one_line =
      R"({"a":{"timestamp":@a,"value":null},"b":{"timestamp":@b,"value":null}})";
  const Row rows[] = {
      {-1, one_line, R"({"a":null,"b":null})"},
      {-5, one_line, R"({"a":null,"b":null})"},
      {0,
       "{\n\"a\": {\n\"timestamp\": @a,\n\"value\": null\n},\n"
       "\"b\": {\n\"timestamp\": @b,\n\"value\": null\n}\n}",
       "{\n\"a\": null,\n\"b\": null\n}"},
      {2,
       "{\n  \"a\": {\n    \"timestamp\": @a,\n    \"value\": null\n  },\n"
       "  \"b\": {\n    \"timestamp\": @b,\n    \"value\": null\n  }\n}",
       "{\n  \"a\": null,\n  \"b\": null\n}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.indent);
    EXPECT_EQ(store.to_json(row.indent), with_timestamps(row.timestamped, timestamps));
    EXPECT_EQ(store.to_json_no_timestamps(row.indent), row.plain);
  }
  // The virtual operation of the interface gives the same text.
  IDebugDataInternal& interface = store;
  EXPECT_EQ(interface.to_json(-1), with_timestamps(one_line, timestamps));
}

TEST_F(DebugDataJson, MembersComeInByteOrderOfKeys) {
  for (const char* key : {"b", "B", "a", "ab", ""}) publish(key, 1);
  EXPECT_EQ(store.to_json_no_timestamps(-1), R"({"":null,"B":null,"a":null,"ab":null,"b":null})");
}

TEST_F(DebugDataJson, KeysAreEscapedByTheLibraryRules) {
  struct Row {
    std::string key;
    std::string written;  // the member name as serialised, quotes included
  };
  const Row rows[] = {
      {"q\"uote", R"("q\"uote")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\t", R"("tab\t")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.written);
    DebugDataInternal fresh;
    fresh.set(row.key, 1);
    const std::uint64_t timestamp = fresh.get_with_timestamp(row.key).second;
    EXPECT_EQ(fresh.to_json_no_timestamps(-1), "{" + row.written + ":null}");
    EXPECT_EQ(fresh.to_json(-1), "{" + row.written + ":{\"timestamp\":" +
                                     std::to_string(timestamp) + ",\"value\":null}}");
  }
}

TEST_F(DebugDataJson, InvalidUtf8KeyThrowsAndLeavesStoreUnchanged) {
  for (const std::string bad_key : {"\xFF", "ab\xC3", "\xC0\xAF", "\xED\xA0\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(bad_key));
    DebugDataInternal fresh;
    fresh.set("ok", 1);
    fresh.set(bad_key, std::vector<int>{4, 5});
    const DebugEntry before = fresh.get_with_timestamp(bad_key);
    const std::vector<std::string> keys_before = fresh.get_keys();
    ASSERT_EQ(keys_before.size(), 2u);

    for (const auto& to_text :
         {std::function<std::string()>([&] { return fresh.to_json(2); }),
          std::function<std::string()>([&] { return fresh.to_json_no_timestamps(-1); })}) {
      try {
        to_text();
        ADD_FAILURE() << "no exception";
      } catch (const nlohmann::json::type_error& error) {
        EXPECT_EQ(error.id, 316);  // invalid UTF-8
      }
    }
    EXPECT_EQ(fresh.get_keys(), keys_before);
    const DebugEntry after = fresh.get_with_timestamp(bad_key);
    EXPECT_EQ(std::get<std::vector<int>>(after.first), std::get<std::vector<int>>(before.first));
    EXPECT_EQ(after.second, before.second);
  }
}

TEST_F(DebugDataJson, EveryAlternativeExportsAsNull) {
  const std::vector<DebugValue> values = one_of_each_alternative();
  std::string expected_plain;
  std::map<std::string, std::uint64_t> timestamps;
  std::string expected_timestamped;
  for (std::size_t index = 0; index < values.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(dd_to_json(values[index]).is_null());
    const std::string key = (index < 10 ? "v0" : "v") + std::to_string(index);
    timestamps[key] = publish(key, values[index]);
    expected_plain += (index == 0 ? "{\"" : ",\"") + key + "\":null";
    expected_timestamped +=
        (index == 0 ? "{\"" : ",\"") + key + "\":{\"timestamp\":@" + key + ",\"value\":null}";
  }
  EXPECT_EQ(store.to_json_no_timestamps(-1), expected_plain + "}");
  EXPECT_EQ(store.to_json(-1), with_timestamps(expected_timestamped + "}", timestamps));
}

// ---------------------------------------------------------------------------------------------
// fill_map

TEST_F(DebugDataFillMap, ReplacesStoreKeysAndKeepsOthers) {
  std::map<std::string, DebugValue> out = {{"x", 1}, {"k", std::string("old")}};
  store.fill_map(out);  // empty store: nothing changes
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<int>(out["x"]), 1);
  EXPECT_EQ(std::get<std::string>(out["k"]), "old");

  publish("k", std::vector<float>{1.5f, 2.5f});
  publish("m", true);
  store.fill_map(out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::get<int>(out["x"]), 1);
  EXPECT_EQ(std::get<std::vector<float>>(out["k"]), (std::vector<float>{1.5f, 2.5f}));
  EXPECT_TRUE(std::get<bool>(out["m"]));

  // `out` holds copies: publishing afterwards leaves them alone.
  publish("k", 3);
  EXPECT_EQ(std::get<std::vector<float>>(out["k"]), (std::vector<float>{1.5f, 2.5f}));
}

// ---------------------------------------------------------------------------------------------
// Snapshot file

// Returns the names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(DebugDataSnapshot, FileHoldsToJsonTextAndNoTempRemains) {
  const fs::path target = dir / "snapshot.json";
  umask(022);
  store.to_file(target.string(), 2);
  EXPECT_EQ(read_file(target), "{}");
  // An ordinary new file's mode: 0666 less the umask, not the private mode of a temporary file.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);

  publish("a", 1);
  publish("b", std::string("x"));
  for (const int indent : {-1, 0, 2}) {
    SCOPED_TRACE(indent);
    store.to_file(target.string(), indent);
    EXPECT_EQ(read_file(target), store.to_json(indent));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"snapshot.json"});
  }
  EXPECT_TRUE(captured_logs().empty());
}

// Saves killed in the middle of writing (a child process that a write kills) leave their
// temporary files; the next completed save removes them, and keeps the one a save in progress
// holds (here a file of that name that this test holds locked, as such a save does).
TEST_F(DebugDataSnapshot, CompletedSaveRemovesTheTemporaryFilesOfKilledSaves) {
  const fs::path target = dir / "snapshot.json";
  for (int i = 0; i < 500; ++i) publish("key." + std::to_string(i), i);
  for (int killed = 0; killed < 3; ++killed) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      DebugDataTestAccess::snapshot_calls(store).write = [](int fd, const void* data,
                                                            std::size_t size) -> ssize_t {
        if (::write(fd, data, size / 2) < 0) _exit(3);
        ::kill(::getpid(), SIGKILL);
        return -1;
      };
      store.to_file(target.string(), 2);
      _exit(2);  // not reached: the write kills the save
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  ASSERT_EQ(names_in(dir).size(), 3u);  // three temporary files, no target
  const fs::path in_progress = dir / "snapshot.json-temp.Held01";
  const int held = ::open(in_progress.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const fs::path other = dir / "other.json-temp.Abc123";  // another target's
  std::ofstream(other) << "x";

  store.to_file(target.string(), 2);
  EXPECT_EQ(read_file(target), store.to_json(2));
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"other.json-temp.Abc123", "snapshot.json",
                                      "snapshot.json-temp.Held01"}));
  ::close(held);
  store.to_file(target.string(), 2);  // nobody holds it now
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"other.json-temp.Abc123", "snapshot.json"}));
  EXPECT_TRUE(captured_logs().empty());
}

TEST_F(DebugDataSnapshot, SecondSaveWithFewerKeysFullyReplacesFirst) {
  const fs::path target = dir / "snapshot.json";
  for (const char* key : {"first-long-key", "second-long-key", "z"}) publish(key, 1);
  store.to_file(target.string(), 2);
  const std::string first = read_file(target);

  store.erase("first-long-key");
  store.erase("second-long-key");
  store.to_file(target.string(), 2);
  const std::string second = read_file(target);
  EXPECT_LT(second.size(), first.size());
  EXPECT_EQ(second, store.to_json(2));
  EXPECT_EQ(second.find("long-key"), std::string::npos);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"snapshot.json"});
  EXPECT_TRUE(captured_logs().empty());
}

// What a failed save must leave alone: the kind of the target and, for a file, its bytes.
struct TargetState {
  bool exists;
  bool is_symlink;
  bool is_directory;
  std::string content;

  bool operator==(const TargetState& other) const {
    return exists == other.exists && is_symlink == other.is_symlink &&
           is_directory == other.is_directory && content == other.content;
  }
};

std::ostream& operator<<(std::ostream& out, const TargetState& state) {
  return out << "{exists " << state.exists << ", symlink " << state.is_symlink << ", directory "
             << state.is_directory << ", content \"" << state.content << "\"}";
}

TargetState state_of(const fs::path& target) {
  const fs::file_status status = fs::symlink_status(target);
  TargetState state{fs::exists(status), fs::is_symlink(status), fs::is_directory(status), ""};
  if (fs::is_regular_file(status)) state.content = read_file(target);
  return state;
}

// Lowers the file-size limit of this process for its lifetime, so that writing past `bytes`
// fails with EFBIG as on a full disk; the signal that would end the process is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_limit);
    saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_limit;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_limit);
    std::signal(SIGXFSZ, saved_handler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_limit{};
  void (*saved_handler)(int) = SIG_DFL;
};

TEST_F(DebugDataSnapshot, FailedSaveKeepsTargetAndLogsOnceAndLeavesNoTempFile) {
  struct Row {
    const char* name;
    // Prepares the directory and returns the target to save to.
    std::function<fs::path(DebugDataInternal&, const fs::path&)> prepare;
    bool disk_full;
  };
  const Row rows[] = {
      {"target in a missing directory",
       [](DebugDataInternal&, const fs::path& root) { return root / "missing" / "snap.json"; },
       false},
      {"target is a directory, so the rename fails",
       [](DebugDataInternal&, const fs::path& root) {
         fs::create_directories(root / "snap.json" / "inside");
         return root / "snap.json";
       },
       false},
      {"full disk while the temporary file is written",
       [](DebugDataInternal& saved, const fs::path& root) {
         const fs::path target = root / "snap.json";
         saved.to_file(target.string(), 2);  // the last good snapshot
         saved.set(std::string(64 * 1024, 'k'), 1);
         return target;
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path root = dir / std::to_string(&row - rows);
    fs::create_directory(root);
    DebugDataInternal saved;
    saved.set("a", 1);
    const fs::path target = row.prepare(saved, root);
    const TargetState before = state_of(target);
    const std::vector<std::string> names_before = names_in(root);
    clear_captured_logs();

    {
      std::optional<FileSizeLimit> limit;
      if (row.disk_full) limit.emplace(4096);
      EXPECT_NO_THROW(saved.to_file(target.string(), 2));
    }

    EXPECT_EQ(state_of(target), before);
    EXPECT_EQ(names_in(root), names_before);  // the failed save's temporary file is gone
    EXPECT_EQ(captured_logs(), (std::vector<LogRecord>{{1, kSaveFailed}}));
  }
  EXPECT_FALSE(fs::exists(dir / "0" / "missing"));
}

// The snapshot save's system calls, wrapped so that a test sees them in order and can make one of
// them fail. The real calls still run, on real files, unless a call is told to fail.
class SnapshotCallLog {
 public:
  explicit SnapshotCallLog(DebugDataInternal& store)
      : calls_(DebugDataTestAccess::snapshot_calls(store)), real_(calls_) {
    calls_.open = [this](const char* path, int flags, mode_t mode) {
      const bool folder = (flags & O_DIRECTORY) != 0;
      if (fails("open " + std::string(folder ? "folder" : "temp"))) return -1;
      const int fd = real_.open(path, flags, mode);
      if (fd >= 0) (folder ? folder_fd_ : temp_fd_) = fd;
      if (folder) opened_folder_ = path;
      return fd;
    };
    calls_.write = [this](int fd, const void* data, std::size_t size) -> ssize_t {
      if (fails("write " + name_of(fd))) return -1;
      return real_.write(fd, data, size);
    };
    calls_.fdatasync = [this](int fd) {
      return fails("fdatasync " + name_of(fd)) ? -1 : real_.fdatasync(fd);
    };
    calls_.fsync = [this](int fd) { return fails("fsync " + name_of(fd)) ? -1 : real_.fsync(fd); };
    calls_.close = [this](int fd) {
      const bool failing = fails("close " + name_of(fd));
      (fd == temp_fd_ ? temp_fd_ : folder_fd_) = -1;  // the number may be reused
      const int closed = real_.close(fd);  // a failed close still releases the descriptor
      return failing ? -1 : closed;
    };
    calls_.rename = [this](const char* from, const char* to) {
      temp_name_ = fs::path(from).filename();
      return fails("rename") ? -1 : real_.rename(from, to);
    };
    calls_.unlink = [this](const char* path) { return fails("unlink") ? -1 : real_.unlink(path); };
  }
  ~SnapshotCallLog() { calls_ = real_; }
  SnapshotCallLog(const SnapshotCallLog&) = delete;
  SnapshotCallLog& operator=(const SnapshotCallLog&) = delete;

  // Makes the calls named `name` fail with EIO (they are logged, but not made).
  void fail(std::string name) { failing_ = std::move(name); }
  // The calls made, in order, a run of writes counted once.
  const std::vector<std::string>& made() const { return made_; }
  const std::string& opened_folder() const { return opened_folder_; }
  // The name of the temporary file that was renamed, if any.
  const std::string& temp_name() const { return temp_name_; }

 private:
  std::string name_of(int fd) const {
    return fd == temp_fd_ ? "temp" : fd == folder_fd_ ? "folder" : "other";
  }
  bool fails(const std::string& name) {
    if (made_.empty() || made_.back() != name || name.rfind("write", 0) != 0) made_.push_back(name);
    if (name != failing_) return false;
    errno = EIO;
    return true;
  }

  debug_data_internal::SnapshotCalls& calls_;
  const debug_data_internal::SnapshotCalls real_;
  std::vector<std::string> made_;
  std::string failing_;
  std::string opened_folder_;
  std::string temp_name_;
  int temp_fd_ = -1;
  int folder_fd_ = -1;
};

// The data reaches the disk before the rename, and the rename before the save returns: a power
// cut leaves the previous snapshot or the new one, never an empty or missing file.
TEST_F(DebugDataSnapshot, DataIsSyncedBeforeTheRenameAndTheFolderAfterIt) {
  const fs::path target = dir / "snapshot.json";
  for (int i = 0; i < 3000; ++i) publish("key" + std::to_string(i), i);  // several writes
  SnapshotCallLog calls(store);
  store.to_file(target.string(), 2);

  EXPECT_EQ(calls.made(),
            (std::vector<std::string>{"open temp", "write temp", "fdatasync temp", "close temp",
                                      "rename", "open folder", "fsync folder", "close folder"}));
  EXPECT_EQ(calls.opened_folder(), dir.string());
  EXPECT_EQ(read_file(target), store.to_json(2));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"snapshot.json"});
  EXPECT_TRUE(captured_logs().empty());
}

// A save whose data cannot be synchronised, or whose rename fails, has failed: the previous
// snapshot stays, the temporary file goes, and one level-1 record says the save failed. Once
// renamed, the new snapshot is in place even when its folder cannot be opened or synchronised
// afterwards: the record says so, with the reason, and not that the save failed.
TEST_F(DebugDataSnapshot, FailedSyncOrRenameLogsWhatHappened) {
  struct Row {
    const char* failing;
    bool renamed;
    std::vector<std::string> made;
    std::string record;
  };
  const std::vector<std::string> all{"open temp", "write temp",  "fdatasync temp", "close temp",
                                     "rename",    "open folder", "fsync folder",   "close folder"};
  const std::vector<std::string> not_renamed{"open temp", "write temp", "fdatasync temp",
                                             "close temp", "unlink"};
  const std::string unsynced =
      "Saved debug data, but could not sync its folder: " + std::string(std::strerror(EIO));
  const Row rows[] = {
      {"fdatasync temp", false, not_renamed, kSaveFailed},
      {"close temp", false, not_renamed, kSaveFailed},
      {"rename", false, {all.begin(), all.begin() + 5}, kSaveFailed},
      {"open folder", true, {all.begin(), all.begin() + 6}, unsynced},
      {"fsync folder", true, all, unsynced},
      {"close folder", true, all, unsynced},
  };
  const fs::path target = dir / "snapshot.json";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failing);
    store.erase("new");
    publish("old", 1);
    store.to_file(target.string(), -1);
    const std::string old_text = read_file(target);
    publish("new", 2);
    clear_captured_logs();
    {
      SnapshotCallLog calls(store);
      calls.fail(row.failing);
      EXPECT_NO_THROW(store.to_file(target.string(), -1));
      std::vector<std::string> made = row.made;
      if (!row.renamed && made.back() != "unlink") made.push_back("unlink");
      EXPECT_EQ(calls.made(), made);
    }
    EXPECT_EQ(read_file(target), row.renamed ? store.to_json(-1) : old_text);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"snapshot.json"});
    EXPECT_EQ(captured_logs(), (std::vector<LogRecord>{{1, row.record}}));
  }
}

// The case of a real folder that a save may write into and search but not read: the snapshot is
// renamed into place, the folder cannot be opened to be synchronised, and the record says so with
// the system's reason. Permission bits do not bind a privileged process, which can open the
// folder anyway: there the case cannot be made, and the test is skipped (the row "open folder"
// above covers the record).
TEST_F(DebugDataSnapshot, FolderWithoutReadPermissionKeepsTheSnapshotAndSaysItIsNotSynced) {
  const fs::path folder = dir / "write-only";
  ASSERT_TRUE(fs::create_directory(folder));
  ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
  const int probe = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (probe >= 0) {
    ::close(probe);
    ::chmod(folder.c_str(), 0700);
    GTEST_SKIP() << "this process opens folders it may not read (privileged)";
  }
  publish("k", 1);
  store.to_file((folder / "snapshot.json").string(), -1);
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(read_file(folder / "snapshot.json"), store.to_json(-1));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"snapshot.json"});
  EXPECT_EQ(captured_logs(),
            (std::vector<LogRecord>{{1, "Saved debug data, but could not sync its folder: " +
                                            std::string(std::strerror(EACCES))}}));
}

// A target whose name fits in a file name (255 bytes) is saved, however long: the temporary
// file's name takes a shortened prefix of it, never cut inside a UTF-8 sequence, and keeps its
// marker and six random letters.
TEST_F(DebugDataSnapshot, TargetNamesUpToTheLongestFileNameAreSaved) {
  struct Row {
    const char* name;
    std::string file_name;
    std::size_t temp_prefix;  // bytes of the target's name at the start of the temporary name
  };
  std::string two_byte_letters;
  for (int i = 0; i < 127; ++i) two_byte_letters += "\xC3\xA9";  // 254 bytes of "é"
  const Row rows[] = {
      {"243 bytes, no shortening", std::string(243, 'n'), 243},
      {"244 bytes", std::string(244, 'n'), 243},
      {"253 bytes", std::string(253, 'n'), 243},
      {"255 bytes", std::string(255, 'n'), 243},
      {"255 bytes of two-byte letters, cut before a letter", two_byte_letters + "x", 242},
  };
  publish("a", 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_LE(row.file_name.size(), 255u);
    const fs::path target = dir / row.file_name;
    std::string temp_name;
    {
      SnapshotCallLog calls(store);
      store.to_file(target.string(), -1);
      temp_name = calls.temp_name();
    }
    EXPECT_EQ(read_file(target), store.to_json(-1));
    EXPECT_EQ(temp_name.size(), row.temp_prefix + 12);
    EXPECT_EQ(temp_name.substr(0, row.temp_prefix), row.file_name.substr(0, row.temp_prefix));
    EXPECT_TRUE(
        std::regex_match(temp_name.substr(row.temp_prefix), std::regex("-temp\\.[A-Za-z0-9]{6}")))
        << temp_name.substr(row.temp_prefix);
    EXPECT_TRUE(captured_logs().empty());
    fs::remove(target);
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

TEST_F(DebugDataSnapshot, ExportFailurePassesThroughAndLeavesTarget) {
  const fs::path target = dir / "snapshot.json";
  publish("a", 1);
  store.to_file(target.string(), -1);
  const std::string good = read_file(target);

  publish("bad\xFF", 2);
  EXPECT_THROW(store.to_file(target.string(), -1), nlohmann::json::type_error);
  EXPECT_EQ(read_file(target), good);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"snapshot.json"});
  EXPECT_TRUE(captured_logs().empty());
}

// The store is process-wide, so two blocks may save to one path from their own threads. Each save
// has a temporary file of its own, named after the target, so a reader of the target only ever
// sees one writer's whole snapshot, and no temporary file outlives its save.
TEST_F(DebugDataSnapshot, TwoWritersAndAReaderSeeOnlyWholeSnapshots) {
  const fs::path target = dir / "snapshot.json";
  // Two stores with different documents, each large enough that a write takes several calls.
  DebugDataInternal first;
  DebugDataInternal second;
  for (int i = 0; i < 2000; ++i) {
    first.set("first-" + std::to_string(i) + std::string(20, 'a'), i);
    second.set("second-" + std::to_string(i), i);
  }
  const std::string first_text = first.to_json(2);
  const std::string second_text = second.to_json(-1);
  ASSERT_GT(first_text.size(), 60000u);
  first.to_file(target.string(), 2);

  std::atomic<int> writers_left{2};
  const auto writer = [&](DebugDataInternal& saved, int indent) {
    for (int i = 0; i < 100; ++i) saved.to_file(target.string(), indent);
    --writers_left;
  };
  std::thread first_writer(writer, std::ref(first), 2);
  std::thread second_writer(writer, std::ref(second), -1);

  long reads = 0;
  long torn_reads = 0;
  std::set<std::string> stray_names;
  const std::regex temp_name("snapshot\\.json-temp\\.[A-Za-z0-9]{6}");
  while (writers_left > 0) {
    const std::string text = read_file(target);
    ++reads;
    if (text != first_text && text != second_text) ++torn_reads;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored)) {
      const std::string name = entry.path().filename();
      if (name != "snapshot.json" && !std::regex_match(name, temp_name)) stray_names.insert(name);
    }
  }
  first_writer.join();
  second_writer.join();

  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn_reads, 0) << "of " << reads << " reads";
  EXPECT_EQ(stray_names, std::set<std::string>{});
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"snapshot.json"});
  EXPECT_TRUE(captured_logs().empty());
}

// ---------------------------------------------------------------------------------------------
// Text formatting

struct FormatRow {
  const char* name;
  DebugValue value;
  int precision;
  int width;
  std::string expected;
};

// Returns the exact decimal digits after the point of 2^-149, the smallest positive float: the
// 149 digits of 5^149 (= 2^-149 * 10^149), with zeros in front.
std::string digits_of_smallest_float() {
  std::vector<int> digits{1};  // 5^0, least significant digit first
  for (int power = 0; power < 149; ++power) {
    int carry = 0;
    for (int& digit : digits) {
      const int product = digit * 5 + carry;
      digit = product % 10;
      carry = product / 10;
    }
    if (carry != 0) digits.push_back(carry);
  }
  std::string text(149 - digits.size(), '0');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text += static_cast<char>('0' + *it);
  return text;
}

TEST_F(DebugDataFormat, FormatValAndFormatGiveTheSameText) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string one_and_a_half = "1.5" + std::string(148, '0');
  const std::string smallest = "0." + digits_of_smallest_float();
  constexpr int kIntMax = std::numeric_limits<int>::max();
  const float inf = std::numeric_limits<float>::infinity();
  DebugFormats::MultiPlot plots;
  plots.add_plot("ignored");
  const FormatRow rows[] = {
      // Scalars: the stream's own output.
      {"int ignores precision", 42, 3, 6, "    42"},
      {"negative int", -7, 2, 4, "  -7"},
      {"width below 0 adds nothing", 5, 2, -3, "5"},
      {"float", 3.14159f, 2, 0, "3.14"},
      {"float with width", 3.14159f, 2, 8, "    3.14"},
      {"float precision 0", 2.7f, 0, 0, "3"},
      {"float precision below 0", 1.5f, -1, 0, "1.500000"},
      {"float widened to double", 0.1f, 9, 0, "0.100000001"},
      // Precision is clamped to the 149 digits that the exact value of a float can need.
      {"precision of millions is clamped", 1.5f, 10000000, 0, one_and_a_half},
      {"precision INT_MAX is clamped", 1.5f, kIntMax, 0, one_and_a_half},
      {"smallest float at 149 digits", std::numeric_limits<float>::denorm_min(), 149, 0, smallest},
      {"smallest float, precision clamped", std::numeric_limits<float>::denorm_min(), kIntMax, 0,
       smallest},
      {"float vector, precision clamped", std::vector<float>{1.5f}, kIntMax, 0,
       "[" + one_and_a_half + "]"},
      {"nan", nan, 2, 0, "nan"},
      {"negative infinity", -inf, 2, 6, "  -inf"},
      {"bool true", true, 2, 3, "  1"},
      {"bool false", false, 2, 0, "0"},
      {"string padded", std::string("ab"), 2, 5, "   ab"},
      {"string never shortened", std::string("abcdef"), 2, 3, "abcdef"},
      {"empty string", std::string(), 2, 0, ""},
      // Composites: one text, padded as a whole.
      {"empty int vector", std::vector<int>{}, 2, 0, "[]"},
      {"int vector", std::vector<int>{1, -2, 3}, 2, 0, "[1, -2, 3]"},
      {"int vector with width", std::vector<int>{1, 2}, 2, 10, "    [1, 2]"},
      {"nested int vector", std::vector<std::vector<int>>{{1, 2}, {}, {3}}, 2, 0,
       "[[1, 2], [], [3]]"},
      {"empty nested int vector", std::vector<std::vector<int>>{}, 2, 4, "  []"},
      {"float vector", std::vector<float>{1.5f, 0.1f}, 2, 0, "[1.50, 0.10]"},
      {"float vector widened", std::vector<float>{0.1f}, 9, 0, "[0.100000001]"},
      {"float vector non-finite", std::vector<float>{nan, -inf}, 1, 0, "[nan, -inf]"},
      {"multi plot", plots, 2, 0, "MultiPlot(0 plots)"},
      {"xy data", DebugFormats::XYdata(1000), 2, 0, "XYdata(0 points)"},
      {"bw image with width", DebugFormats::BWImage(480, 640), 2, 15, "   BWImage(0x0)"},
      {"rgb image", DebugFormats::RGBImage(480, 640), 2, 0, "RGBImage(0x0)"},
  };
  for (const FormatRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(store.format_val(row.value, row.precision, row.width), row.expected);
    publish(row.name, row.value);
    EXPECT_EQ(store.format(row.name, row.precision, row.width), row.expected);
  }
}

TEST_F(DebugDataFormat, AbsentKeyGivesEmptyText) {
  publish("present", 1);
  EXPECT_EQ(store.format("absent", 2, 5), "");
  EXPECT_EQ(store.format("presen", 2, 5), "");  // the match is exact
}

TEST_F(DebugDataFormat, StreamOperatorUsesTheStreamSettings) {
  struct Row {
    const char* name;
    std::function<void(std::ostream&)> configure;
    DebugValue value;
    std::string expected;
  };
  const Row rows[] = {
      {"default float notation", [](std::ostream&) {}, std::vector<float>{0.1f, 2.5f},
       "[0.1, 2.5]"},
      {"boolalpha", [](std::ostream& os) { os << std::boolalpha; }, true, "true"},
      {"scientific elements",
       [](std::ostream& os) {
         os << std::scientific;
         os.precision(2);
       },
       std::vector<float>{1500.0f}, "[1.50e+03]"},
      {"left fill applies to the whole text",
       [](std::ostream& os) {
         os.setf(std::ios_base::left, std::ios_base::adjustfield);
         os.fill('*');
         os.width(10);
       },
       std::vector<int>{1, 2}, "[1, 2]****"},
      {"hex elements", [](std::ostream& os) { os << std::hex; },
       std::vector<std::vector<int>>{{10, 255}}, "[[a, ff]]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ostringstream os;
    row.configure(os);
    EXPECT_EQ(&(os << row.value), &os);
    EXPECT_EQ(os.str(), row.expected);
    EXPECT_EQ(os.width(), 0);  // the pending width was used up
  }
}

// Converting to int throws, so constructing an XYdata in place from it leaves a variant valueless.
struct ThrowsOnConversion {
  operator int() const { throw std::runtime_error("conversion"); }
};

TEST_F(DebugDataFormat, ValuelessValueThrowsBadVariantAccess) {
  DebugValue value;
  EXPECT_THROW(value.emplace<DebugFormats::XYdata>(ThrowsOnConversion{}), std::runtime_error);
  ASSERT_TRUE(value.valueless_by_exception());

  EXPECT_THROW(store.format_val(value, 2, 0), std::bad_variant_access);
  std::ostringstream os;
  try {
    os << value;
    ADD_FAILURE() << "no exception";
  } catch (const std::bad_variant_access& error) {
    EXPECT_STREQ(error.what(), "std::visit: variant is valueless");
  }
}

// ---------------------------------------------------------------------------------------------
// C interface

TEST_F(DebugDataCInterface, FunctionsAreInertAndReturnFixedResults) {
  DebugDataInternal& process_store = debug_data();
  process_store.set("c-key", 5);
  const std::vector<std::string> keys_before = process_store.get_keys();
  const fs::path path = dir / "from-c.json";

  const DdCallResults first = call_every_dd_function("c-key", path.c_str());
  const DdCallResults second = call_every_dd_function("c-key", path.c_str());

  EXPECT_STREQ(first.string_result, "");
  EXPECT_EQ(first.string_result, first.second_string_result);
  EXPECT_EQ(first.string_result, first.type_result);
  EXPECT_EQ(first.string_result, second.string_result);
  EXPECT_EQ(first.int_result, 0);
  EXPECT_EQ(first.float_result, 0.0f);
  EXPECT_FALSE(first.bool_result);
  EXPECT_EQ(first.size_result, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(first.int_buffer[i], -1);
    EXPECT_EQ(first.float_buffer[i], -1.0f);
  }
  // The store and the file system never see the C channel.
  EXPECT_EQ(process_store.get_keys(), keys_before);
  EXPECT_EQ(process_store.get<int>("c-key"), 5);
  EXPECT_TRUE(fs::is_empty(dir));
  process_store.erase("c-key");
}

// ---------------------------------------------------------------------------------------------
// Concurrency

TEST_F(DebugDataExportConcurrency, ExportsRunWhilePublishersWrite) {
  constexpr int kKeys = 200;
  for (int i = 0; i < kKeys; ++i) publish("key" + std::to_string(i), std::vector<float>(16, 1.0f));

  std::thread publisher([this] {
    for (int i = 0; i < 2000; ++i) {
      store.set("live", i);
      store.set("key" + std::to_string(i % kKeys), std::vector<float>(16, static_cast<float>(i)));
      if (i % 100 == 0) store.erase("gone");
      if (i % 100 == 50) store.set("gone", true);
    }
  });
  for (int round = 0; round < 20; ++round) {
    const nlohmann::json timestamped = nlohmann::json::parse(store.to_json(-1));
    ASSERT_GE(timestamped.size(), static_cast<std::size_t>(kKeys));
    for (const auto& member : timestamped) {
      EXPECT_TRUE(member.at("timestamp").is_number_unsigned());
      EXPECT_TRUE(member.at("value").is_null());
    }
    EXPECT_GE(nlohmann::json::parse(store.to_json_no_timestamps(0)).size(),
              static_cast<std::size_t>(kKeys));
    std::map<std::string, DebugValue> copy;
    store.fill_map(copy);
    EXPECT_GE(copy.size(), static_cast<std::size_t>(kKeys));
    store.format("key0", 1, 0);
  }
  publisher.join();
  EXPECT_EQ(store.format("live", 0, 0), "1999");
}

// Returns the timestamped document of `store` as the readers of single keys see it.
std::string to_json_from_reads(DebugDataInternal& store) {
  nlohmann::json document = nlohmann::json::object();
  for (const std::string& key : store.get_keys()) {
    document[key]["timestamp"] = store.get_with_timestamp(key).second;
    document[key]["value"] = nullptr;
  }
  return document.empty() ? "{}" : document.dump(-1);
}

// Waits for the steady clock's next millisecond, so that the next publication's timestamp differs
// from every earlier one.
void next_millisecond() {
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const auto start = now();
  while (now() == start) std::this_thread::yield();
}

// The exports carry each key's own timestamp while keys come and go and their places are reused:
// every publication here has a timestamp of its own, so a timestamp taken for another key shows.
TEST_F(DebugDataJson, TimestampsStayWithTheirKeysWhenKeysComeAndGo) {
  const auto step = [this](const std::function<void()>& change) {
    next_millisecond();
    change();
    EXPECT_EQ(store.to_json(-1), to_json_from_reads(store));
  };
  for (const char* key : {"a", "b", "c", "d"}) step([&] { publish(key, 1); });
  step([&] { store.erase("b"); });
  step([&] { store.erase("a"); });
  for (const char* key : {"e", "f", "c", "a", "0"}) step([&] { publish(key, 2); });
  step([&] { store.erase("0"); });
  step([&] { store.erase("absent"); });
  EXPECT_EQ(store.to_json_no_timestamps(-1), R"({"a":null,"c":null,"d":null,"e":null,"f":null})");
}

// Exports running while publishers add, replace and erase keys each show one state of the store:
// a key nobody touches keeps its timestamp, and no timestamp lies outside the run. Once the
// publishers are done, the export agrees with the single-key reads.
TEST_F(DebugDataExportConcurrency, KeysComingAndGoingKeepTheirOwnTimestamps) {
  const std::uint64_t stable = publish("stable", 1);
  std::atomic<bool> done{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t) {
    publishers.emplace_back([this, t] {
      for (int i = 0; i < 3000; ++i) {
        const std::string key = "t" + std::to_string(t) + "." + std::to_string(i % 50);
        store.set(key, i);
        if (i % 7 == 0) store.erase(key);
      }
    });
  }
  std::thread exporter([&] {
    while (!done) {
      const nlohmann::json document = nlohmann::json::parse(store.to_json(-1));
      const auto after =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
      EXPECT_EQ(document.at("stable").at("timestamp"), stable);
      for (const auto& member : document) {
        EXPECT_GE(member.at("timestamp").get<std::uint64_t>(), stable);
        EXPECT_LE(member.at("timestamp").get<std::uint64_t>(), after);
      }
      (void)store.to_json_no_timestamps(2);
    }
  });
  for (std::thread& publisher : publishers) publisher.join();
  done = true;
  exporter.join();
  EXPECT_EQ(store.to_json(-1), to_json_from_reads(store));
}

// Every export holds exactly the keys present when it took the store's lock, while publishers add
// and erase keys and two exporters merge the changes into the key order side by side: each
// publisher adds its keys in sequence and erases each one some steps later, and says how far it
// has got before and after each call, so that an exporter knows, for every key, whether it was
// surely present during the whole export (added before it began, erased after it ended), surely
// absent (erased before, or added after), or either. The timestamps of the keys that stay, each
// set by one thread, are never older than the ones read before the export began.
TEST_F(DebugDataExportConcurrency, ExportsHoldTheKeysPresentWhenTheyTookTheLock) {
  constexpr int kPublishers = 3;
  constexpr int kKeysEach = 3000;
  constexpr int kLifetime = 40;  // a key is erased this many additions after its own
  struct Progress {
    std::atomic<int> adding{0};   // keys below it: their set has begun
    std::atomic<int> added{0};    // keys below it: their set has returned
    std::atomic<int> erasing{0};  // keys below it: their erase has begun
    std::atomic<int> erased{0};   // keys below it: their erase has returned
  };
  Progress progress[kPublishers];
  const auto key_of = [](int publisher, int i) {
    char key[32];
    std::snprintf(key, sizeof key, "p%d.%05d", publisher, i);
    return std::string(key);
  };
  for (int i = 0; i < 100; ++i) publish(key_of(9, i), i);  // keys that stay
  std::vector<std::uint64_t> stable_before(100);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      Progress& mine = progress[p];
      for (int i = 0; i < kKeysEach; ++i) {
        mine.adding = i + 1;
        store.set(key_of(p, i), i);
        mine.added = i + 1;
        if (i >= kLifetime) {
          mine.erasing = i - kLifetime + 1;
          store.erase(key_of(p, i - kLifetime));
          mine.erased = i - kLifetime + 1;
        }
        // One thread only sets the keys that stay, so that their timestamps never decrease (of
        // two threads, the later stored value may carry the earlier clock reading).
        if (p == 0) store.set(key_of(9, i % 100), i);
      }
    });
  }
  std::atomic<int> exports{0};
  const auto exporter = [&] {
    while (!done) {
      int added[kPublishers], erased[kPublishers];
      for (int p = 0; p < kPublishers; ++p) {
        added[p] = progress[p].added;
        erased[p] = progress[p].erased;
      }
      std::map<std::string, std::uint64_t> before;
      for (int i = 0; i < 100; ++i) {
        before[key_of(9, i)] = store.get_with_timestamp(key_of(9, i)).second;
      }
      const std::string text = store.to_json(-1);
      int adding[kPublishers], erasing[kPublishers];
      for (int p = 0; p < kPublishers; ++p) {
        adding[p] = progress[p].adding;
        erasing[p] = progress[p].erasing;
      }
      const nlohmann::json document = nlohmann::json::parse(text);
      std::set<std::string> names;
      for (const auto& [name, member] : document.items()) names.insert(name);
      for (int p = 0; p < kPublishers; ++p) {
        for (int i = 0; i < adding[p]; ++i) {
          const bool present = names.count(key_of(p, i)) != 0;
          if (i < added[p] && i >= erasing[p]) {
            ASSERT_TRUE(present) << key_of(p, i) << " was present all through the export";
          }
          if (i < erased[p]) {
            ASSERT_FALSE(present) << key_of(p, i) << " was erased before";
          }
        }
        ASSERT_EQ(names.count(key_of(p, adding[p])), 0u) << "added after the export";
      }
      for (const auto& [name, timestamp] : before) {
        ASSERT_TRUE(names.count(name)) << name;
        EXPECT_GE(document.at(name).at("timestamp").get<std::uint64_t>(), timestamp) << name;
      }
      // Byte for byte the library's own serialisation of the same members, in key order.
      EXPECT_EQ(text, document.dump(-1));
      ++exports;
    }
  };
  std::thread first_exporter(exporter);
  std::thread second_exporter(exporter);
  for (int p = 0; p < kPublishers; ++p) threads[static_cast<std::size_t>(p)].join();
  done = true;
  first_exporter.join();
  second_exporter.join();
  EXPECT_GT(exports.load(), 0);
  EXPECT_EQ(store.to_json(-1), to_json_from_reads(store));
  EXPECT_EQ(store.get_keys().size(), 100u + kPublishers * kLifetime);
}


// An export is the store at its instant: a publication after that instant is not in it, neither
// a new key nor a key's new timestamp, even when it comes before the export reads the timestamps.
// The publications are made from inside the export, right after it took its keys (the store's
// test hook): a new key n, then a new timestamp for z and an erasure of e; an export nested there
// takes its keys after them and so shows them. Then the same with a publisher on a thread of its
// own, two ordered sets per round (a new key, then an existing key's new timestamp), while
// exports run: no export shows the later set without the earlier.
TEST_F(DebugDataExportConcurrency, AnExportIsTheStoreAtOneInstant) {
  const std::uint64_t z_before = publish("z", 1);
  const std::uint64_t e_before = publish("e", 1);
  next_millisecond();
  std::string nested;
  std::uint64_t z_after = 0;
  bool inside = false;
  DebugDataTestAccess::after_export_takes_keys(store, [&] {
    if (std::exchange(inside, true)) return;  // the nested export runs bare
    store.set("n", 2);
    store.set("z", 2);
    z_after = store.get_with_timestamp("z").second;
    store.erase("e");
    nested = store.to_json(-1);
  });
  const std::string outer = store.to_json(-1);
  DebugDataTestAccess::after_export_takes_keys(store, nullptr);
  ASSERT_NE(z_after, z_before);
  EXPECT_EQ(outer, "{\"e\":{\"timestamp\":" + std::to_string(e_before) +
                       ",\"value\":null},\"z\":{\"timestamp\":" + std::to_string(z_before) +
                       ",\"value\":null}}");
  const nlohmann::json inner = nlohmann::json::parse(nested);
  EXPECT_FALSE(inner.contains("e"));
  EXPECT_TRUE(inner.contains("n"));
  EXPECT_EQ(inner.at("z").at("timestamp").get<std::uint64_t>(), z_after);
  EXPECT_EQ(store.to_json(-1), to_json_from_reads(store));

  // Rounds of two ordered sets from another thread, while this one exports.
  for (int i = 0; i < 20000; ++i) store.set("k" + std::to_string(i), i);
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (int round = 0; round < 200; ++round) {
      next_millisecond();
      store.set("new." + std::to_string(round), round);  // the earlier
      store.set("z", round);                             // the later
    }
    done = true;
  });
  int exports = 0;
  while (!done) {
    const nlohmann::json document = nlohmann::json::parse(store.to_json(-1));
    ++exports;
    // z's timestamp is that of the round whose new key the export holds last, or older.
    std::uint64_t newest_key_stamp = 0;
    for (const auto& [name, member] : document.items()) {
      if (name.rfind("new.", 0) == 0) {
        newest_key_stamp =
            std::max(newest_key_stamp, member.at("timestamp").get<std::uint64_t>());
      }
    }
    const std::uint64_t z = document.at("z").at("timestamp").get<std::uint64_t>();
    ASSERT_LE(z, std::max(newest_key_stamp, z_after)) << "z moved on without the new key";
  }
  publisher.join();
  EXPECT_GT(exports, 0);
}

// Keys that come and go without an export cost no memory once they are gone: the key changes the
// store holds for the next export stay a constant beyond the keys present, over a million
// set-and-erase cycles of keys of their own (a block publishing per-object keys that never saves).
TEST_F(DebugDataExportConcurrency, KeyChurnWithoutExportsKeepsMemoryFlat) {
  for (int i = 0; i < 100; ++i) store.set("resident." + std::to_string(i), i);
  std::size_t most = 0;
  for (int cycle = 0; cycle < 1000000; ++cycle) {
    const std::string key = "tracker.object." + std::to_string(cycle) + ".score";
    store.set(key, 0.5f);
    store.erase(key);
    if (cycle % 997 == 0) most = std::max(most, DebugDataTestAccess::unmerged_key_changes(store));
  }
  most = std::max(most, DebugDataTestAccess::unmerged_key_changes(store));
  EXPECT_LE(most, 2 * debug_data_internal::kPendingSlack + 100);
  EXPECT_LE(DebugDataTestAccess::ordered_keys(store), 2 * debug_data_internal::kPendingSlack + 100);
  EXPECT_EQ(store.get_keys().size(), 100u);
  EXPECT_EQ(store.to_json(-1), to_json_from_reads(store));
}

}  // namespace
