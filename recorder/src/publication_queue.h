// A bounded queue of publications between many publishing threads and the recorder's own thread.
//
// A publisher claims a slot of a fixed ring with one atomic step and fills it without a lock: the
// key's bytes, a plain number itself, and any other value as the immutable value it shares with
// the store, so that no array is copied on the publisher's thread. The recorder's thread takes the
// slots in the order they were claimed. The queue is bounded in bytes: a quarter of them is the ring
// of slots (128 bytes each), the rest is room for the data of the shared values that queued slots
// hold; a publication that does not fit is refused (the caller counts it) and the publisher never
// waits for the reader.
#ifndef BLOCKSUPPORT_RECORDER_PUBLICATION_QUEUE_H
#define BLOCKSUPPORT_RECORDER_PUBLICATION_QUEUE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "debug_data.h"

namespace Recorder {

class PublicationQueue {
 public:
  // A queue of at most `capacity` bytes, slots and shared values' data together (at least two
  // slots).
  explicit PublicationQueue(std::size_t capacity);

  // Queues one publication. A value that holds heap data is copied into a shared value here; with
  // the second form, it is shared as it is. Returns false, leaving the queue unchanged, when it
  // does not fit. Thread-safe; never waits for the reader.
  bool push(std::string_view key, const DebugValue& value, std::uint64_t timestamp_ms);
  bool push(std::string_view key, std::shared_ptr<const DebugValue> value,
            std::uint64_t timestamp_ms);

  // Calls `take(key, value, timestamp_ms)` for the oldest publications, in order, at most `most`
  // of them, giving back each one's room after its call; `take` must not throw. Returns how many
  // it took. One reader only.
  template <typename Take>
  std::size_t pop(std::size_t most, Take take);

  // Waits until publishers have queued about `kWakeLevel` bytes (or half the capacity, when that
  // is less) since the last wait, the queue holds that much, `stop()` is called, or `timeout`
  // passes.
  void wait(std::chrono::milliseconds timeout);
  // Ends every wait early, now and from now on.
  void stop();

  // Returns the bytes queued.
  std::size_t used() const;
  // Returns how many publications the queue can hold at most.
  std::size_t slots() const { return slot_count_; }

 private:
  // Keys up to this long travel in the slot itself; longer ones in `long_key`.
  static constexpr std::size_t kInlineKey = 48;
  // One publication, filled by the publisher that claimed it. `sequence` says whose turn it is:
  // the position it is free for, or that position + 1 once it is filled.
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> sequence{0};
    std::uint64_t timestamp_ms = 0;
    std::uint32_t key_size = 0;
    std::uint32_t held = 0;  // data bytes of `shared`, counted in `held_`
    // An int, float or bool (by its alternative's index), when `shared` is null.
    std::uint8_t index = 0;
    union {
      int i;
      float f;
      bool b;
    } number{0};
    std::shared_ptr<const DebugValue> shared;
    std::string long_key;
    char key[kInlineKey];
  };
  static_assert(sizeof(Slot) == 128, "a slot takes two cache lines");

  // Claims the next slot; null when every slot is in use.
  Slot* claim(std::uint64_t& position);
  void publish(Slot& slot, std::uint64_t position, std::string_view key,
               std::uint64_t timestamp_ms);
  void wake();

  // The reader is woken whenever about this much more has been queued, so that the part of the
  // ring in use stays small enough for the caches that publishers write into.
  static constexpr std::size_t kWakeLevel = 256 << 10;
  const std::size_t capacity_;
  const std::size_t wake_level_;
  const std::size_t slot_count_;  // a power of two
  const std::size_t data_capacity_;  // room for shared values' data
  const std::size_t wake_slots_;  // a power of two: every so many claims wake the reader
  std::unique_ptr<Slot[]> slots_;
  // Positions grow without bound; the slot is the position modulo the slot count. Slots in
  // [head_, tail_) are claimed and not yet read (head_ trails the reader by up to 64).
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::atomic<std::size_t> held_{0};
  std::mutex mutex_;  // for the waits only
  std::condition_variable wake_;
  bool woken_ = false;
  bool stopped_ = false;
};

template <typename Take>
std::size_t PublicationQueue::pop(std::size_t most, Take take) {
  std::uint64_t head = head_.load(std::memory_order_relaxed);
  std::size_t count = 0, released = 0;
  for (; count < most; ++count, ++head) {
    // The room is given back to the publishers' view every 64 publications.
    if (count % 64 == 63) head_.store(head, std::memory_order_release);
    Slot& slot = slots_[head & (slot_count_ - 1)];
    if (slot.sequence.load(std::memory_order_acquire) != head + 1) break;
    const std::string_view key = slot.key_size <= kInlineKey
                                     ? std::string_view(slot.key, slot.key_size)
                                     : std::string_view(slot.long_key);
    if (slot.shared) {
      take(key, *slot.shared, slot.timestamp_ms);
    } else if (slot.index == 1) {
      take(key, DebugValue(slot.number.i), slot.timestamp_ms);
    } else if (slot.index == 2) {
      take(key, DebugValue(slot.number.f), slot.timestamp_ms);
    } else {
      take(key, DebugValue(slot.number.b), slot.timestamp_ms);
    }
    slot.shared.reset();
    released += slot.held;
    slot.sequence.store(head + slot_count_, std::memory_order_release);
  }
  // Publishers read these only to see how full the queue is: one update per batch.
  if (released > 0) held_.fetch_sub(released, std::memory_order_relaxed);
  head_.store(head, std::memory_order_release);
  return count;
}

}  // namespace Recorder

#endif  // BLOCKSUPPORT_RECORDER_PUBLICATION_QUEUE_H
