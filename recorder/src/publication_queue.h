// A bounded queue of publications between many publishing threads and the recorder's own thread.
//
// Each publishing thread claims a ring of its own the first time it publishes (a few rings per
// queue; the threads that find none left share one more ring, taken in turn under a spin lock).
// A ring is a chain of blocks of slots taken from one pool, so that one thread may fill the whole
// queue. A publisher fills the next slot of its ring with plain stores and makes it visible with
// one release store (and takes a block from the pool, one atomic step, when its block is full):
// the key's bytes, a plain number itself, a text or an array of ints or floats copied into the
// queue's own data memory, and any other value (or one larger than a data block) as the
// immutable value it shares with the store. So the store's value is free again as soon as the
// publication returns (the store assigns the next one into it in place), and no memory that a
// publisher allocated is freed on the reader's thread. The data memory is a chain of data blocks
// per ring, taken from a second pool as the first. Nothing a publisher does waits for the reader
// or calls the system, also when the queue is full: the publication is then refused and counted
// in the ring. The reader finds the work by itself, on a short poll; only after it has been idle
// for long does it sleep until the next publication wakes it (see `wait`).
//
// The reader takes the rings' publications merged by timestamp, so the publications of one key
// come out in the order of the store's timestamps, whichever threads published them. A copied
// value reaches it in a value of its own, which it reuses (its allocations stay on its thread).
//
// The queue is bounded in bytes: a quarter of them are the slots (128 bytes each), the rest is
// room for the data of the values that queued slots hold, copied or shared. The memory of the
// slots and of the data blocks is reserved at construction and touched only as the rings fill;
// once touched it stays the queue's (the pool hands out the block given back longest ago, so a
// steady stream of arrays touches all of it in time).
#ifndef BLOCKSUPPORT_RECORDER_PUBLICATION_QUEUE_H
#define BLOCKSUPPORT_RECORDER_PUBLICATION_QUEUE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "debug_data.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace blocksupport::recorder {

// Fetches the lines of [begin, begin + bytes) into this core's cache, owned where the processor
// has the write prefetch: a store there then waits for no other core. A producer calls it for the
// memory it writes next, last read by its consumer on another core, while it does other work. In
// assembly, since the compiler drops a loop of prefetches as one without effects.
inline void prefetch_owned(const void* begin, std::size_t bytes) {
  const char* at = static_cast<const char*>(begin);
#if defined(__x86_64__) || defined(__i386__)
  // PREFETCHW: CPUID 0x80000001 ECX bit 8.
  static const bool has_write_prefetch = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 8)) != 0;
  }();
  if (has_write_prefetch) {
    for (std::size_t line = 0; line < bytes; line += 64) {
      asm volatile("prefetchw (%0)" : : "r"(at + line));
    }
  } else {
    for (std::size_t line = 0; line < bytes; line += 64) {
      asm volatile("prefetcht0 (%0)" : : "r"(at + line));
    }
  }
#elif defined(__aarch64__)
  for (std::size_t line = 0; line < bytes; line += 64) {
    asm volatile("prfm pstl1keep, [%0]" : : "r"(at + line));
  }
#else
  for (std::size_t line = 0; line < bytes; line += 64) __builtin_prefetch(at + line, 1);
#endif
}

class PublicationQueue {
 public:
  // A queue of at most `capacity` bytes, slots and shared values' data together. Throws
  // std::bad_alloc when the slots cannot be reserved.
  explicit PublicationQueue(std::size_t capacity);
  ~PublicationQueue();
  PublicationQueue(const PublicationQueue&) = delete;
  PublicationQueue& operator=(const PublicationQueue&) = delete;

  // Queues one publication. A text or an array of ints or floats up to a data block is copied into
  // the queue's data memory; any other value that holds heap data is copied into a shared value
  // here with the first form, and shared as it is with the second. Returns false, leaving the
  // queue unchanged and counting the refusal, when it does not fit. Thread-safe; never waits and
  // makes no system call (but to allocate a copy or a long key, and the one wake after a long idle
  // of the reader).
  bool push(std::string_view key, const DebugValue& value, std::uint64_t timestamp_ms);
  bool push(std::string_view key, std::shared_ptr<const DebugValue> value,
            std::uint64_t timestamp_ms);

  // Calls `take(key, value, timestamp_ms)` for the queued publications, oldest timestamp first,
  // at most `most` of them, giving back each one's room after its call; `take` must not throw.
  // Returns how many it took. One reader only.
  template <typename Take>
  std::size_t pop(std::size_t most, Take take);

  // The reader's pause when it found nothing: a nap of `timeout` that no publisher ends (so that
  // publishers need not call the system to end it), or, with `wakeable`, a sleep that the next
  // publication ends. `stop()` ends either.
  // Returns whether a publisher woke it (the publisher then counted one wake).
  bool wait(std::chrono::milliseconds timeout, bool wakeable);
  // Returns whether the reader is in a sleep that the next publication ends.
  bool reader_sleeping() const { return sleeping_.load(std::memory_order_relaxed); }
  // Ends every wait early, now and from now on.
  void stop();

  // Returns the bytes queued: the slots, and the data of the values they hold, copied or shared.
  std::size_t used() const;
  // Returns the publications refused so far.
  std::uint64_t refused() const;
  // Returns the publications of the calling thread refused so far, if it has a ring of its own
  // (else 0; its refusals count in `refused()` only).
  std::uint64_t refused_on_this_thread() const;
  // Returns how many times a publisher woke the reader.
  std::uint64_t wakes() const { return wakes_.load(std::memory_order_relaxed); }

 private:
  // Keys up to this long travel in the slot itself; longer ones in a heap copy.
  static constexpr std::size_t kInlineKey = 80;
  static constexpr std::uint32_t kNoBlock = UINT32_MAX;
  enum class Held : std::uint8_t { number, shared, copied };
  // Where a copied value's bytes are: in data block `block` (kNoBlock when it has none) from
  // `offset`.
  struct DataPlace {
    std::uint32_t block;
    std::uint32_t offset;
    std::uint32_t size;
  };
  // One publication, written by its ring's producer and read by the reader. Its storage is left
  // untouched until it is first filled: the shared value is constructed in place then.
  struct alignas(64) Slot {
    std::uint64_t timestamp_ms;
    std::uint32_t key_size;
    std::uint32_t held_bytes;  // data bytes of the shared value, counted in `held_`
    std::uint8_t index;        // the value's alternative
    Held held;
    union {
      int i;
      float f;
      bool b;
    } number;
    union {
      alignas(std::shared_ptr<const DebugValue>) unsigned char shared[sizeof(
          std::shared_ptr<const DebugValue>)];
      DataPlace copied;
    };
    char* long_key;
    char key[kInlineKey];
  };
  static_assert(sizeof(Slot) == 128, "a slot takes two cache lines");

  // A pool of blocks, numbered from 0: free ones in the order they were given back, positions
  // [head_, tail_) of a ring of one entry per block. Oldest first, so that a block's lines have
  // left the reader's caches by the time a publisher writes them again. Every block starts free.
  class BlockPool {
   public:
    explicit BlockPool(std::uint32_t blocks);
    // Returns a free block, the one given back longest ago, or kNoBlock when the pool is empty.
    // Thread-safe.
    std::uint32_t take();
    // Gives `block` back. The reader only, while producers take.
    void give(std::uint32_t block);

   private:
    const std::uint32_t blocks_;
    std::unique_ptr<std::atomic<std::uint32_t>[]> free_;
    alignas(64) std::atomic<std::uint64_t> head_{0};  // taken by the producers
    alignas(64) std::atomic<std::uint64_t> tail_{0};  // given by the reader
  };

  // A single-producer ring: the lines that its producer writes apart from the one its reader
  // writes. Positions grow without bound; position p is slot p % block_slots_ of the ring's
  // block that begins at p - p % block_slots_. Its copied values' bytes go one after another
  // into its data block, and on into another from the pool when one is full.
  struct alignas(64) Ring {
    std::atomic<std::uint64_t> tail{0};  // written by the producer only
    std::uint32_t write_block = 0;       // the producer's block, and its first position
    std::uint64_t write_start = 0;
    std::uint32_t write_data = kNoBlock;  // the producer's data block, and the bytes used in it
    std::uint32_t data_used = 0;
    std::atomic<std::uint64_t> data_written{0};      // copied values' bytes, ever
    std::atomic<std::uint64_t> refused{0};           // written by the producer only
    std::atomic<bool> locked{false};                 // the shared ring's spin lock
    alignas(64) std::atomic<std::uint64_t> head{0};  // written by the reader only
    std::uint32_t read_block = 0;                    // the reader's block, and its first position
    std::uint32_t read_data = kNoBlock;              // the data block of the last value read
    std::uint64_t read_start = 0;
    std::atomic<std::uint64_t> data_read{0};  // copied values' bytes taken, ever
  };

  Slot& slot(std::uint32_t block, std::uint64_t position) const {
    return slot_memory_[block * block_slots_ + (position & (block_slots_ - 1))];
  }
  // Returns the reader's slot for the ring's position `head` (below its tail), moving the reader
  // on to the ring's next block, and the one left to the pool, where `head` begins it.
  Slot& read_slot(Ring& ring, std::uint64_t head) {
    if (head - ring.read_start >= block_slots_) {
      const std::uint32_t next = next_block_[ring.read_block].load(std::memory_order_relaxed);
      slot_pool_.give(ring.read_block);
      ring.read_block = next;
      ring.read_start += block_slots_;
    }
    return slot(ring.read_block, head);
  }
  // Returns the value of a copied slot of `ring`, rebuilt in the reader's own value of its
  // alternative, and gives the ring's previous data block back once the ring has moved on from it.
  const DebugValue& read_copied(Ring& ring, const Slot& slot);

  // Returns the calling thread's own ring, claiming a free one; null when none is left.
  Ring* own_ring(bool claim) const;
  // Fills the next slot of `ring` (whose producer the caller is) with `fill(slot)` and publishes
  // it, or counts the publication refused when the ring is full or `fill` returns false (having
  // changed nothing that the reader reads).
  template <typename Fill>
  bool produce(Ring& ring, std::string_view key, std::uint64_t timestamp_ms, Fill fill);
  // Returns `push(ring)` for the calling thread's ring, the shared one taken under its lock.
  template <typename Push>
  bool push_with(std::string_view key, Push push);
  // Queues `value`, a text or an array of ints or floats, copied into `ring`'s data memory.
  bool push_copied(Ring& ring, std::string_view key, const DebugValue& value,
                   std::uint64_t timestamp_ms);
  // Returns the data bytes of the queued copied values (an estimate while others push or pop).
  std::size_t copied_bytes() const;
  // Destroys what the slot holds, once read.
  static void clear(Slot& slot);
  static void count_refused(Ring& ring);
  void wake();

  static constexpr std::size_t kOwnRings = 4;  // rings that threads claim; a power of two
  const std::size_t block_slots_;              // slots per block; a power of two
  const std::uint32_t blocks_;                 // blocks in the pool
  const std::size_t data_capacity_;            // room for the data of copied and shared values
  const std::uint32_t data_block_bytes_;       // bytes per data block; a multiple of 64
  // Default-initialised: left untouched until a ring first writes there.
  std::unique_ptr<Slot[]> slot_memory_;
  std::unique_ptr<unsigned char[]> data_storage_;
  // The data blocks, in `data_storage_` from a page's start: an array of a page or more then
  // starts a page, so that the reader's hardware prefetch, which stays within a page, does not
  // fetch the room of the next value (which the producer prefetches to write) into its cache.
  unsigned char* data_memory_;
  // Per block: the block its ring goes on in (written before the first slot there is published).
  std::unique_ptr<std::atomic<std::uint32_t>[]> next_block_;
  BlockPool slot_pool_;
  BlockPool data_pool_;
  // The own rings, then the shared one.
  mutable Ring rings_[kOwnRings + 1];
  // The thread that claimed each own ring, or none: read by every publisher, written once per
  // claim, apart from the lines that publishers write.
  alignas(64) mutable std::atomic<std::thread::id> owners_[kOwnRings];
  alignas(64) std::atomic<std::size_t> held_{0};  // data bytes of the queued shared values
  // Set by the reader before a wakeable sleep; the first publisher to see it wakes the reader.
  alignas(64) std::atomic<bool> sleeping_{false};
  std::atomic<std::uint64_t> wakes_{0};
  alignas(64) std::mutex mutex_;  // for the waits only; apart from what publishers read
  std::condition_variable wake_;
  bool woken_ = false;
  bool stopped_ = false;
  // The reader's own: the values it rebuilds copied values in, by alternative (a text, an array
  // of ints, of floats).
  alignas(64) DebugValue copied_[3];
};

template <typename Take>
std::size_t PublicationQueue::pop(std::size_t most, Take take) {
  constexpr std::size_t kRings = kOwnRings + 1;
  std::uint64_t heads[kRings], tails[kRings];
  for (std::size_t r = 0; r < kRings; ++r) {
    heads[r] = rings_[r].head.load(std::memory_order_relaxed);
    tails[r] = rings_[r].tail.load(std::memory_order_acquire);
  }
  std::size_t count = 0, released = 0;
  for (; count < most; ++count) {
    // Of the rings' oldest publications, the one with the earliest timestamp: each ring is in
    // its thread's order, which is the order of its timestamps.
    Slot* oldest = nullptr;
    std::size_t from = 0;
    for (std::size_t r = 0; r < kRings; ++r) {
      if (heads[r] == tails[r]) continue;
      Slot& candidate = read_slot(rings_[r], heads[r]);
      if (oldest == nullptr || candidate.timestamp_ms < oldest->timestamp_ms) {
        oldest = &candidate;
        from = r;
      }
    }
    if (oldest == nullptr) break;
    Slot& slot = *oldest;
    const std::string_view key = slot.key_size <= kInlineKey
                                     ? std::string_view(slot.key, slot.key_size)
                                     : std::string_view(slot.long_key, slot.key_size);
    if (slot.held == Held::copied) {
      take(key, read_copied(rings_[from], slot), slot.timestamp_ms);
    } else if (slot.held == Held::shared) {
      take(key, **std::launder(reinterpret_cast<std::shared_ptr<const DebugValue>*>(slot.shared)),
           slot.timestamp_ms);
    } else if (slot.index == 1) {
      take(key, DebugValue(slot.number.i), slot.timestamp_ms);
    } else if (slot.index == 2) {
      take(key, DebugValue(slot.number.f), slot.timestamp_ms);
    } else {
      take(key, DebugValue(slot.number.b), slot.timestamp_ms);
    }
    released += slot.held_bytes;
    clear(slot);
    ++heads[from];
    // Room is given back to the publishers every 64 publications.
    if (count % 64 == 63) rings_[from].head.store(heads[from], std::memory_order_release);
  }
  // Publishers read these only to see how full the queue is: one update per batch.
  if (released > 0) held_.fetch_sub(released, std::memory_order_relaxed);
  for (std::size_t r = 0; r < kRings; ++r) {
    rings_[r].head.store(heads[r], std::memory_order_release);
  }
  return count;
}

}  // namespace blocksupport::recorder

#endif  // BLOCKSUPPORT_RECORDER_PUBLICATION_QUEUE_H
