// The queue between the publishers and the recorder's thread: order, fill, memory and wake-ups.
#include "recorder_test_support.h"

namespace {

using namespace recorder_tests;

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
