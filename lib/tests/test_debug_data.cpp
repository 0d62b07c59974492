// The debug-data store: value model, publishing and reading, the development switch, block
// registration and the live-view hook.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "blocksupport/testkit/debug_data_test.h"
#include "blocksupport/testkit/temp_dir.h"
#include "debug_data.h"
#include "debug_data_seam.h"
#include "fork_test_support.h"
#include "quenvar.h"

namespace fs = std::filesystem;

namespace {

// Set in the environment of a copy of this program that only reports what the library's load-time
// test decided: it exits at once with status 1 when DebugData::enabled was true, 0 when false.
constexpr char kReportEnabledAtLoad[] = "BLOCKSUPPORT_TEST_REPORT_ENABLED_AT_LOAD";

// The library's static initialiser runs before this program's own, so DebugData::enabled holds
// what it decided at load, before any test changes it.
[[maybe_unused]] const bool enabled_at_load = [] {
  const bool enabled = DebugData::enabled;
  if (std::getenv(kReportEnabledAtLoad) != nullptr) _exit(enabled ? 1 : 0);
  return enabled;
}();

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// A fresh store of its own per test, with publishing switched on (the kit's fixture restores the
// switch afterwards).
class DebugStore : public blocksupport::testkit::DebugDataTest {
 protected:
  DebugDataInternal store;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value model

TEST(DebugValueModel, AlternativesAreInInterfaceOrderAndDefaultIsEmptyString) {
  static_assert(std::variant_size_v<DebugValue> == 11);
  static_assert(std::is_same_v<std::variant_alternative_t<0, DebugValue>, std::string>);
  static_assert(std::is_same_v<std::variant_alternative_t<1, DebugValue>, int>);
  static_assert(std::is_same_v<std::variant_alternative_t<2, DebugValue>, float>);
  static_assert(std::is_same_v<std::variant_alternative_t<3, DebugValue>, bool>);
  static_assert(std::is_same_v<std::variant_alternative_t<4, DebugValue>, std::vector<int>>);
  static_assert(
      std::is_same_v<std::variant_alternative_t<5, DebugValue>, std::vector<std::vector<int>>>);
  static_assert(std::is_same_v<std::variant_alternative_t<6, DebugValue>, std::vector<float>>);
  static_assert(std::is_same_v<std::variant_alternative_t<7, DebugValue>, DebugFormats::MultiPlot>);
  static_assert(std::is_same_v<std::variant_alternative_t<8, DebugValue>, DebugFormats::XYdata>);
  static_assert(std::is_same_v<std::variant_alternative_t<9, DebugValue>, DebugFormats::BWImage>);
  static_assert(std::is_same_v<std::variant_alternative_t<10, DebugValue>, DebugFormats::RGBImage>);

  const DebugValue value;
  EXPECT_EQ(value.index(), 0u);
  EXPECT_EQ(std::get<std::string>(value), "");
}

TEST(DebugFormatsTypes, ConstructorsIgnoreTheirArgumentsAndHoldNoData) {
  DebugFormats::XYdata series(1000);
  EXPECT_EQ(series.size(), 0u);
  EXPECT_TRUE(series.x_vec().empty());
  EXPECT_TRUE(series.y_vec().empty());

  const DebugFormats::BWImage bw(480, 640);
  EXPECT_EQ(bw.height(), 0);
  EXPECT_EQ(bw.width(), 0);
  EXPECT_TRUE(bw.data().empty());

  const DebugFormats::RGBImage rgb(480, 640);
  EXPECT_EQ(rgb.height(), 0);
  EXPECT_EQ(rgb.width(), 0);
  EXPECT_TRUE(rgb.r_vec().empty());
  EXPECT_TRUE(rgb.g_vec().empty());
  EXPECT_TRUE(rgb.b_vec().empty());

  DebugFormats::MultiPlot plots;
  plots.add_plot("spectrum");
  EXPECT_TRUE(plots.keys().empty());
}

TEST(DebugFormatsTypes, EveryElementAccessorReturnsTheObjectsOneSpareElement) {
  DebugFormats::XYdata series(10);
  const DebugFormats::XYdata other(10);
  series.x(0) = 1;
  EXPECT_EQ(series.y(5), 1);
  EXPECT_EQ(series.x(99), 1);
  EXPECT_EQ(DebugFormats::XYdata(other).x(0), 0);

  DebugFormats::BWImage bw(2, 2);
  bw(0, 0) = 3;
  EXPECT_EQ(&bw(0, 0), &bw(7, 9));
  EXPECT_EQ(bw(1, 1), 3);

  DebugFormats::RGBImage rgb(2, 2);
  EXPECT_EQ(&rgb.r(1, 1), &rgb.g(2, 2));
  EXPECT_EQ(&rgb.g(2, 2), &rgb.b(3, 3));
}

TEST(DebugFormatsTypes, CopiesHaveTheirOwnSpareElement) {
  DebugFormats::RGBImage original(4, 4);
  original.r(0, 0) = 7;
  DebugFormats::RGBImage copy = original;
  EXPECT_EQ(copy.b(0, 0), 7);
  copy.g(0, 0) = 9;
  EXPECT_EQ(original.r(0, 0), 7);

  // Copies inside a DebugValue are deep as well.
  DebugValue held = original;
  std::get<DebugFormats::RGBImage>(held).r(0, 0) = 1;
  EXPECT_EQ(original.r(0, 0), 7);
}

// ---------------------------------------------------------------------------------------------
// Publishing and reading

TEST_F(DebugStore, TypeNameAndSizeFollowTheHeldAlternative) {
  struct Row {
    const char* key;
    DebugValue value;
    std::string type;
    int size;
  };
  const std::vector<Row> rows{
      {"string", std::string("hello"), "string", 1},
      {"empty string", std::string(), "string", 1},
      {"int", 5, "int", 1},
      {"float", 2.5f, "float", 1},
      {"bool", false, "bool", 1},
      {"ints", std::vector<int>{1, 2, 3}, "IntVector", 3},
      {"four ints", std::vector<int>{1, 2, 3, 4}, "IntVector", 4},
      {"nested", std::vector<std::vector<int>>{{1}, {2}, {3}}, "unknown", 1},
      {"floats", std::vector<float>{0.5f, 1.5f}, "FloatVector", 2},
      {"no floats", std::vector<float>{}, "FloatVector", 0},
      {"plots", DebugFormats::MultiPlot(), "unknown", 1},
      {"series", DebugFormats::XYdata(3), "unknown", 1},
      {"bw", DebugFormats::BWImage(2, 2), "unknown", 1},
      {"rgb", DebugFormats::RGBImage(2, 2), "unknown", 1},
  };
  for (const Row& row : rows) store.set(row.key, row.value);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_TRUE(store.has(row.key));
    EXPECT_EQ(store.get_type(row.key), row.type);
    EXPECT_EQ(store.get_size(row.key), row.size);
  }
  EXPECT_EQ(store.get_type("absent"), "");
  EXPECT_EQ(store.get_size("absent"), 0);
  EXPECT_FALSE(store.has("absent"));
}

TEST_F(DebugStore, TypedReadsReturnOnlyTheExactAlternativeNeverAConversion) {
  store.set("int", 3);
  store.set("float", 1.5f);
  store.set("bool", true);
  store.set("string", std::string("text"));
  store.set("ints", std::vector<int>{1, 2});
  store.set("floats", std::vector<float>{0.25f});

  EXPECT_EQ(store.get<int>("int"), 3);
  EXPECT_EQ(store.get<float>("float"), 1.5f);
  EXPECT_EQ(store.get<bool>("bool"), true);
  EXPECT_EQ(store.get<std::string>("string"), "text");
  EXPECT_EQ(store.get<std::vector<int>>("ints"), (std::vector<int>{1, 2}));
  EXPECT_EQ(store.get<std::vector<float>>("floats"), (std::vector<float>{0.25f}));

  // Another alternative, or no entry at all, gives the type's default.
  EXPECT_EQ(store.get<float>("int"), 0.0f);
  EXPECT_EQ(store.get<int>("float"), 0);
  EXPECT_EQ(store.get<int>("bool"), 0);
  EXPECT_EQ(store.get<bool>("int"), false);
  EXPECT_EQ(store.get<std::string>("int"), "");
  EXPECT_TRUE(store.get<std::vector<float>>("ints").empty());
  EXPECT_TRUE(store.get<std::vector<int>>("floats").empty());
  EXPECT_EQ(store.get<int>("absent"), 0);
  EXPECT_EQ(store.get<std::string>("absent"), "");
}

TEST_F(DebugStore, PublishingAgainReplacesValueAndAlternative) {
  store.set("k", 5);
  store.set("k", std::string("five"));
  EXPECT_EQ(store.get_type("k"), "string");
  EXPECT_EQ(store.get<int>("k"), 0);
  EXPECT_EQ(store.get<std::string>("k"), "five");
  EXPECT_EQ(store.get_keys(), (std::vector<std::string>{"k"}));
}

TEST_F(DebugStore, KeysAreListedInByteOrderIncludingEmptyAndNonUtf8Keys) {
  const std::string not_utf8("\xff\xfe", 2);
  const std::string with_nul("a\0b", 3);
  for (const std::string& key : {std::string("b"), std::string("B"), std::string("a"),
                                 std::string("ab"), std::string(), not_utf8, with_nul}) {
    store.set(key, 1);
  }
  EXPECT_EQ(store.get_keys(),
            (std::vector<std::string>{"", "B", "a", with_nul, "ab", "b", not_utf8}));
  EXPECT_TRUE(store.has(""));
  EXPECT_EQ(store.get<int>(with_nul), 1);
  EXPECT_FALSE(store.has(std::string("a\0c", 3)));
}

TEST_F(DebugStore, EraseRemovesOnlyTheExactKey) {
  store.set("a", 1);
  store.set("ab", 2);
  store.erase("a");
  store.erase("absent");
  EXPECT_EQ(store.get_keys(), (std::vector<std::string>{"ab"}));
  store.erase("ab");
  EXPECT_TRUE(store.get_keys().empty());
  EXPECT_TRUE(captured_logs().empty());
}

TEST_F(DebugStore, DisabledStoreIgnoresPublishing) {
  DebugData::enabled = false;
  store.set("a", 1);
  EXPECT_FALSE(store.has("a"));
  EXPECT_TRUE(store.get_keys().empty());
  DebugData::enabled = true;
  store.set("a", 1);
  EXPECT_TRUE(store.has("a"));
}

TEST_F(DebugStore, GetWithTimestampCopiesValueAndMillisecondsOfTheSteadyClock) {
  const DebugEntry absent = store.get_with_timestamp("absent");
  EXPECT_EQ(absent.first.index(), 0u);
  EXPECT_EQ(std::get<std::string>(absent.first), "");
  EXPECT_EQ(absent.second, 0u);

  const std::uint64_t before = steady_ms();
  store.set("k", std::vector<std::vector<int>>{{1, 2}, {3}});
  const std::uint64_t after = steady_ms();
  const DebugEntry entry = store.get_with_timestamp("k");
  EXPECT_EQ(std::get<std::vector<std::vector<int>>>(entry.first),
            (std::vector<std::vector<int>>{{1, 2}, {3}}));
  EXPECT_GE(entry.second, before);
  EXPECT_LE(entry.second, after);
}

TEST_F(DebugStore, TimestampsNeverDecreaseAndCountMilliseconds) {
  std::uint64_t previous = 0;
  for (int i = 0; i < 1000; ++i) {
    store.set("k", i);
    const std::uint64_t stamp = store.get_with_timestamp("k").second;
    ASSERT_GE(stamp, previous);
    previous = stamp;
  }
  // sleep_for waits at least the given time on the steady clock, so the difference is a floor,
  // not a guess.
  store.set("k", 0);
  const std::uint64_t first = store.get_with_timestamp("k").second;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  store.set("k", 1);
  const std::uint64_t second = store.get_with_timestamp("k").second;
  EXPECT_GE(second - first, 60u);
  EXPECT_LT(second - first, 60000u);  // milliseconds, not micro- or nanoseconds
}

TEST(DebugStoreInstance, AllAccessorsReachOneProcessWideStore) {
  DebugDataInternal& store = DebugDataInternal::get_instance();
  EXPECT_EQ(&debug_data(), &store);
  EXPECT_EQ(static_cast<IDebugDataInternal*>(&store), &IDebugDataInternal::get_instance());

  // A store made with the public constructor is a separate one.
  const bool saved = DebugData::enabled;
  DebugData::enabled = true;
  DebugDataInternal separate;
  separate.set("only in separate", 1);
  EXPECT_FALSE(store.has("only in separate"));
  DebugData::enabled = saved;
}

TEST(DebugStoreInstance, ChannelIsStoredByTheCEntryPoint) {
  const int saved = DebugData::channel;
  set_debug_data_channel(-17);
  EXPECT_EQ(DebugData::channel, -17);
  set_debug_data_channel(saved);
}

// ---------------------------------------------------------------------------------------------
// Development switch

class DebugSwitch : public ::testing::Test {
 protected:
  void make_file(const fs::path& path) { std::ofstream(path) << "x"; }

  // Removed afterwards, also when a test took its permissions away.
  const blocksupport::testkit::TempDir folder_{"debug_switch"};
  const fs::path dir = folder_.path();
};

TEST_F(DebugSwitch, BothPathsMustExistAsEntriesOfAnyKind) {
  using debug_data_internal::switch_files_present;
  const fs::path first = dir / "devel";
  const fs::path second = dir / "debug_data";
  EXPECT_FALSE(switch_files_present(first, second));

  make_file(first);
  EXPECT_FALSE(switch_files_present(first, second));
  EXPECT_FALSE(switch_files_present(second, first));

  make_file(second);
  EXPECT_TRUE(switch_files_present(first, second));

  // Directories count as well, and symbolic links are followed.
  const fs::path first_dir = dir / "devel.d";
  const fs::path second_dir = dir / "debug_data.d";
  fs::create_directory(first_dir);
  fs::create_directory(second_dir);
  EXPECT_TRUE(switch_files_present(first_dir, second_dir));
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_FALSE(switch_files_present(first, dir / "dangling"));
  fs::create_symlink(second, dir / "link");
  EXPECT_TRUE(switch_files_present(first, dir / "link"));
}

TEST_F(DebugSwitch, PathWhoseStatusCannotBeDeterminedCountsAsAbsent) {
  using debug_data_internal::switch_files_present;
  const fs::path present = dir / "present";
  make_file(present);

  // A symbolic-link loop: stat fails with ELOOP, not with "no such entry".
  fs::create_symlink(dir / "loop_b", dir / "loop_a");
  fs::create_symlink(dir / "loop_a", dir / "loop_b");
  EXPECT_FALSE(switch_files_present(present, dir / "loop_a"));
  EXPECT_FALSE(switch_files_present(dir / "loop_a", present));

  // A directory that may not be searched (root may search anything, so only as another user).
  if (geteuid() != 0) {
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    make_file(locked / "inside");
    fs::permissions(locked, fs::perms::none);
    EXPECT_FALSE(switch_files_present(present, locked / "inside"));
    fs::permissions(locked, fs::perms::owner_all);
  }
}

// Result codes of a child that could not set up its private mount namespace, make the entries or
// start this program again.
constexpr int kNoNamespace = 10;
constexpr int kNoEntries = 11;
constexpr int kNoExec = 12;

// Starts this program again in a child process with a private mount namespace in which /run and
// /etc are fresh, empty file systems holding only the entries that `make` creates, so the real
// switch paths are tested without touching the machine's own. The new program loads the library
// there and reports DebugData::enabled as the library's load-time test set it: the result is 1
// for true, 0 for false, or one of the codes above.
int enabled_at_load_in_private_namespace(const std::function<bool()>& make) {
  // Everything exec needs is made before the fork.
  std::error_code error;
  std::string self = fs::read_symlink("/proc/self/exe", error).string();
  if (error) return kNoExec;
  std::string report = std::string(kReportEnabledAtLoad) + "=1";
  char* argv[] = {self.data(), nullptr};
  char* envp[] = {report.data(), nullptr};
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "size=64k") != 0 ||
        mount("tmpfs", "/etc", "tmpfs", 0, "size=64k") != 0) {
      _exit(kNoNamespace);
    }
    if (!make()) _exit(kNoEntries);
    execve(argv[0], argv, envp);
    _exit(kNoExec);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool make_entry(const char* parent, const char* path, bool as_directory) {
  if (mkdir(parent, 0755) != 0) return false;
  if (as_directory) return mkdir(path, 0755) == 0;
  const int fd = creat(path, 0644);
  return fd >= 0 && close(fd) == 0;
}

// The switch paths themselves, as root only (mounting needs it): a program loaded where one, both
// or neither are present publishes exactly when both are.
TEST(DebugSwitchAtLoad, ProgramPublishesExactlyWhenBothSwitchPathsExistAtLoad) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const auto devel = [](bool as_directory) {
    return make_entry("/run/zelq-features", "/run/zelq-features/devel", as_directory);
  };
  const auto debug = [](bool as_directory) {
    return make_entry("/etc/orkd", "/etc/orkd/debug_data", as_directory);
  };
  struct Row {
    const char* name;
    std::function<bool()> make;
    int expected;
  };
  const Row rows[] = {
      {"neither", [] { return true; }, 0},
      {"only /run/zelq-features/devel", [&] { return devel(false); }, 0},
      {"only /etc/orkd/debug_data", [&] { return debug(false); }, 0},
      {"both as files", [&] { return devel(false) && debug(false); }, 1},
      {"both as directories", [&] { return devel(true) && debug(true); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int result = enabled_at_load_in_private_namespace(row.make);
    if (result == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
    // Under a user-mode emulator the kernel cannot start the program's binary itself.
    if (result == kNoExec) {
      GTEST_SKIP() << "this program cannot be started again here (under a user-mode emulator "
                      "without binfmt the kernel cannot run it)";
    }
    EXPECT_EQ(result, row.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Registration and the live view

namespace {
const char kRefusal[] = "DebugData: Failed to register block: detector. Websocket is null.";
}

TEST_F(DebugStore, RegistrationWithoutLiveViewIsRefusedWithOneLogRecord) {
  Quenvar::Block block("detector");
  const Quenvar::BlockConfiguration first;
  const Quenvar::BlockConfiguration second;
  DebugData::enabled = false;  // registration does not depend on the switch
  const RegisteredBlock handle = store.register_block(block, first, second);
  EXPECT_EQ(handle.name(), nullptr);
  EXPECT_EQ(captured_logs(), (std::vector<LogRecord>{{4, kRefusal}}));

  clear_captured_logs();
  store.unregister_block("detector");
  store.unregister_block(block);
  EXPECT_TRUE(captured_logs().empty());
}

TEST(DebugStoreInstance, StartingTheLiveViewInstallsNoneSoRegistrationIsStillRefused) {
  clear_captured_logs();
  set_debug_data_ws(true);
  Quenvar::Block block("detector");
  const Quenvar::BlockConfiguration config;
  const RegisteredBlock handle = debug_data().register_block(block, config, config);
  EXPECT_EQ(handle.name(), nullptr);
  EXPECT_EQ(captured_logs(), (std::vector<LogRecord>{{4, kRefusal}}));
  set_debug_data_ws(false);
  EXPECT_FALSE(DebugDataTestAccess::has_websocket(debug_data()));
}

TEST_F(DebugStore, LiveViewIsToldOfEveryStoredPublicationWithItsTimestamp) {
  auto websocket = std::make_shared<RecordingWebsocket>();
  DebugDataTestAccess::install_websocket(store, websocket);

  store.set("a", 1);
  store.set("b", std::vector<float>{1.5f});
  DebugData::enabled = false;
  store.set("c", 3);  // not stored, not published
  DebugData::enabled = true;
  store.erase("a");  // erasing is not published

  const auto publications = websocket->publications();
  ASSERT_EQ(publications.size(), 2u);
  EXPECT_EQ(publications[0].key, "a");
  EXPECT_EQ(std::get<int>(publications[0].value), 1);
  EXPECT_EQ(publications[1].key, "b");
  EXPECT_EQ(std::get<std::vector<float>>(publications[1].value), (std::vector<float>{1.5f}));
  EXPECT_EQ(publications[1].timestamp, store.get_with_timestamp("b").second);
  // The store kept its own copy of the published value.
  EXPECT_EQ(store.get<std::vector<float>>("b"), (std::vector<float>{1.5f}));
}

// A websocket that takes shared values gets every value holding heap data as the store's own,
// never copied (the store's `get` copies out of the same object) and never changed afterwards; a
// number still comes through `publish`.
TEST_F(DebugStore, PushedWebsocketSharesArraysAndTextsWithTheStore) {
  class SharingWebsocket : public RecordingWebsocket {
   public:
    void publish_shared(const std::string& key, std::shared_ptr<const DebugValue> value,
                        std::uint64_t) override {
      std::lock_guard<std::mutex> lock(mutex);
      shared.emplace_back(key, std::move(value));
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::shared_ptr<const DebugValue>>> shared;
  };
  auto websocket = std::make_shared<SharingWebsocket>();
  DebugDataTestAccess::install_websocket(store, websocket);
  store.set("spectrum", std::vector<float>{1.5f, 2.5f});
  store.set("name", std::string("a text longer than any small-string buffer"));
  store.set("count", 3);
  const auto first = websocket->shared.at(0).second;
  // The store hands out its entry's value: the same object the websocket holds.
  EXPECT_EQ(&DebugDataTestAccess::value_of(store, "spectrum"), first.get());
  store.set("spectrum", std::vector<float>{9.0f});

  ASSERT_EQ(websocket->shared.size(), 3u);
  EXPECT_EQ(websocket->shared[1].first, "name");
  EXPECT_EQ(std::get<std::string>(*websocket->shared[1].second),
            "a text longer than any small-string buffer");
  EXPECT_EQ(std::get<std::vector<float>>(*first), (std::vector<float>{1.5f, 2.5f}));
  EXPECT_EQ(std::get<std::vector<float>>(*websocket->shared[2].second), std::vector<float>{9.0f});
  EXPECT_EQ(store.get<std::vector<float>>("spectrum"), std::vector<float>{9.0f});
  const auto numbers = websocket->publications();
  ASSERT_EQ(numbers.size(), 1u);
  EXPECT_EQ(std::get<int>(numbers[0].value), 3);
}

// A publisher that finds no live view before the lock, and so moves its value into the store,
// still tells one installed before it takes the lock, with the value and its stored timestamp:
// the websocket fetched under the lock decides. The store's hook installs the live view after the
// publisher has looked and right before it locks. Both ways of storing are covered: a key already
// present (swapped in) and a new key (linked in).
TEST_F(DebugStore, LiveViewInstalledWhileAPublisherWaitsIsTold) {
  for (const bool key_present : {true, false}) {
    SCOPED_TRACE(key_present ? "key already present" : "new key");
    DebugDataTestAccess::install_websocket(store, nullptr);
    store.erase("k");
    if (key_present) store.set("k", std::string("old"));
    auto websocket = std::make_shared<RecordingWebsocket>();
    DebugDataTestAccess::before_publisher_locks(
        store, [this, websocket] { DebugDataTestAccess::install_websocket(store, websocket); });
    store.set("k", 7);
    DebugDataTestAccess::before_publisher_locks(store, nullptr);

    const auto publications = websocket->publications();
    ASSERT_EQ(publications.size(), 1u);
    EXPECT_EQ(publications[0].key, "k");
    EXPECT_EQ(std::get<int>(publications[0].value), 7);
    const DebugEntry stored = store.get_with_timestamp("k");
    EXPECT_EQ(std::get<int>(stored.first), 7);
    EXPECT_EQ(publications[0].timestamp, stored.second);
  }
}

TEST_F(DebugStore, LiveViewHandlesRegistrationAndUnregistration) {
  auto websocket = std::make_shared<RecordingWebsocket>();
  DebugDataTestAccess::install_websocket(store, websocket);
  Quenvar::Block block("detector");
  const Quenvar::BlockConfiguration config;

  const RegisteredBlock handle = store.register_block(block, config, config);
  ASSERT_NE(handle.name(), nullptr);
  EXPECT_EQ(*handle.name(), "detector");
  store.unregister_block("by name");
  store.unregister_block(block);

  EXPECT_EQ(websocket->registered(), (std::vector<std::string>{"detector"}));
  EXPECT_EQ(websocket->unregistered(), (std::vector<std::string>{"by name", "detector"}));
  EXPECT_TRUE(captured_logs().empty());
}

TEST_F(DebugStore, StartAndStopDestroyTheInstalledLiveView) {
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "start_websocket" : "stop_websocket");
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    DebugDataTestAccess::install_websocket(store, std::make_shared<RecordingWebsocket>(destroyed));
    ASSERT_FALSE(*destroyed);
    if (restart) {
      store.start_websocket();  // the factory yields none to replace it
    } else {
      store.stop_websocket();
    }
    EXPECT_TRUE(*destroyed);
    EXPECT_FALSE(DebugDataTestAccess::has_websocket(store));
    store.stop_websocket();  // nothing installed: nothing happens
    EXPECT_FALSE(DebugDataTestAccess::has_websocket(store));
  }
  EXPECT_TRUE(captured_logs().empty());
}

TEST(DebugStoreLifetime, DestroyingTheStoreDestroysItsLiveView) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  {
    DebugDataInternal store;
    DebugDataTestAccess::install_websocket(store, std::make_shared<RecordingWebsocket>(destroyed));
  }
  EXPECT_TRUE(*destroyed);
}

TEST(RegisteredBlockHandle, HoldsTheNameMovesItAndSurvivesSelfMove) {
  Quenvar::Block block("tracker");
  RegisteredBlock source(block);
  ASSERT_NE(source.name(), nullptr);
  EXPECT_EQ(*source.name(), "tracker");
  EXPECT_NE(source.name(), &block.get_name());  // a copy of its own

  RegisteredBlock target;
  EXPECT_EQ(target.name(), nullptr);
  target = std::move(source);
  EXPECT_EQ(source.name(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty
  ASSERT_NE(target.name(), nullptr);
  EXPECT_EQ(*target.name(), "tracker");

  RegisteredBlock& alias = target;
  target = std::move(alias);
  ASSERT_NE(target.name(), nullptr);
  EXPECT_EQ(*target.name(), "tracker");

  RegisteredBlock constructed(std::move(target));
  EXPECT_EQ(*constructed.name(), "tracker");
  static_assert(!std::is_copy_constructible_v<RegisteredBlock>);
  static_assert(!std::is_copy_assignable_v<RegisteredBlock>);
}

// ---------------------------------------------------------------------------------------------
// Websockets that pull

// What a pulling websocket knows of the store after applying collections as the header says:
// the erased keys first, then the changed ones.
// Values are held as their type, text and timestamp, since not every alternative compares.
using Seen = std::map<std::string, std::string>;
std::string entry_text(const DebugValue& value, std::uint64_t timestamp) {
  std::ostringstream text;
  text << value.index() << ' ' << value << " @" << timestamp;
  return text.str();
}
void apply(Seen& seen, DebugDataChanges& changes) {
  for (const std::string& key : changes.erased) seen.erase(key);
  for (const DebugDataChange& change : changes.changed) {
    seen[change.key] = entry_text(*change.value, change.timestamp);
  }
}
Seen contents_of(DebugDataInternal& store) {
  Seen contents;
  for (const std::string& key : store.get_keys()) {
    const DebugEntry entry = store.get_with_timestamp(key);
    contents[key] = entry_text(entry.first, entry.second);
  }
  return contents;
}
std::vector<std::string> keys_of(const DebugDataChanges& changes) {
  std::vector<std::string> keys;
  for (const DebugDataChange& change : changes.changed) keys.push_back(change.key);
  return keys;
}

TEST_F(DebugStore, PullingWebsocketIsNeverCalledBySetAndCollectsEachChangeOnce) {
  store.set("before/a", 1);
  store.set("before/b", 2);
  auto websocket = std::make_shared<PullingWebsocket>();
  DebugDataChanges changes;
  // Not installed: nothing to collect.
  EXPECT_FALSE(websocket->collect(store, 100, changes));
  DebugDataTestAccess::install_websocket(store, websocket);
  store.set("after", std::vector<float>{1.5f});
  store.set("before/a", 3);
  store.erase("before/b");
  store.erase("absent");
  ASSERT_TRUE(websocket->collect(store, 100, changes));
  EXPECT_TRUE(websocket->publications().empty());
  // Oldest change first: the keys present at the install, in key order, then the new one; each
  // once, with its current value and timestamp.
  EXPECT_EQ(keys_of(changes), (std::vector<std::string>{"before/a", "after"}));
  EXPECT_EQ(changes.erased, (std::vector<std::string>{"before/b"}));
  EXPECT_FALSE(changes.more);
  for (const DebugDataChange& change : changes.changed) {
    SCOPED_TRACE(change.key);
    const DebugEntry stored = store.get_with_timestamp(change.key);
    EXPECT_EQ(entry_text(*change.value, change.timestamp), entry_text(stored.first, stored.second));
  }
  // Nothing changed since: an empty collection.
  ASSERT_TRUE(websocket->collect(store, 100, changes));
  EXPECT_TRUE(changes.changed.empty());
  EXPECT_TRUE(changes.erased.empty());
  DebugDataTestAccess::install_websocket(store, nullptr);  // as a stop does
  EXPECT_FALSE(websocket->collect(store, 100, changes));
  EXPECT_TRUE(websocket->publications().empty());
}

TEST_F(DebugStore, PullingWebsocketSeesErasuresAndRepublicationsInOrder) {
  auto websocket = std::make_shared<PullingWebsocket>();
  DebugDataTestAccess::install_websocket(store, websocket);
  Seen seen;
  DebugDataChanges changes;
  store.set("kept", 1);
  store.set("set then erased", 2);
  ASSERT_TRUE(websocket->collect(store, 100, changes));
  apply(seen, changes);
  struct Row {
    const char* name;
    std::function<void()> change;
  };
  const Row rows[] = {
      {"erased, then set again", [&] { store.erase("kept"), store.set("kept", 5); }},
      {"set, then erased",
       [&] { store.set("set then erased", 3), store.erase("set then erased"); }},
      {"new, erased, set again, erased",
       [&] {
         store.set("flicker", 1), store.erase("flicker"), store.set("flicker", 2);
         store.erase("flicker");
       }},
      {"another alternative", [&] { store.set("kept", std::string("text")); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    ASSERT_TRUE(websocket->collect(store, 100, changes));
    apply(seen, changes);
    EXPECT_EQ(seen, contents_of(store));
  }
  EXPECT_TRUE(websocket->publications().empty());
}

TEST_F(DebugStore, CollectionsTakeAtMostTheirLimitAndLeaveTheRestChanged) {
  for (int i = 0; i < 5; ++i) store.set("k" + std::to_string(i), i);
  auto websocket = std::make_shared<PullingWebsocket>();
  DebugDataTestAccess::install_websocket(store, websocket);
  DebugDataChanges changes;
  std::vector<std::string> collected;
  for (const bool more : {true, true, false}) {
    ASSERT_TRUE(websocket->collect(store, 2, changes));
    EXPECT_EQ(changes.more, more);
    EXPECT_LE(changes.changed.size(), 2u);
    for (const std::string& key : keys_of(changes)) collected.push_back(key);
    // A key changed again while it waits keeps its place; one collected comes back at the end.
    store.set("k4", 40);
  }
  EXPECT_EQ(collected, (std::vector<std::string>{"k0", "k1", "k2", "k3", "k4"}));
  ASSERT_TRUE(websocket->collect(store, 2, changes));
  EXPECT_EQ(keys_of(changes), std::vector<std::string>{"k4"});
}

TEST_F(DebugStore, EveryPresentKeyIsReportedToEachNewPullingWebsocket) {
  for (int i = 0; i < 3; ++i) store.set("k" + std::to_string(i), i);
  auto first = std::make_shared<PullingWebsocket>();
  DebugDataTestAccess::install_websocket(store, first);
  DebugDataChanges changes;
  ASSERT_TRUE(first->collect(store, 100, changes));
  EXPECT_EQ(changes.changed.size(), 3u);
  store.set("k3", 3);  // left for the first, which is replaced before it collects again
  // A restart: the new websocket is told of every key, the replaced one of nothing more.
  auto second = std::make_shared<PullingWebsocket>();
  DebugDataTestAccess::install_websocket(store, second);
  EXPECT_FALSE(first->collect(store, 100, changes));
  ASSERT_TRUE(second->collect(store, 100, changes));
  Seen seen;
  apply(seen, changes);
  EXPECT_EQ(seen, contents_of(store));
  // A websocket that is pushed to makes the store keep no changes.
  DebugDataTestAccess::install_websocket(store, std::make_shared<RecordingWebsocket>());
  EXPECT_FALSE(second->collect(store, 100, changes));
}

// A collection hands over the store's own values, never copies: each change holds the object the
// store holds, and an array or a text moved into `set` arrives with the very buffer it was made
// in. A value collected stays as it was when the key is published again.
TEST_F(DebugStore, CollectionSharesTheStoresValuesAndCopiesNone) {
  auto websocket = std::make_shared<PullingWebsocket>();
  DebugDataTestAccess::install_websocket(store, websocket);
  DebugValue spectrum = std::vector<float>(1 << 16, 0.5f);
  DebugValue text = std::string(1000, 't');
  DebugValue rows = std::vector<std::vector<int>>{{1, 2}, {3}};
  const void* spectrum_data = std::get<std::vector<float>>(spectrum).data();
  const void* text_data = std::get<std::string>(text).data();
  const void* rows_data = std::get<std::vector<std::vector<int>>>(rows).data();
  store.set("spectrum", std::move(spectrum));
  store.set("text", std::move(text));
  store.set("rows", std::move(rows));
  store.set("count", 7);

  DebugDataChanges changes;
  ASSERT_TRUE(websocket->collect(store, 100, changes));
  ASSERT_EQ(keys_of(changes), (std::vector<std::string>{"spectrum", "text", "rows", "count"}));
  for (const DebugDataChange& change : changes.changed) {
    SCOPED_TRACE(change.key);
    ASSERT_NE(change.value, nullptr);
    EXPECT_EQ(change.value.get(), &DebugDataTestAccess::value_of(store, change.key));
  }
  EXPECT_EQ(std::get<std::vector<float>>(*changes.changed[0].value).data(), spectrum_data);
  EXPECT_EQ(std::get<std::string>(*changes.changed[1].value).data(), text_data);
  EXPECT_EQ(std::get<std::vector<std::vector<int>>>(*changes.changed[2].value).data(), rows_data);
  EXPECT_EQ(std::get<int>(*changes.changed[3].value), 7);

  const std::shared_ptr<const DebugValue> collected = changes.changed[0].value;
  store.set("spectrum", std::vector<float>{9.0f});
  EXPECT_EQ(std::get<std::vector<float>>(*collected), std::vector<float>(1 << 16, 0.5f));
  ASSERT_TRUE(websocket->collect(store, 100, changes));
  ASSERT_EQ(changes.changed.size(), 1u);
  EXPECT_EQ(std::get<std::vector<float>>(*changes.changed[0].value), std::vector<float>{9.0f});
  EXPECT_EQ(store.get<std::vector<float>>("spectrum"), std::vector<float>{9.0f});
}

// ---------------------------------------------------------------------------------------------
// Concurrency (also run under ThreadSanitizer)

TEST_F(DebugStore, ConcurrencyPullingWebsocketEndsWithEveryKeysLatestValue) {
  constexpr int kPublishers = 4;
  constexpr int kRounds = 3000;
  auto websocket = std::make_shared<PullingWebsocket>();
  store.set("present at the install", 1);
  DebugDataTestAccess::install_websocket(store, websocket);
  std::atomic<bool> done{false};
  Seen seen;
  // The collector's own thread, taking small collections so that they interleave with the
  // publishers' sets and erases.
  std::thread collector([&] {
    DebugDataChanges changes;
    while (!done) {
      if (websocket->collect(store, 16, changes)) apply(seen, changes);
    }
  });
  std::vector<std::thread> publishers;
  for (int t = 0; t < kPublishers; ++t) {
    publishers.emplace_back([&, t] {
      const std::string own = "thread" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        store.set(own + "/" + std::to_string(i % 50), i);
        store.set("shared", std::vector<float>(4, static_cast<float>(i)));
        if (i % 7 == 0) store.erase(own + "/" + std::to_string((i * 3) % 50));
        if (i % 11 == 0) store.erase("shared");
      }
    });
  }
  for (std::thread& publisher : publishers) publisher.join();
  done = true;
  collector.join();
  DebugDataChanges changes;
  do {
    ASSERT_TRUE(websocket->collect(store, 16, changes));
    apply(seen, changes);
  } while (changes.more);
  EXPECT_EQ(seen, contents_of(store));
  EXPECT_TRUE(websocket->publications().empty());
}

TEST_F(DebugStore, ConcurrencyPublishersReadersAndLiveViewChanges) {
  constexpr int kPublishers = 4;
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};

  std::thread live_view([&] {
    while (!done) {
      DebugDataTestAccess::install_websocket(store, std::make_shared<RecordingWebsocket>());
      store.stop_websocket();
      DebugDataTestAccess::install_websocket(store, std::make_shared<RecordingWebsocket>());
      store.start_websocket();
    }
  });
  std::thread reader([&] {
    Quenvar::Block block("reader");
    const Quenvar::BlockConfiguration config;
    while (!done) {
      for (const std::string& key : store.get_keys()) {
        (void)store.get_with_timestamp(key);
        (void)store.get_type(key);
      }
      store.unregister_block(block);
    }
  });
  std::vector<std::thread> publishers;
  for (int t = 0; t < kPublishers; ++t) {
    publishers.emplace_back([&, t] {
      const std::string own = "thread" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        store.set(own, i);
        store.set("shared", std::vector<float>(8, static_cast<float>(i)));
        if (i % 3 == 0) store.erase("shared");
      }
    });
  }
  for (std::thread& publisher : publishers) publisher.join();
  done = true;
  live_view.join();
  reader.join();

  for (int t = 0; t < kPublishers; ++t) {
    EXPECT_EQ(store.get<int>("thread" + std::to_string(t)), kRounds - 1);
  }
}

namespace {

// A websocket that is pushed to and owns a thread, which its destructor stops and joins, as the
// components do: destroyed in a forked child, where that thread does not exist, it would wait for
// ever.
class ThreadedWebsocket : public RecordingWebsocket {
 public:
  ThreadedWebsocket() : worker_([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_.wait(lock, [this] { return stop_; });
  }) {}
  ~ThreadedWebsocket() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    worker_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread worker_;
};

// A child forked while publishers run (any of them may hold the store's lock at the fork, another
// may be exporting) publishes, exports and exits, destroying the store, with and without a live
// view installed in the parent; the parent's store and live view go on as before.
TEST_F(DebugStore, AChildForkedWhilePublishersRunPublishesExportsAndExits) {
#if defined(__SANITIZE_ADDRESS__)
  // GCC 12's AddressSanitizer keeps its allocator's locks across fork: a child forked while other
  // threads allocate can wait for ever in its own malloc, whatever the store does.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
#endif
  for (const bool with_websocket : {false, true}) {
    SCOPED_TRACE(with_websocket ? "with a live view" : "without a live view");
    std::optional<DebugDataInternal> forked_store;
    forked_store.emplace();
    DebugDataInternal& shared = *forked_store;
    for (int i = 0; i < 1000; ++i) shared.set("key." + std::to_string(i), i);
    std::shared_ptr<ThreadedWebsocket> websocket;
    if (with_websocket) {
      websocket = std::make_shared<ThreadedWebsocket>();
      DebugDataTestAccess::install_websocket(shared, websocket);
    }
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; running; ++i) {
          shared.set("thread." + std::to_string(t), i);
          shared.set("new." + std::to_string(t) + "." + std::to_string(i % 3000), i);
          if (i % 7 == 0) shared.erase("new." + std::to_string(t) + "." + std::to_string(i % 3000));
        }
      });
    }
    threads.emplace_back([&] {
      while (running) shared.to_json(-1);
    });
    Joined joined{running, threads};
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        shared.set("child", 1);
        const std::string text = shared.to_json(-1);
        const bool exported = text.find("\"child\":") != std::string::npos &&
                              text.find("\"key.999\":") != std::string::npos;
        forked_store.reset();  // the destructor stops the live view
        std::exit(exported ? 0 : 3);
      }
      const int status = wait_or_kill(child);
      ASSERT_NE(status, -1) << "the child hung";
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_FALSE(shared.has("child"));
    if (with_websocket) {
      EXPECT_FALSE(websocket->publications().empty());
    }
  }
}

}  // namespace
