#include "publication_queue.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <variant>

namespace Recorder {

namespace {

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

}  // namespace

PublicationQueue::PublicationQueue(std::size_t capacity)
    : capacity_(std::max(capacity, 2 * sizeof(Slot))),
      wake_level_(std::min(capacity_ / 2, kWakeLevel)),
      slot_count_(floor_power_of_two(std::max(capacity_ / 4 / sizeof(Slot), std::size_t{2}))),
      data_capacity_(capacity_ - std::min(capacity_, slot_count_ * sizeof(Slot))),
      wake_slots_(floor_power_of_two(std::min(wake_level_ / sizeof(Slot), slot_count_ / 2))),
      slots_(new Slot[slot_count_]) {
  for (std::size_t i = 0; i < slot_count_; ++i) slots_[i].sequence.store(i);
}

PublicationQueue::Slot* PublicationQueue::claim(std::uint64_t& position) {
  position = tail_.load(std::memory_order_relaxed);
  // A full ring is seen from the reader's position, which changes once per batch, rather than
  // from the slot, which the reader writes for every publication: a flood of refused
  // publications then costs the publishers no line the reader keeps writing.
  // (Signed: by the time the reader's position is read, others may have claimed and it read past
  // the position taken here.)
  const auto claimed = static_cast<std::int64_t>(position - head_.load(std::memory_order_relaxed));
  if (claimed >= static_cast<std::int64_t>(slot_count_)) return nullptr;
  for (;;) {
    Slot& slot = slots_[position & (slot_count_ - 1)];
    const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto ahead = static_cast<std::int64_t>(sequence - position);
    if (ahead == 0) {
      if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        return &slot;
      }
    } else if (ahead < 0) {
      return nullptr;  // the slot still holds the publication one lap before: full
    } else {
      position = tail_.load(std::memory_order_relaxed);
    }
  }
}

void PublicationQueue::publish(Slot& slot, std::uint64_t position, std::string_view key,
                               std::uint64_t timestamp_ms) {
  slot.timestamp_ms = timestamp_ms;
  slot.key_size = static_cast<std::uint32_t>(key.size());
  if (key.size() <= kInlineKey) {
    std::memcpy(slot.key, key.data(), key.size());
  } else {
    slot.long_key.assign(key.data(), key.size());
  }
  slot.sequence.store(position + 1, std::memory_order_release);
  // The next slot was last written by the reader, a lap ago: fetched now, while the host does
  // other work, the next publication finds it in this core's cache.
  const Slot* next = &slots_[(position + 1) & (slot_count_ - 1)];
  __builtin_prefetch(next, 1);
  __builtin_prefetch(reinterpret_cast<const char*>(next) + 64, 1);
  if ((position & (wake_slots_ - 1)) == wake_slots_ - 1) wake();
}

bool PublicationQueue::push(std::string_view key, const DebugValue& value,
                            std::uint64_t timestamp_ms) {
  if (!is_number(value)) return push(key, std::make_shared<const DebugValue>(value), timestamp_ms);
  if (key.size() > UINT32_MAX) return false;
  std::uint64_t position;
  Slot* slot = claim(position);
  if (slot == nullptr) return false;
  slot->held = 0;
  slot->index = static_cast<std::uint8_t>(value.index());
  if (const int* i = std::get_if<int>(&value)) {
    slot->number.i = *i;
  } else if (const float* f = std::get_if<float>(&value)) {
    slot->number.f = *f;
  } else {
    slot->number.b = std::get<bool>(value);
  }
  publish(*slot, position, key, timestamp_ms);
  return true;
}

bool PublicationQueue::push(std::string_view key, std::shared_ptr<const DebugValue> value,
                            std::uint64_t timestamp_ms) {
  if (key.size() > UINT32_MAX) return false;
  const std::size_t bytes = data_bytes(*value);
  // A look first, so that a flood of refused publications writes nothing that others read.
  if (held_.load(std::memory_order_relaxed) + bytes > data_capacity_) return false;
  // The data is counted before the slot is claimed, so that publishers racing for the last room
  // cannot overshoot it.
  const std::size_t before = held_.fetch_add(bytes, std::memory_order_relaxed);
  if (before + bytes > data_capacity_) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  std::uint64_t position;
  Slot* slot = claim(position);
  if (slot == nullptr) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  slot->held = static_cast<std::uint32_t>(bytes);
  slot->shared = std::move(value);
  publish(*slot, position, key, timestamp_ms);
  // A few large values fill the queue long before its slots do: they wake the reader too.
  if (before / wake_level_ != (before + bytes) / wake_level_) wake();
  return true;
}

void PublicationQueue::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  wake_.notify_one();
}

void PublicationQueue::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, timeout, [this] { return stopped_ || woken_ || used() >= wake_level_; });
  woken_ = false;
}

void PublicationQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

std::size_t PublicationQueue::used() const {
  const std::uint64_t head = head_.load(std::memory_order_acquire);
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  const std::uint64_t slots = tail > head ? tail - head : 0;
  return static_cast<std::size_t>(slots) * sizeof(Slot) + held_.load(std::memory_order_relaxed);
}

}  // namespace Recorder
