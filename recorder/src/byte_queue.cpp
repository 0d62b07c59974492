/*
 * Byte ring that carries variable-length records from publishing threads to a reader. Each record
 * is a 32-bit length followed by its bytes, and either part may wrap past the end of the ring. The
 * head and tail positions keep counting up and are reduced modulo the capacity only to address the
 * ring, so their difference is the fill level, and a full ring differs from an empty one.
 */
#include "byte_queue.h"

#include <algorithm>
#include <cstring>

namespace Recorder {

// The wake level is at most half the capacity, so even a small ring can reach it before it is
// full.
ByteQueue::ByteQueue(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 64)),
      wake_level_(std::min<std::size_t>(capacity_ / 2, kWakeLevel)),
      ring_(new char[capacity_]) {}

// Copies in two parts when the range wraps: with capacity 64, 10 bytes at 60 put 4 at the end and
// 6 at the start. `size` must not exceed the capacity.
void ByteQueue::copy_in(std::size_t at, const void* data, std::size_t size) {
  const std::size_t first = std::min(size, capacity_ - at);
  std::memcpy(ring_.get() + at, data, first);
  std::memcpy(ring_.get(), static_cast<const char*>(data) + first, size - first);
}

void ByteQueue::copy_out(std::size_t at, void* data, std::size_t size) const {
  const std::size_t first = std::min(size, capacity_ - at);
  std::memcpy(data, ring_.get() + at, first);
  std::memcpy(static_cast<char*>(data) + first, ring_.get(), size - first);
}

bool ByteQueue::push(const Piece* pieces, std::size_t count) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += pieces[i].size;
  if (size > UINT32_MAX) return false;
  const auto length = static_cast<std::uint32_t>(size);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t used = static_cast<std::size_t>(tail_ - head_);
    // All or nothing: with 50 of 64 bytes used, a 10-byte record needs 14 and just fits, while 11
    // bytes are refused.
    if (capacity_ - used < size + sizeof length) return false;
    std::size_t at = static_cast<std::size_t>(tail_ % capacity_);
    copy_in(at, &length, sizeof length);
    at = (at + sizeof length) % capacity_;
    for (std::size_t i = 0; i < count; ++i) {
      copy_in(at, pieces[i].data, pieces[i].size);
      at = (at + pieces[i].size) % capacity_;
    }
    tail_ += size + sizeof length;
    // Only the publication that crosses the wake level wakes the reader, so that publishing
    // rarely costs a system call; otherwise the reader wakes on its own timeout.
    wake = used < wake_level_ && used + size + sizeof length >= wake_level_;
  }
  if (wake) wake_.notify_one();
  return true;
}

// `at` must be the start of a record; the result is the start of the next.
std::uint64_t ByteQueue::read_at(std::uint64_t at, std::string& out) const {
  // The bytes from head_ to tail_ are the reader's alone until head_ moves past them.
  std::uint32_t length = 0;
  copy_out(static_cast<std::size_t>(at % capacity_), &length, sizeof length);
  out.resize(length);
  copy_out(static_cast<std::size_t>((at + sizeof length) % capacity_), out.data(), length);
  return at + sizeof length + length;
}

bool ByteQueue::pop(std::string& out) {
  return pop_batch(1, out, [](const std::string&) {}) == 1;
}

void ByteQueue::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, timeout, [this] { return stopped_ || tail_ - head_ >= wake_level_; });
}

void ByteQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so a waiter that has just tested the condition cannot miss the
    // notification.
    stopped_ = true;
  }
  wake_.notify_all();
}

std::size_t ByteQueue::used() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(tail_ - head_);
}

}  // namespace Recorder
