// A bounded queue of byte records between many publishing threads and the recorder's own thread.
//
// Publishers copy a record into a ring of fixed capacity under a short lock and never wait for
// the reader; a record that does not fit is refused (the caller counts it). The reader takes the
// records out without holding the lock while it copies.
#ifndef BLOCKSUPPORT_RECORDER_BYTE_QUEUE_H
#define BLOCKSUPPORT_RECORDER_BYTE_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Recorder {

class ByteQueue {
 public:
  // One contiguous piece of a record.
  struct Piece {
    const void* data;
    std::size_t size;
  };

  // A queue of `capacity` bytes; each record takes 4 bytes more than its pieces.
  explicit ByteQueue(std::size_t capacity);

  // Appends one record made of `count` pieces. Returns false, leaving the queue unchanged, when
  // it does not fit. Thread-safe; never waits for the reader.
  bool push(const Piece* pieces, std::size_t count);

  // Moves the oldest record into `out`. Returns false when the queue is empty. One reader only.
  bool pop(std::string& out);
  // Calls `take(record)` for the oldest records, in order, until they add up to about `bytes`,
  // then frees their room at once, so that the reader takes the lock once per batch rather than
  // once per record. Returns how many it took. One reader only.
  template <typename Take>
  std::size_t pop_batch(std::size_t bytes, std::string& scratch, Take take) {
    std::uint64_t head, tail;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      head = head_;
      tail = tail_;
    }
    std::size_t count = 0;
    std::uint64_t at = head;
    while (at < tail && at - head < bytes) {
      at = read_at(at, scratch);
      take(scratch);
      ++count;
    }
    if (count > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      head_ = at;
      // An empty queue starts again at the front of the ring, whose memory is still in the
      // caches, rather than at the next cold part of it.
      if (head_ == tail_) head_ = tail_ = 0;
    }
    return count;
  }

  // Waits until the queue holds at least `kWakeLevel` bytes (or half its capacity, when that is
  // less), `stop()` is called, or `timeout` passes.
  void wait(std::chrono::milliseconds timeout);
  // Ends every wait early, now and from now on.
  void stop();

  // Returns the bytes queued.
  std::size_t used() const;
  std::size_t capacity() const { return capacity_; }

 private:
  void copy_in(std::size_t at, const void* data, std::size_t size);
  void copy_out(std::size_t at, void* data, std::size_t size) const;
  // Copies the record at position `at` into `out`; returns the position after it.
  std::uint64_t read_at(std::uint64_t at, std::string& out) const;

  // The reader is woken once this much is queued, so that the part of the ring in use stays
  // small enough for the caches that publishers write into.
  static constexpr std::size_t kWakeLevel = 256 << 10;
  const std::size_t capacity_;
  const std::size_t wake_level_;
  std::unique_ptr<char[]> ring_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Positions grow without bound; the ring index is the position modulo the capacity. Bytes in
  // [head_, tail_) are records not yet read; producers write only past tail_.
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
  bool stopped_ = false;
};

}  // namespace Recorder

#endif  // BLOCKSUPPORT_RECORDER_BYTE_QUEUE_H
