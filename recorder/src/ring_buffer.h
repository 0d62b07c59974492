// Ring mode (flight recorder): the last seconds of publications, kept in memory as complete,
// compressed MCAP chunks ready to write, bounded by their age and their total size (the oldest
// go first), and the file that a crash writes them into.
//
// The chunks come from an McapWriter whose `chunk_sink` is `add`; each chunk names its own
// schemas and channels, so any run of them makes a readable file. Every chunk is published to the
// crash handler (crash_writer.h) in a fixed array of slots that lives as long as the ring, and a
// chunk's memory is freed only after its slot is retired.
//
// clang-format off
//   auto ring = FlightRing::open({folder, 30000, 64 << 20, 1024, header, getpid()}, error);
//   writer_options.chunk_sink = [&](McapWriter::Chunk&& c) { return ring->add(std::move(c), 0); };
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
    std::size_t slot_count = 0;   // ... and at most this many chunks
    std::string file_start;       // what a file begins with (McapWriter::file_start)
    long pid = 0;
    int signal = 0;  // the trigger signal to take, 0: none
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
  int add(McapWriter::Chunk&& chunk, std::uint64_t dropped);
  // Drops every chunk kept (the crash handler no longer writes them).
  void clear();
  // Returns the chunks, oldest first, that end within the window before `now_ms` (ms of the
  // monotonic clock), and in `dropped_before` the dropped count when the chunk before them
  // closed.
  std::vector<const McapWriter::Chunk*> window(std::uint64_t now_ms,
                                               std::uint64_t& dropped_before) const;

  // Returns the bytes that the kept chunks take in memory.
  std::size_t bytes() const { return bytes_; }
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

  const Settings settings_;
  const std::string file_end_;
  std::unique_ptr<CrashSlot[]> slots_;
  std::vector<std::unique_ptr<Held>> held_;  // by slot
  std::uint64_t oldest_ = 1, newest_ = 0;    // the chunks kept: [oldest_, newest_]
  std::size_t bytes_ = 0;
  std::uint64_t last_dropped_ = 0;
  std::string partial_path_;
  CrashTarget target_;
  std::shared_ptr<RingTrigger> trigger_;
  bool signal_taken_ = false;
  std::atomic<std::uint64_t> published_end_ms_{0};
};

}  // namespace blocksupport::recorder

#endif  // BLOCKSUPPORT_RECORDER_RING_BUFFER_H
