// Ring mode (flight recorder): the last seconds of publications, kept in memory as complete,
// compressed MCAP chunks ready to write, bounded by their age and their total size (the oldest
// go first), and the file that a crash writes them into.
//
// The chunks come from an McapWriter whose `chunk_output` is `add`; each chunk names its own
// schemas and channels, so any run of them makes a readable file. Every chunk is published to the
// crash handler (crash_writer.h) in a fixed array of slots that lives as long as the ring, and a
// chunk's memory is freed only after its slot is retired.
//
// clang-format off
//   auto ring = FlightRing::open({folder, 30000, 64 << 20, 1024, header, getpid()}, error);
//   writer_options.repeat_records_per_chunk = true;
//   writer_options.chunk_output = [&](McapWriter::Chunk&& c) {
//     return ring->add(std::move(c), 0, writer);
//   };
//   ...
//   for (const McapWriter::Chunk* chunk : ring->window(now_ms, dropped_before)) ...;
// clang-format on
//
// Used by the recorder's thread only (the crash handler reads the slots).
#ifndef BLOCKSUPPORT_RECORDER_RING_BUFFER_H
#define BLOCKSUPPORT_RECORDER_RING_BUFFER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crash_writer.h"
#include "mcap_writer.h"
#include "ring_trigger.h"

namespace blocksupport::recorder {

class FlightRing {
 public:
  struct Settings {
    std::string folder;
    std::uint64_t window_ms = 0;  // keep chunks that end within this much of the newest
    std::size_t max_bytes = 0;    // ... and at most this many bytes of them
    std::size_t slot_count = 0;   // chunks held at first: more are made as the bytes allow
    std::string file_start;       // what a file begins with (McapWriter::file_start)
    long pid = 0;
    int signal = 0;  // the trigger signal to take, 0: none
    // What the chunks' log times (ns) are ahead of the monotonic clock's.
    std::int64_t log_offset_ns = 0;
    // The crash handler's key frame follows the chunks dropped at most this often.
    std::uint64_t key_frame_interval_ms = 250;
  };

  // Returns a ring whose crash file is open in `settings.folder` (hidden, and locked as an open
  // recording is, so that once a crash names it no budget deletes it while it is written) and
  // whose crash handler and triggers are armed, or null with `error` set (an errno) when the file
  // cannot be made.
  static std::unique_ptr<FlightRing> open(const Settings& settings, int& error);
  // Disarms the crash handler, removes the crash file (nothing was written into it) and frees
  // the chunks.
  ~FlightRing();
  FlightRing(const FlightRing&) = delete;
  FlightRing& operator=(const FlightRing&) = delete;

  // Keeps `chunk`, which ends the ring now; `dropped` is the recording's count of dropped
  // publications when it closed. Drops the chunks that fall out of the bounds. Returns 0.
  // `writer` made the chunk: the key frame is built of its records.
  int add(McapWriter::Chunk&& chunk, std::uint64_t dropped, const McapWriter& writer);
  // Drops every chunk kept (the crash handler no longer writes them).
  void clear();
  // Returns the chunks, oldest first, that end within the window before `now_ms` (ms of the
  // monotonic clock), and in `dropped_before` the dropped count when the chunk before them
  // closed.
  std::vector<const McapWriter::Chunk*> window(std::uint64_t now_ms,
                                               std::uint64_t& dropped_before) const;
  // Returns each channel's latest message before the chunks that window(now_ms) returns.
  McapWriter::LatestMessages latest_before_window(std::uint64_t now_ms) const;
  // Returns the monotonic clock's ms of the log time `log_ns`.
  std::uint64_t monotonic_ms(std::uint64_t log_ns) const {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(log_ns) - settings_.log_offset_ns) /
           1000000;
  }
  // Returns the end (ms of the monotonic clock) of the newest chunk that the memory bound dropped
  // while it was within the window of the newest chunk; 0: none.
  std::uint64_t cut_end_ms() const { return cut_end_ms_; }

  // Returns the bytes that the kept chunks take in memory.
  std::size_t bytes() const {
    return bytes_ + retiring_bytes_ + dropped_latest_bytes_ + key_frame_.bytes.capacity();
  }
  // Returns the trigger that save_ring() and the signal reach.
  RingTrigger& trigger() { return *trigger_; }
  // Returns the last log time (ms of the monotonic clock) of the newest complete chunk. Any
  // thread (for tests).
  std::uint64_t published_end_ms() const { return published_end_ms_.load(); }
  // Returns whether the trigger signal was taken.
  bool signal_taken() const { return signal_taken_; }

 private:
  struct Held {
    McapWriter::Chunk chunk;
    std::uint64_t dropped_before = 0;
  };

  explicit FlightRing(const Settings& settings);
  void drop_oldest();
  // Doubles the slots, the chunks published in the same order.
  void grow();
  // Makes the crash handler's key frame of the chunks dropped so far, and retires them.
  void renew_key_frame(const McapWriter& writer);

  const Settings settings_;
  const std::string file_end_;
  std::unique_ptr<CrashSlot[]> slots_;
  std::unique_ptr<CrashSlotTable> table_;    // slots_ as the crash handler sees them
  std::vector<std::unique_ptr<Held>> held_;  // by slot
  std::uint64_t oldest_ = 1, newest_ = 0;    // the chunks kept: [oldest_, newest_]
  // Chunks [first_published_, oldest_) are dropped but still published, until the key frame
  // holds their values.
  std::uint64_t first_published_ = 1;
  std::size_t bytes_ = 0;  // of the chunks kept
  std::size_t retiring_bytes_ = 0;
  std::uint64_t key_frame_end_ms_ = 0;
  std::uint64_t last_dropped_ = 0;
  std::string partial_path_;
  CrashTarget target_;
  std::shared_ptr<RingTrigger> trigger_;
  bool signal_taken_ = false;
  std::uint64_t cut_end_ms_ = 0;
  // Each channel's latest message in the chunks dropped so far, and the key frame of them that
  // the crash handler writes.
  McapWriter::LatestMessages dropped_latest_;
  std::size_t dropped_latest_bytes_ = 0;
  McapWriter::Chunk key_frame_;
  std::unique_ptr<CrashSlot> key_frame_slot_;
  std::atomic<std::uint64_t> published_end_ms_{0};
};

}  // namespace blocksupport::recorder

#endif  // BLOCKSUPPORT_RECORDER_RING_BUFFER_H
