// The queue between the publishers and the recorder's thread: order, fill, memory and wake-ups.
#include "recorder_test_support.h"

namespace {

using namespace recorder_tests;

// Expects `got` to hold `want`, a number, a text or an array (flat or nested).
void expect_same(const DebugValue& got, const DebugValue& want) {
  ASSERT_EQ(got.index(), want.index());
  std::visit(
      [&got](const auto& wanted) {
        using T = std::decay_t<decltype(wanted)>;
        if constexpr (std::is_same_v<T, int> || std::is_same_v<T, float> ||
                      std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<int>> ||
                      std::is_same_v<T, std::vector<std::vector<int>>> ||
                      std::is_same_v<T, std::vector<float>>) {
          EXPECT_EQ(std::get<T>(got), wanted);
        } else {
          ADD_FAILURE() << "an alternative these tests do not publish";
        }
      },
      want);
}

// Every publication of every thread arrives once, in its thread's order (and so in the order of
// the timestamps), with its key (short keys travel in the slot, long ones beside it), its
// timestamp and its value: a plain number, a text or an array copied into the queue's data
// blocks (empty ones too), and values shared with the publisher (a nested array, and an array
// larger than a data block), while the small queue fills and empties many times over.
TEST(RecorderQueue, ConcurrencyKeepsEveryPublicationOfEveryThreadInOrder) {
  blocksupport::recorder::PublicationQueue queue(16 << 10);  // data blocks of 1 KiB
  // Four threads get rings of their own; the others share one.
  constexpr int kThreads = 6, kEach = 20000;
  const auto key_of = [](int thread, int i) {
    return std::string(static_cast<std::size_t>(1 + i % 61), static_cast<char>('a' + thread));
  };
  const auto value_of = [](int i) -> DebugValue {
    switch (i % 7) {
      case 0:
        return i;
      case 1:
        return static_cast<float>(i);
      case 2:
        return std::vector<int>(static_cast<std::size_t>(i % 7), i);
      case 3:
        return std::string(static_cast<std::size_t>(i % 50), static_cast<char>('A' + i % 26));
      case 4:
        return std::vector<std::vector<int>>{{i}, {i, i + 1}};
      case 5:
        return std::vector<float>(static_cast<std::size_t>(i % 300), static_cast<float>(i));
      default:
        return std::vector<float>(static_cast<std::size_t>(i % 2 * 100));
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
    expect_same(value, value_of(i));
  };
  while (received < kThreads * kEach) {
    if (queue.pop(64, take) == 0) std::this_thread::yield();
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
  EXPECT_EQ(queue.used(), 0u);
  EXPECT_EQ(queue.pop(1, take), 0u);
}

// A text or an array up to a data block is copied: the publisher's value is its own again as soon
// as the push returns (the store then assigns the next value into it in place, and nothing it
// allocated is freed by the reader). A larger one, or a nested array, is held until it is taken.
TEST(RecorderQueue, CopiedValuesAreReleasedAtOnceAndSharedOnesWhenTaken) {
  blocksupport::recorder::PublicationQueue queue(64 << 10);  // data blocks of 1 KiB
  struct Case {
    const char* name;
    DebugValue value;
    bool copied;
  };
  const Case cases[] = {
      {"floats", std::vector<float>(200, 1.5f), true},
      {"ints", std::vector<int>(256, 7), true},
      {"text", std::string(1000, 'x'), true},
      {"floats beyond a block", std::vector<float>(257, 1.5f), false},
      {"nested", std::vector<std::vector<int>>{{1, 2}, {3}}, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto shared = std::make_shared<const DebugValue>(row.value);
    ASSERT_TRUE(queue.push(row.name, shared, 5));
    EXPECT_EQ(shared.use_count(), row.copied ? 1 : 2);
    EXPECT_GT(queue.used(), 0u);
    int taken = 0;
    EXPECT_EQ(queue.pop(SIZE_MAX,
                        [&](std::string_view key, const DebugValue& value, std::uint64_t time) {
                          ++taken;
                          EXPECT_EQ(key, row.name);
                          EXPECT_EQ(time, 5u);
                          expect_same(value, row.value);
                          // A copy is the reader's own value, never the publisher's.
                          EXPECT_EQ(&value == shared.get(), !row.copied);
                        }),
              1u);
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(queue.used(), 0u);
  }
}

// The data blocks bound the copied values, and come back to the pool as the reader moves on: one
// thread may fill them all (one array of 800 bytes per block of 1 KiB), and again once they are
// read, but for the block the ring filled last, which the reader gives back once it moves on
// past it.
TEST(RecorderQueue, CopiedValuesFillTheDataBlocksAndGiveThemBack) {
  blocksupport::recorder::PublicationQueue queue(64 << 10);  // 48 data blocks of 1 KiB
  const auto fill = [&queue] {
    int accepted = 0;
    for (int i = 0; i < 200; ++i) {
      accepted += queue.push("spectrum", std::vector<float>(200, static_cast<float>(i)), 1);
    }
    return accepted;
  };
  const auto drain = [&queue] {
    return queue.pop(SIZE_MAX, [](std::string_view, const DebugValue& value, std::uint64_t) {
      EXPECT_EQ(std::get<std::vector<float>>(value).size(), 200u);
    });
  };
  const int first = fill();
  EXPECT_EQ(first, 48);
  EXPECT_EQ(queue.refused(), static_cast<std::uint64_t>(200 - first));
  EXPECT_EQ(drain(), static_cast<std::size_t>(first));
  EXPECT_EQ(fill(), 47);
  EXPECT_EQ(drain(), 47u);
  // Numbers need no data block: the slots alone bound them.
  int numbers = 0;
  for (int i = 0; i < 1000; ++i) numbers += queue.push("frame", i, 1);
  EXPECT_GT(numbers, 48);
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

}  // namespace
