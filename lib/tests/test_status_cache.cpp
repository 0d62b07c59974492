// The status-cache wrapper and the status-cache stand-in it runs against here.
//
// This executable defines the four sc_ functions itself, so the library's calls land here first:
// each call is recorded and forwarded to the stand-in through dlsym(RTLD_NEXT, ...), unless a test
// has asked for the next call of that function to fail.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <statuscache.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "status_cache.h"

namespace {

struct CreateCall {
  std::string group;
  int64_t size;
  int flags;
  int64_t value_size;
};

// One entry of a recorded set or get; `bytes` holds what a set sent.
struct EntryCall {
  std::string group;
  std::string name;
  int64_t size;
  std::string bytes;
  int64_t kind;
  int flags;
  std::size_t list_length;  // entries before the closing null
  bool buffer_zeroed;       // get only: the buffer held zero bytes when passed in
};

// A result and errno that the next call returns instead of reaching the stand-in.
struct Fault {
  int result;
  int error;
};

struct Calls {
  std::vector<CreateCall> creates;
  std::vector<EntryCall> sets;
  std::vector<EntryCall> gets;
  int releases = 0;
  std::optional<Fault> create_fault, set_fault, get_fault;
};

Calls calls;
// Guards `calls`, so that objects may come and go on several threads.
std::mutex calls_mutex;
// Objects that a concurrent test has constructed and not yet begun to destroy; a release while
// any lives is counted as an error.
std::atomic<int> live_objects{0};
std::atomic<int> releases_while_live{0};

// Returns the definition of `name` that follows this executable's: the stand-in's.
template <typename Function>
Function* next(const char* name) {
  void* const symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) std::abort();
  Function* function = nullptr;
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

std::size_t list_length(sc_entry* const* entries) {
  std::size_t length = 0;
  while (entries != nullptr && entries[length] != nullptr) ++length;
  return length;
}

// Returns the record of a list's first entry; the list must hold one. Lists without entries are
// forwarded unrecorded.
EntryCall record(const char* group, sc_entry* const* entries, int flags, bool copy_bytes) {
  const sc_entry& entry = *entries[0];
  EntryCall call{group, "", entry.size, "", entry.kind, flags, list_length(entries), false};
  if (entry.name != nullptr) call.name = entry.name;
  // Records that the stand-in refuses (negative size, no data) are kept without bytes.
  if (entry.size >= 0 && entry.data != nullptr) {
    const std::string bytes(static_cast<const char*>(entry.data),
                            static_cast<std::size_t>(entry.size));
    if (copy_bytes) call.bytes = bytes;
    call.buffer_zeroed = bytes.find_first_not_of('\0') == std::string::npos;
  }
  return call;
}

// Returns the fault's result with its errno and clears it.
int inject(std::optional<Fault>& fault) {
  const Fault injected = *fault;
  fault.reset();
  errno = injected.error;
  return injected.result;
}

// Returns the bytes the stand-in stores for an entry of text kind, read past the interposition;
// fails the test when the entry cannot be read.
std::string stored(const std::string& group, const std::string& name, std::size_t capacity) {
  std::string buffer(capacity, '\0');
  sc_entry entry{name.c_str(), static_cast<int64_t>(capacity), buffer.data(), SC_KIND_TEXT};
  sc_entry* const entries[] = {&entry, nullptr};
  static const auto get = next<decltype(sc_get_group)>("sc_get_group");
  EXPECT_EQ(get(group.c_str(), entries, 0), 1);
  return buffer;
}

}  // namespace

extern "C" int sc_create_group(const char* group, int64_t size, int flags, int64_t value_size) {
  static const auto forward = next<decltype(sc_create_group)>("sc_create_group");
  const std::lock_guard<std::mutex> lock(calls_mutex);
  calls.creates.push_back({group != nullptr ? group : "", size, flags, value_size});
  return calls.create_fault ? inject(calls.create_fault) : forward(group, size, flags, value_size);
}

extern "C" int sc_set_group(const char* group, sc_entry* const* entries, int flags) {
  static const auto forward = next<decltype(sc_set_group)>("sc_set_group");
  const std::lock_guard<std::mutex> lock(calls_mutex);
  if (group != nullptr && list_length(entries) > 0) {
    calls.sets.push_back(record(group, entries, flags, true));
  }
  return calls.set_fault ? inject(calls.set_fault) : forward(group, entries, flags);
}

extern "C" int sc_get_group(const char* group, sc_entry* const* entries, int flags) {
  static const auto forward = next<decltype(sc_get_group)>("sc_get_group");
  const std::lock_guard<std::mutex> lock(calls_mutex);
  if (group != nullptr && list_length(entries) > 0) {
    calls.gets.push_back(record(group, entries, flags, false));
  }
  return calls.get_fault ? inject(calls.get_fault) : forward(group, entries, flags);
}

extern "C" void sc_release_memory(void) {
  static const auto forward = next<decltype(sc_release_memory)>("sc_release_memory");
  const std::lock_guard<std::mutex> lock(calls_mutex);
  ++calls.releases;
  if (live_objects > 0) ++releases_while_live;
  forward();
}

// Starts every test with an empty store, no live object and no recorded call.
class StatusCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(StatusCache::n_instances, 0);
    sc_release_memory();
    calls = Calls{};
  }
  void TearDown() override { EXPECT_EQ(StatusCache::n_instances, 0); }
};

// Expects `action` to throw std::runtime_error with exactly `message`.
void expect_runtime_error(const std::function<void()>& action, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), message);
  }
}

using StatusCacheWrapper = StatusCacheTest;

TEST_F(StatusCacheWrapper, ConstructorCreatesGroupAndWritesFullWidthBlankWithFlags2) {
  const StatusCache cache("camera", "state", 4);

  ASSERT_EQ(calls.creates.size(), 1u);
  EXPECT_EQ(calls.creates[0].group, "camera");
  EXPECT_EQ(calls.creates[0].size, 6 + 5 + 4 + 2);
  EXPECT_EQ(calls.creates[0].flags, 0);
  EXPECT_EQ(calls.creates[0].value_size, 4 + 2);

  ASSERT_EQ(calls.sets.size(), 1u);
  const EntryCall& write = calls.sets[0];
  EXPECT_EQ(write.group, "camera");
  EXPECT_EQ(write.name, "state");
  EXPECT_EQ(write.size, 5);
  EXPECT_EQ(write.bytes, std::string("    \0", 5));
  EXPECT_EQ(write.kind, 3);
  EXPECT_EQ(write.flags, 2);
  EXPECT_EQ(write.list_length, 1u);

  EXPECT_EQ(stored("camera", "state", 5), std::string("    \0", 5));
  EXPECT_EQ(StatusCache::n_instances, 1);
}

TEST_F(StatusCacheWrapper, SetTruncatesAndSkipsValuesEqualToTheLastWrite) {
  StatusCache cache("g", "e", 3);
  calls.sets.clear();

  cache.set("abcdef");
  ASSERT_EQ(calls.sets.size(), 1u);
  EXPECT_EQ(calls.sets[0].bytes, std::string("abc\0", 4));
  EXPECT_EQ(calls.sets[0].size, 4);
  EXPECT_EQ(calls.sets[0].flags, 0);

  cache.set("abcxyz");  // the same after truncation
  cache.set("abc");
  EXPECT_EQ(calls.sets.size(), 1u);
  EXPECT_EQ(cache.get(), "abc");

  cache.set("ab", true);
  ASSERT_EQ(calls.sets.size(), 2u);
  EXPECT_EQ(calls.sets[1].bytes, std::string("ab\0", 3));
  EXPECT_EQ(calls.sets[1].flags, 2);
  EXPECT_EQ(cache.get(), "ab");
}

TEST_F(StatusCacheWrapper, ZeroMaxLengthCreatesGroupButNeverWrites) {
  StatusCache cache("g", "e", 0);
  cache.set("anything");
  cache.set("", true);

  ASSERT_EQ(calls.creates.size(), 1u);
  EXPECT_EQ(calls.creates[0].size, 1 + 1 + 0 + 2);
  EXPECT_EQ(calls.creates[0].value_size, 2);
  EXPECT_TRUE(calls.sets.empty());
}

TEST_F(StatusCacheWrapper, ExistingGroupIsUsedAndGetsTheBlankValue) {
  ASSERT_EQ(sc_create_group("shared", 100, 0, 50), 0);
  calls = Calls{};

  const StatusCache cache("shared", "e", 2);
  ASSERT_EQ(calls.sets.size(), 1u);
  EXPECT_EQ(calls.sets[0].flags, 2);
  EXPECT_EQ(stored("shared", "e", 3), std::string("  \0", 3));
  EXPECT_EQ(StatusCache::n_instances, 1);
}

// Objects on one group, as blocks use it: entries of other names and lengths larger than the one
// the group was created for sit side by side, each read back at its own width.
TEST_F(StatusCacheWrapper, ObjectsShareAGroupWithEntriesOfTheirOwnSizes) {
  StatusCache state("camera", "state", 4);
  StatusCache mode("camera", "mode", 4);
  StatusCache detail("camera", "detail", 40);
  const std::string long_text = "exposure 1/250 s, gain 4.0 dB, 30 fps";
  state.set("idle");
  mode.set("auto");
  detail.set(long_text);
  EXPECT_EQ(state.get(), "idle");
  EXPECT_EQ(mode.get(), "auto");
  EXPECT_EQ(detail.get(), long_text);

  // The same entry at a larger length on a second object: its blank value and later values are
  // written whole; the first object reads them cut to its own length.
  StatusCache wide_state("camera", "state", 12);
  EXPECT_EQ(wide_state.get(), std::string(12, ' '));
  wide_state.set("warming up");
  EXPECT_EQ(wide_state.get(), "warming up");
  EXPECT_EQ(state.get(), "warm");
  EXPECT_EQ(mode.get(), "auto");
  EXPECT_EQ(calls.creates.size(), 4u);
  EXPECT_EQ(StatusCache::n_instances, 4);
}

TEST_F(StatusCacheWrapper, NegativeMaxLengthThrowsBeforeAnyLibraryCall) {
  for (const int max_length : {-1, INT_MIN}) {
    SCOPED_TRACE(max_length);
    EXPECT_THROW(StatusCache("g", "e", max_length), std::invalid_argument);
  }
  EXPECT_TRUE(calls.creates.empty());
  EXPECT_TRUE(calls.sets.empty());
  EXPECT_EQ(StatusCache::n_instances, 0);
}

TEST_F(StatusCacheWrapper, ConstructorFailuresThrowAndLeaveNoObject) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;
  };
  const Case cases[] = {
      {"create refused",
       [] {
         calls.create_fault = Fault{-1, EACCES};
       },
       "Failed to create scache group: grp"},
      {"blank value refused",
       [] {
         calls.set_fault = Fault{-1, EIO};
       },
       "Failed to set scache for group: grp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sc_release_memory();
    calls = Calls{};
    c.prepare();
    expect_runtime_error([] { StatusCache("grp", "entry", 5); }, c.message);
    EXPECT_EQ(StatusCache::n_instances, 0);
    EXPECT_EQ(calls.releases, 0);
  }
}

TEST_F(StatusCacheWrapper, FailedSetThrowsAndKeepsTheLastValue) {
  StatusCache cache("grp", "e", 8);
  cache.set("old");
  calls.sets.clear();

  calls.set_fault = Fault{-1, EIO};
  expect_runtime_error([&] { cache.set("new"); }, "Failed to set scache for group: grp");
  EXPECT_EQ(cache.get(), "old");

  cache.set("old");  // still the last value: no call
  EXPECT_EQ(calls.sets.size(), 1u);
  cache.set("new");  // not taken as written by the failed call: written now
  ASSERT_EQ(calls.sets.size(), 2u);
  EXPECT_EQ(cache.get(), "new");
}

TEST_F(StatusCacheWrapper, GetThrowsUnlessTheLibraryReportsOneEntryRead) {
  StatusCache cache("grp", "e", 4);
  for (const int result : {-1, 0, 2}) {
    SCOPED_TRACE(result);
    calls.get_fault = Fault{result, EIO};
    expect_runtime_error([&] { cache.get(); }, "Failed to get scache for group: grp");
  }
  // A real refusal: the store was dropped under the object, so the group is unknown.
  sc_release_memory();
  expect_runtime_error([&] { cache.get(); }, "Failed to get scache for group: grp");
  expect_runtime_error([&] { cache.set("x"); }, "Failed to set scache for group: grp");
}

TEST_F(StatusCacheWrapper, GetReadsIntoAZeroedBufferOfMaxLengthPlusOne) {
  StatusCache cache("grp", "e", 6);
  cache.get();
  ASSERT_EQ(calls.gets.size(), 1u);
  EXPECT_EQ(calls.gets[0].group, "grp");
  EXPECT_EQ(calls.gets[0].name, "e");
  EXPECT_EQ(calls.gets[0].size, 7);
  EXPECT_EQ(calls.gets[0].kind, 3);
  EXPECT_EQ(calls.gets[0].flags, 0);
  EXPECT_EQ(calls.gets[0].list_length, 1u);
  EXPECT_TRUE(calls.gets[0].buffer_zeroed);
}

TEST_F(StatusCacheWrapper, GetSanitisesTheStoredText) {
  struct Case {
    std::string value;
    int max_length;
    std::string expected;
  };
  const Case cases[] = {
      {"a\tb", 8, "a.b"},
      {"x\xC3\xA9y", 8, "x..y"},
      {std::string("\x1F \x7E\x7F\x80\xFF", 6), 8, ". ~\x7F.."},
      {"abcde", 5, "abcde"},                // fills the whole length
      {std::string("ab\0cd", 5), 8, "ab"},  // the first NUL ends the text
      {"   ", 3, "   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    StatusCache cache("grp", "e", c.max_length);
    cache.set(c.value);
    EXPECT_EQ(cache.get(), c.expected);
  }
}

TEST_F(StatusCacheWrapper, GetCutsAStoredValueWithoutNulToMaxLength) {
  StatusCache cache("grp", "e", 3);
  // Another writer fills the entry's whole buffer with no terminating NUL.
  char bytes[] = {'a', '\t', 'c', 'd'};
  sc_entry entry{"e", 4, bytes, SC_KIND_TEXT};
  sc_entry* const entries[] = {&entry, nullptr};
  ASSERT_EQ(sc_set_group("grp", entries, 0), 1);

  EXPECT_EQ(cache.get(), "a.c");
}

TEST_F(StatusCacheWrapper, LastOfTwoObjectsReleasesMemoryOnce) {
  std::optional<StatusCache> first(std::in_place, "first", "e", 4);
  std::optional<StatusCache> second(std::in_place, "second", "e", 4);
  EXPECT_EQ(StatusCache::n_instances, 2);

  first.reset();
  EXPECT_EQ(calls.releases, 0);
  EXPECT_EQ(StatusCache::n_instances, 1);
  EXPECT_EQ(stored("first", "e", 5), std::string("    \0", 5));  // groups stay in the store

  second.reset();
  EXPECT_EQ(calls.releases, 1);
  EXPECT_EQ(StatusCache::n_instances, 0);
}

TEST_F(StatusCacheWrapper, CopiesAndMovesAreCountedUntilTheLastGoes) {
  std::optional<StatusCache> original(std::in_place, "grp", "e", 4);
  original->set("one");
  std::optional<StatusCache> copy(std::in_place, *original);
  std::optional<StatusCache> moved(std::in_place, std::move(*original));
  EXPECT_EQ(StatusCache::n_instances, 3);

  // Assignments replace an object's content; no object comes or goes.
  *copy = *moved;
  *original = std::move(*copy);
  *copy = *original;
  EXPECT_EQ(StatusCache::n_instances, 3);

  calls.sets.clear();
  copy->set("one");  // the copy carries the last written value
  EXPECT_TRUE(calls.sets.empty());
  copy->set("two");  // and writes to the same entry
  EXPECT_EQ(moved->get(), "two");

  original.reset();
  moved.reset();
  EXPECT_EQ(calls.releases, 0);
  EXPECT_EQ(StatusCache::n_instances, 1);
  copy.reset();
  EXPECT_EQ(calls.releases, 1);
  EXPECT_EQ(StatusCache::n_instances, 0);
}

// Blocks create and destroy their objects on their own threads. The count stays exact and the
// store's memory is released only while no object lives: a release during another object's life
// would also drop that object's group, so its next read would fail.
TEST_F(StatusCacheWrapper, ObjectsComeAndGoOnManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  releases_while_live = 0;
  std::atomic<int> failed_reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failed_reads] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string value = "v" + std::to_string(round);
        bool counted = false;
        try {
          // Counted out before the objects go, so a release by their destruction is no error.
          std::optional<StatusCache> cache(std::in_place, "group" + std::to_string(t), "e", 8);
          ++live_objects;
          counted = true;
          cache->set(value);
          std::optional<StatusCache> copy;
          if (round % 3 == 0) copy.emplace(*cache);
          if (cache->get() != value) ++failed_reads;
          --live_objects;
        } catch (const std::runtime_error&) {
          if (counted) --live_objects;
          ++failed_reads;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failed_reads, 0);
  EXPECT_EQ(releases_while_live, 0);
  EXPECT_EQ(StatusCache::n_instances, 0);
  EXPECT_GE(calls.releases, 1);
}

// The stand-in itself. Its calls pass through the recording layer above unchanged.
class StatusCacheStandIn : public StatusCacheTest {
 protected:
  // Returns a one-entry list for `entry`; valid while the fixture lives.
  sc_entry* const* list(sc_entry& entry) {
    one[0] = &entry;
    return one;
  }
  sc_entry* one[2] = {nullptr, nullptr};
};

TEST_F(StatusCacheStandIn, CreateRefusesAnExistingGroupAndKeepsIt) {
  ASSERT_EQ(sc_create_group("g", 100, 0, 4), 0);
  errno = 0;
  EXPECT_LT(sc_create_group("g", 100, 0, 50), 0);
  EXPECT_EQ(errno, EEXIST);

  char value[] = "kept";
  sc_entry entry{"e", sizeof value, value, SC_KIND_TEXT};
  ASSERT_EQ(sc_set_group("g", list(entry), 0), 1);
  EXPECT_LT(sc_create_group("g", 100, 0, 50), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(stored("g", "e", 5), std::string("kept\0", 5));
}

// The sizes given at creation are no limit: a group holds any number of entries, each of its own
// size.
TEST_F(StatusCacheStandIn, HoldsEntriesOfAnySizeBeyondTheCreationSizes) {
  ASSERT_EQ(sc_create_group("g", 7, 0, 5), 0);
  const std::string large(1000, 'L');
  char small[] = "abcd";
  sc_entry first{"e", 4, small, SC_KIND_TEXT};
  sc_entry second{"f", static_cast<int64_t>(large.size()), const_cast<char*>(large.data()),
                  SC_KIND_TEXT};
  ASSERT_EQ(sc_set_group("g", list(first), 0), 1);
  ASSERT_EQ(sc_set_group("g", list(second), 0), 1);
  EXPECT_EQ(stored("g", "e", 4), "abcd");
  EXPECT_EQ(stored("g", "f", large.size()), large);
}

TEST_F(StatusCacheStandIn, StoresTheBytesGivenBySizeAndCountsEntries) {
  ASSERT_EQ(sc_create_group("g", 100, 0, 16), 0);
  char first[] = {'a', 'b', '\0', 'z'};
  char second[] = {'\x01', '\xC3'};
  sc_entry a{"a", 3, first, SC_KIND_TEXT};
  sc_entry b{"b", 2, second, 7};
  sc_entry* const both[] = {&a, &b, nullptr};
  EXPECT_EQ(sc_set_group("g", both, SC_SET_INITIAL), 2);

  // Read into buffers filled with 'x': only the stored bytes are replaced.
  std::string into_a(6, 'x'), into_b(6, 'x');
  sc_entry read_a{"a", 6, into_a.data(), SC_KIND_TEXT};
  sc_entry read_b{"b", 6, into_b.data(), 7};
  sc_entry* const read_both[] = {&read_a, &read_b, nullptr};
  EXPECT_EQ(sc_get_group("g", read_both, 0), 2);
  EXPECT_EQ(into_a, std::string("ab\0xxx", 6));
  EXPECT_EQ(into_b, std::string("\x01\xC3xxxx", 6));

  // A later write replaces the whole value.
  char shorter[] = "q";
  sc_entry again{"a", sizeof shorter, shorter, SC_KIND_TEXT};
  EXPECT_EQ(sc_set_group("g", list(again), 0), 1);
  EXPECT_EQ(stored("g", "a", 4), std::string("q\0\0\0", 4));
}

TEST_F(StatusCacheStandIn, GetNeverWritesBeyondTheGivenSize) {
  ASSERT_EQ(sc_create_group("g", 100, 0, 16), 0);
  char value[] = "abcdef";
  sc_entry write{"e", 6, value, SC_KIND_TEXT};
  ASSERT_EQ(sc_set_group("g", list(write), 0), 1);

  for (const int64_t size : {int64_t{0}, int64_t{3}}) {
    SCOPED_TRACE(size);
    std::string buffer(8, 'x');
    sc_entry read{"e", size, buffer.data(), SC_KIND_TEXT};
    EXPECT_EQ(sc_get_group("g", list(read), 0), 1);
    EXPECT_EQ(buffer, std::string("abcdef").substr(0, static_cast<std::size_t>(size)) +
                          std::string(8 - static_cast<std::size_t>(size), 'x'));
  }
}

TEST_F(StatusCacheStandIn, FailuresReturnNegativeWithErrno) {
  ASSERT_EQ(sc_create_group("g", 7, 0, 5), 0);
  char text[] = "abcde";
  sc_entry fits{"e", 4, text, SC_KIND_TEXT};
  ASSERT_EQ(sc_set_group("g", list(fits), 0), 1);
  std::string buffer(8, '\0');

  struct Case {
    const char* name;
    std::function<int()> call;
    int error;
  };
  sc_entry negative{"e", -1, text, SC_KIND_TEXT};
  sc_entry no_name{nullptr, 1, text, SC_KIND_TEXT};
  sc_entry no_data{"e", 1, nullptr, SC_KIND_TEXT};
  sc_entry read_unknown{"x", 8, buffer.data(), SC_KIND_TEXT};
  sc_entry read_kind{"e", 8, buffer.data(), 4};
  sc_entry read_no_data{"e", 8, nullptr, SC_KIND_TEXT};
  sc_entry read_ok{"e", 8, buffer.data(), SC_KIND_TEXT};
  sc_entry* const empty[] = {nullptr};
  const Case cases[] = {
      {"create null name", [] { return sc_create_group(nullptr, 10, 0, 5); }, EINVAL},
      {"create empty name", [] { return sc_create_group("", 10, 0, 5); }, EINVAL},
      {"create flags", [] { return sc_create_group("h", 10, 1, 5); }, EINVAL},
      {"create negative size", [] { return sc_create_group("h", -1, 0, 5); }, EINVAL},
      {"create negative value size", [] { return sc_create_group("h", 10, 0, -1); }, EINVAL},
      {"set unknown group", [&] { return sc_set_group("h", list(fits), 0); }, ENOENT},
      {"set null group", [&] { return sc_set_group(nullptr, list(fits), 0); }, EINVAL},
      {"set no list", [] { return sc_set_group("g", nullptr, 0); }, EINVAL},
      {"set flags", [&] { return sc_set_group("g", list(fits), 1); }, EINVAL},
      {"set negative size", [&] { return sc_set_group("g", list(negative), 0); }, EINVAL},
      {"set null name", [&] { return sc_set_group("g", list(no_name), 0); }, EINVAL},
      {"set null data", [&] { return sc_set_group("g", list(no_data), 0); }, EINVAL},
      {"get unknown group", [&] { return sc_get_group("h", list(read_ok), 0); }, ENOENT},
      {"get unknown entry", [&] { return sc_get_group("g", list(read_unknown), 0); }, ENOENT},
      {"get no list", [] { return sc_get_group("g", nullptr, 0); }, EINVAL},
      {"get flags", [&] { return sc_get_group("g", list(read_ok), 2); }, EINVAL},
      {"get other kind", [&] { return sc_get_group("g", list(read_kind), 0); }, EINVAL},
      {"get null data", [&] { return sc_get_group("g", list(read_no_data), 0); }, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_LT(c.call(), 0);
    EXPECT_EQ(errno, c.error);
  }
  // No failure changed the stored value, and an empty list is no failure.
  EXPECT_EQ(stored("g", "e", 8), std::string("abcd\0\0\0\0", 8));
  EXPECT_EQ(sc_set_group("g", empty, 0), 0);
  EXPECT_EQ(sc_get_group("g", empty, 0), 0);
}

TEST_F(StatusCacheStandIn, FailedSetOfAListWritesNone) {
  ASSERT_EQ(sc_create_group("g", 100, 0, 4), 0);
  char value[] = "ok";
  sc_entry first{"a", sizeof value, value, SC_KIND_TEXT};
  sc_entry second{nullptr, sizeof value, value, SC_KIND_TEXT};
  sc_entry* const both[] = {&first, &second, nullptr};
  EXPECT_LT(sc_set_group("g", both, 0), 0);
  EXPECT_EQ(errno, EINVAL);

  std::string buffer(4, '\0');
  sc_entry read{"a", 4, buffer.data(), SC_KIND_TEXT};
  EXPECT_LT(sc_get_group("g", list(read), 0), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(StatusCacheStandIn, ReleaseMemoryDropsEveryGroup) {
  ASSERT_EQ(sc_create_group("g", 100, 0, 8), 0);
  char value[] = "kept";
  sc_entry entry{"e", sizeof value, value, SC_KIND_TEXT};
  ASSERT_EQ(sc_set_group("g", list(entry), 0), 1);

  sc_release_memory();
  std::string buffer(8, '\0');
  sc_entry read{"e", 8, buffer.data(), SC_KIND_TEXT};
  EXPECT_LT(sc_get_group("g", list(read), 0), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(sc_create_group("g", 100, 0, 8), 0);  // created afresh, not EEXIST
}
