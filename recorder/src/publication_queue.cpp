#include "publication_queue.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <type_traits>
#include <variant>

namespace blocksupport::recorder {

namespace {

using SharedValue = std::shared_ptr<const DebugValue>;

// The largest power of two that is at most `n` (and at least 1).
std::size_t floor_power_of_two(std::size_t n) {
  std::size_t power = 1;
  while (power <= n / 2) power *= 2;
  return power;
}

bool is_number(const DebugValue& value) {
  return std::holds_alternative<int>(value) || std::holds_alternative<float>(value) ||
         std::holds_alternative<bool>(value);
}

// The bytes a shared value counts for: the data it holds on the heap.
std::size_t data_bytes(const DebugValue& value) {
  return std::visit(
      [](const auto& held) -> std::size_t {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return held.size();
        } else if constexpr (std::is_same_v<T, std::vector<std::vector<int>>>) {
          std::size_t bytes = held.size() * sizeof(std::vector<int>);
          for (const auto& row : held) bytes += row.size() * sizeof(int);
          return bytes;
        } else if constexpr (std::is_same_v<T, std::vector<int>> ||
                             std::is_same_v<T, std::vector<float>>) {
          return held.size() * sizeof(typename T::value_type);
        } else {
          return sizeof(T);
        }
      },
      value);
}

constexpr std::size_t kRingCount = 5;
constexpr std::size_t kPage = 4096;

// The slots of a queue of `capacity` bytes: a quarter of it, and at least a few blocks per ring.
std::size_t slot_count(std::size_t capacity, std::size_t slot_bytes) {
  return std::max<std::size_t>(capacity / 4 / slot_bytes, 16 * kRingCount);
}

// Blocks of a sixteenth of the slots, between 8 and 256 slots each: small enough that every ring
// holds one and one thread may take nearly all, large enough that a block is taken rarely.
std::size_t block_slot_count(std::size_t slots) {
  return std::min<std::size_t>(std::max<std::size_t>(floor_power_of_two(slots / 16), 8), 256);
}

// Data blocks of a sixty-fourth of the data memory, between 1 KiB and 1 MiB: each ring holds the
// one it fills, so that they are a few of many, and a block holds several arrays of the sizes
// blocks publish (a spectrum of 8192 floats is 32 KiB).
std::uint32_t data_block_size(std::size_t data_bytes) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(
      std::max<std::size_t>(floor_power_of_two(data_bytes / 64), std::size_t{1} << 10),
      std::size_t{1} << 20));
}

// Where a text's or an array's bytes are, or null for any other value.
const void* copyable_bytes(const DebugValue& value, std::size_t& size) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    size = text->size();
    return text->data();
  }
  if (const auto* ints = std::get_if<std::vector<int>>(&value)) {
    size = ints->size() * sizeof(int);
    return ints->data();
  }
  if (const auto* floats = std::get_if<std::vector<float>>(&value)) {
    size = floats->size() * sizeof(float);
    return floats->data();
  }
  return nullptr;
}

}  // namespace

PublicationQueue::BlockPool::BlockPool(std::uint32_t blocks)
    : blocks_(blocks), free_(new std::atomic<std::uint32_t>[blocks]) {
  for (std::uint32_t block = 0; block < blocks_; ++block) free_[block].store(block);
  tail_.store(blocks_);
}

std::uint32_t PublicationQueue::BlockPool::take() {
  std::uint64_t head = head_.load(std::memory_order_relaxed);
  for (;;) {
    if (head == tail_.load(std::memory_order_acquire)) return kNoBlock;
    // The entry cannot change before the head moves past it: the reader gives back at most one
    // entry per block, so it reaches this entry's next lap only after the head did.
    const std::uint32_t block = free_[head % blocks_].load(std::memory_order_relaxed);
    if (head_.compare_exchange_weak(head, head + 1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return block;
    }
  }
}

void PublicationQueue::BlockPool::give(std::uint32_t block) {
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  free_[tail % blocks_].store(block, std::memory_order_relaxed);
  tail_.store(tail + 1, std::memory_order_release);
}

PublicationQueue::PublicationQueue(std::size_t capacity)
    : block_slots_(block_slot_count(slot_count(capacity, sizeof(Slot)))),
      blocks_(static_cast<std::uint32_t>(std::min<std::size_t>(
          slot_count(capacity, sizeof(Slot)) / block_slots_, UINT32_MAX - 1))),
      data_capacity_(capacity -
                     std::min(capacity, std::size_t{blocks_} * block_slots_ * sizeof(Slot))),
      data_block_bytes_(data_block_size(data_capacity_)),
      slot_memory_(new Slot[std::size_t{blocks_} * block_slots_]),
      data_storage_(
          new unsigned char[data_capacity_ / data_block_bytes_ * data_block_bytes_ + kPage]),
      data_memory_(data_storage_.get() +
                   (kPage - reinterpret_cast<std::uintptr_t>(data_storage_.get()) % kPage) % kPage),
      next_block_(new std::atomic<std::uint32_t>[blocks_]),
      slot_pool_(blocks_),
      data_pool_(static_cast<std::uint32_t>(
          std::min<std::size_t>(data_capacity_ / data_block_bytes_, UINT32_MAX - 1))) {
  static_assert(kRingCount == kOwnRings + 1, "the own rings and the shared one");
  static_assert(std::is_trivially_default_constructible_v<Slot>, "slots are left untouched");
  for (Ring& ring : rings_) ring.write_block = ring.read_block = slot_pool_.take();
  for (auto& owner : owners_) owner.store(std::thread::id());
}

PublicationQueue::~PublicationQueue() {
  pop(SIZE_MAX, [](std::string_view, const DebugValue&, std::uint64_t) {});
}

PublicationQueue::Ring* PublicationQueue::own_ring(bool claim) const {
  const std::thread::id self = std::this_thread::get_id();
  for (std::size_t i = 0; i < kOwnRings; ++i) {
    if (owners_[i].load(std::memory_order_relaxed) == self) return &rings_[i];
  }
  if (!claim) return nullptr;
  // A ring stays with the thread that claimed it; a thread that ends leaves it to the next
  // thread given the same id.
  for (std::size_t i = 0; i < kOwnRings; ++i) {
    std::thread::id none;
    if (owners_[i].load(std::memory_order_relaxed) == none &&
        owners_[i].compare_exchange_strong(none, self, std::memory_order_relaxed)) {
      return &rings_[i];
    }
  }
  return nullptr;
}

template <typename Fill>
bool PublicationQueue::produce(Ring& ring, std::string_view key, std::uint64_t timestamp_ms,
                               Fill fill) {
  const std::uint64_t position = ring.tail.load(std::memory_order_relaxed);
  if (position - ring.write_start >= block_slots_) {
    // The ring's block is full: it goes on in a block from the pool, if one is left. The link
    // stands also if `fill` refuses below: the next publication takes the same slot.
    const std::uint32_t block = slot_pool_.take();
    if (block == kNoBlock) {
      count_refused(ring);
      return false;
    }
    next_block_[ring.write_block].store(block, std::memory_order_relaxed);
    ring.write_block = block;
    ring.write_start = position;
  }
  Slot& slot = this->slot(ring.write_block, position);
  if (!fill(slot)) {
    count_refused(ring);
    return false;
  }
  slot.timestamp_ms = timestamp_ms;
  slot.key_size = static_cast<std::uint32_t>(key.size());
  if (key.size() <= kInlineKey) {
    std::memcpy(slot.key, key.data(), key.size());
  } else {
    slot.long_key = new char[key.size()];
    std::memcpy(slot.long_key, key.data(), key.size());
  }
  ring.tail.store(position + 1, std::memory_order_release);
  // The next slot was last read by the reader: fetched now, owned, while the host does other
  // work, the next publication finds it in this core's cache.
  if (position + 1 - ring.write_start < block_slots_) {
    prefetch_owned(&this->slot(ring.write_block, position + 1), sizeof(Slot));
  }
  // Without a fence this may miss a reader that is just going to sleep: it then sleeps out its
  // timeout, which bounds the delay.
  if (sleeping_.load(std::memory_order_relaxed)) wake();
  return true;
}

template <typename Push>
bool PublicationQueue::push_with(std::string_view key, Push push) {
  Ring* own = own_ring(true);
  Ring& ring = own != nullptr ? *own : rings_[kOwnRings];
  if (own == nullptr) {
    // The threads without a ring of their own take the shared one in turn.
    while (ring.locked.exchange(true, std::memory_order_acquire)) {
      while (ring.locked.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
      }
    }
  }
  bool queued = false;
  if (key.size() > UINT32_MAX) {
    count_refused(ring);
  } else {
    queued = push(ring);
  }
  if (own == nullptr) ring.locked.store(false, std::memory_order_release);
  return queued;
}

void PublicationQueue::count_refused(Ring& ring) {
  // One writer per ring (its owner, or the holder of the shared ring's lock): no atomic step.
  ring.refused.store(ring.refused.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool PublicationQueue::push(std::string_view key, const DebugValue& value,
                            std::uint64_t timestamp_ms) {
  std::size_t size = 0;
  if (copyable_bytes(value, size) != nullptr && size <= data_block_bytes_) {
    return push_with(key, [&](Ring& ring) { return push_copied(ring, key, value, timestamp_ms); });
  }
  if (!is_number(value)) return push(key, std::make_shared<const DebugValue>(value), timestamp_ms);
  return push_with(key, [&](Ring& ring) {
    return produce(ring, key, timestamp_ms, [&value](Slot& slot) {
      slot.held_bytes = 0;
      slot.held = Held::number;
      slot.index = static_cast<std::uint8_t>(value.index());
      if (const int* i = std::get_if<int>(&value)) {
        slot.number.i = *i;
      } else if (const float* f = std::get_if<float>(&value)) {
        slot.number.f = *f;
      } else {
        slot.number.b = std::get<bool>(value);
      }
      return true;
    });
  });
}

bool PublicationQueue::push(std::string_view key, std::shared_ptr<const DebugValue> value,
                            std::uint64_t timestamp_ms) {
  std::size_t size = 0;
  if (copyable_bytes(*value, size) != nullptr && size <= data_block_bytes_) {
    // Copied: the store's value is its own again once this returns.
    return push_with(key, [&](Ring& ring) { return push_copied(ring, key, *value, timestamp_ms); });
  }
  const std::size_t bytes = std::max<std::size_t>(data_bytes(*value), 1);
  return push_with(key, [&](Ring& ring) {
    // Within the room that the queued copied values leave.
    const std::size_t copied = copied_bytes();
    if (held_.load(std::memory_order_relaxed) + bytes + copied > data_capacity_) {
      // A look first, so that a flood of refusals writes nothing that others read.
      count_refused(ring);
      return false;
    }
    // The data is counted before the slot is taken, so that publishers racing for the last room
    // cannot overshoot it.
    bool queued = false;
    if (held_.fetch_add(bytes, std::memory_order_relaxed) + bytes + copied <= data_capacity_) {
      queued = produce(ring, key, timestamp_ms, [&value, bytes](Slot& slot) {
        slot.held_bytes = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, UINT32_MAX));
        slot.held = Held::shared;
        slot.index = static_cast<std::uint8_t>(value->index());
        new (slot.shared) SharedValue(std::move(value));
        return true;
      });
    } else {
      count_refused(ring);
    }
    if (!queued) held_.fetch_sub(bytes, std::memory_order_relaxed);
    return queued;
  });
}

bool PublicationQueue::push_copied(Ring& ring, std::string_view key, const DebugValue& value,
                                   std::uint64_t timestamp_ms) {
  std::size_t size = 0;
  const void* bytes = copyable_bytes(value, size);
  return produce(ring, key, timestamp_ms, [&](Slot& slot) {
    DataPlace place{kNoBlock, 0, static_cast<std::uint32_t>(size)};
    if (size > 0) {
      // Each value on lines of its own.
      const auto rounded = static_cast<std::uint32_t>((size + 63) / 64 * 64);
      if (ring.write_data == kNoBlock || data_block_bytes_ - ring.data_used < rounded) {
        // Within the room that the queued shared values leave (a look once per block).
        if (held_.load(std::memory_order_relaxed) + copied_bytes() + size > data_capacity_) {
          return false;
        }
        const std::uint32_t block = data_pool_.take();
        if (block == kNoBlock) return false;
        ring.write_data = block;
        ring.data_used = 0;
      }
      place.block = ring.write_data;
      place.offset = ring.data_used;
      ring.data_used += rounded;
      unsigned char* block = &data_memory_[std::size_t{place.block} * data_block_bytes_];
      std::memcpy(block + place.offset, bytes, size);
      // The room of a next value as large, most often the next publication of the same key: its
      // lines were last read by the reader (or by nobody for long), and a store that finds them
      // so waits for them; fetched now, owned, while the host does other work, they are this
      // core's when it comes.
      prefetch_owned(block + ring.data_used,
                     std::min<std::size_t>(rounded, data_block_bytes_ - ring.data_used));
    }
    slot.held_bytes = 0;
    slot.held = Held::copied;
    slot.index = static_cast<std::uint8_t>(value.index());
    slot.copied = place;
    ring.data_written.store(ring.data_written.load(std::memory_order_relaxed) + size,
                            std::memory_order_relaxed);
    return true;
  });
}

const DebugValue& PublicationQueue::read_copied(Ring& ring, const Slot& slot) {
  const DataPlace place = slot.copied;
  const unsigned char* bytes = nullptr;
  if (place.block != kNoBlock) {
    // The ring's values are in its data blocks in order: one in a new block means the producer
    // has left the previous one for good.
    if (place.block != ring.read_data) {
      if (ring.read_data != kNoBlock) data_pool_.give(ring.read_data);
      ring.read_data = place.block;
    }
    bytes = &data_memory_[std::size_t{place.block} * data_block_bytes_ + place.offset];
    ring.data_read.store(ring.data_read.load(std::memory_order_relaxed) + place.size,
                         std::memory_order_release);
  }
  // Assigned into the reader's value of the same alternative, which keeps its capacity: no
  // allocation once it has held a value as large.
  const auto assign = [&](auto& into) {
    using Element = typename std::decay_t<decltype(into)>::value_type;
    into.resize(place.size / sizeof(Element));
    if (place.size > 0) std::memcpy(into.data(), bytes, place.size);
  };
  DebugValue& value = copied_[slot.index == 0 ? 0 : slot.index == 4 ? 1 : 2];
  if (slot.index == 0) {
    auto* text = std::get_if<std::string>(&value);
    assign(text != nullptr ? *text : value.emplace<std::string>());
  } else if (slot.index == 4) {
    auto* ints = std::get_if<std::vector<int>>(&value);
    assign(ints != nullptr ? *ints : value.emplace<std::vector<int>>());
  } else {
    auto* floats = std::get_if<std::vector<float>>(&value);
    assign(floats != nullptr ? *floats : value.emplace<std::vector<float>>());
  }
  return value;
}

void PublicationQueue::clear(Slot& slot) {
  if (slot.held == Held::shared) {
    std::launder(reinterpret_cast<SharedValue*>(slot.shared))->~SharedValue();
  }
  if (slot.key_size > kInlineKey) delete[] slot.long_key;
}

void PublicationQueue::wake() {
  if (!sleeping_.exchange(false, std::memory_order_relaxed)) return;
  wakes_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  wake_.notify_one();
}

bool PublicationQueue::wait(std::chrono::milliseconds timeout, bool wakeable) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!wakeable) {
    // No publisher ends a nap: `woken_` is set only while the reader sleeps wakeable.
    wake_.wait_for(lock, timeout, [this] { return stopped_; });
    return false;
  }
  sleeping_.store(true, std::memory_order_seq_cst);
  // A publication queued before the flag was seen would not wake the sleep.
  if (used() == 0) wake_.wait_for(lock, timeout, [this] { return stopped_ || woken_; });
  // A publisher that took the flag is about to wake: its wake is this sleep's.
  if (!sleeping_.exchange(false)) wake_.wait(lock, [this] { return stopped_ || woken_; });
  const bool woken = woken_;
  woken_ = false;
  return woken;
}

void PublicationQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

std::size_t PublicationQueue::copied_bytes() const {
  std::uint64_t copied = 0;
  for (const Ring& ring : rings_) {
    // Read before what was written since, so that the difference is never negative.
    const std::uint64_t data_read = ring.data_read.load(std::memory_order_acquire);
    copied += ring.data_written.load(std::memory_order_relaxed) - data_read;
  }
  return static_cast<std::size_t>(copied);
}

std::size_t PublicationQueue::used() const {
  std::uint64_t slots = 0;
  for (const Ring& ring : rings_) {
    const std::uint64_t head = ring.head.load(std::memory_order_acquire);
    const std::uint64_t tail = ring.tail.load(std::memory_order_acquire);
    slots += tail > head ? tail - head : 0;
  }
  return static_cast<std::size_t>(slots) * sizeof(Slot) + copied_bytes() +
         held_.load(std::memory_order_relaxed);
}

std::uint64_t PublicationQueue::refused() const {
  std::uint64_t total = 0;
  for (const Ring& ring : rings_) total += ring.refused.load(std::memory_order_relaxed);
  return total;
}

std::uint64_t PublicationQueue::refused_on_this_thread() const {
  const Ring* own = own_ring(false);
  return own != nullptr ? own->refused.load(std::memory_order_relaxed) : 0;
}

}  // namespace blocksupport::recorder
