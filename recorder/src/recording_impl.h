// Private record of a recording: the queue that publishers fill and the state of the recorder's
// thread. Not installed; the recorder's own tests include it to hold the thread at its gate.
#ifndef BLOCKSUPPORT_RECORDER_RECORDING_IMPL_H
#define BLOCKSUPPORT_RECORDER_RECORDING_IMPL_H

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "debug_value_cdr.h"
#include "mcap_writer.h"
#include "publication_queue.h"
#include "recorder.h"
#include "ring_buffer.h"

namespace Recorder {

// Shared with ring mode (ring_recording.cpp).
std::uint64_t steady_ms();
std::string host_name();
void sync_folder(const std::string& folder);

struct Recording::Impl {
  // A change of the registered blocks: its time (ms of the monotonic clock, as the store's) and
  // every block registered after it.
  struct BlocksChange {
    std::uint64_t time_ms;
    std::vector<BlockSupport::Encoding::BlockSnapshot> blocks;
  };

  explicit Impl(const Options& options);
  ~Impl();

  // Creates the next file in the folder, within the budget. Returns 0 or an errno.
  int open_file();
  // Closes the current file with its summary, synced. Returns 0 or an errno.
  int close_file();
  // The recorder's thread: drains the queue until told to stop, then closes the file.
  void run();
  void write(std::string_view key, const DebugValue& value, std::uint64_t timestamp_ms);
  // Writes the changes of the registered blocks; with `current`, the blocks registered now first
  // (the opening message of a new file).
  void write_blocks(bool current);
  void write_blocks_message(const BlocksChange& change);
  void sync_if_due(bool now);
  // Stops recording after a failed write: the file keeps what was complete, with its summary if
  // it still fits; later publications are dropped.
  void fail(int error);

  const Options options;
  PublicationQueue queue;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> stopping{false};
  // Held by the recorder's thread while it works through the queue; a test holds it to keep the
  // thread from draining.
  std::mutex gate;

  // The registered blocks, and each change not yet written.
  // Records a change of `blocks`; the caller holds blocks_mutex.
  void note_blocks_change();
  std::mutex blocks_mutex;
  std::map<std::string, BlockSupport::Encoding::BlockSnapshot> blocks;
  std::vector<BlocksChange> blocks_changes;

  // Below: the recorder's thread's alone (and open()'s before the thread starts).
  std::thread thread;
  int fd = -1;
  std::string path;
  std::int64_t last_unix_ms = 0;
  unsigned sequence = 0;
  std::unique_ptr<McapWriter> writer;
  // Channel ids by key and alternative (0: none yet); looked up without copying the key.
  std::map<std::string, std::array<std::uint16_t, 11>, std::less<>> channels;
  std::array<std::uint16_t, 12> schemas{};  // per alternative, and the blocks' last
  std::uint16_t blocks_channel = 0;
  std::uint64_t dropped_before_file = 0;  // `dropped` when the file began
  bool drops_logged = false;
  std::uint64_t accepted = 0;  // messages handed to the writer for this file
  bool failed = false;
  std::chrono::steady_clock::time_point last_sync;
  std::uint64_t synced_bytes = 0;
  std::vector<std::uint8_t> cdr;

  // --- ring mode (ring_recording.cpp) ---
  // Instead of open_file(): `writer` hands its chunks to the ring, and nothing goes to disk until
  // a trigger. Returns 0 or an errno.
  int open_ring();
  // Logs the start line of ring mode.
  void log_ring_start() const;
  // Each pass of the recorder's thread: closes the chunk by time and writes a file when asked.
  void service_ring();
  // At the end of the recorder's thread: answers the triggers and drops the ring.
  void close_ring();
  // Writes the chunks of the `seconds` before `asked_ms` (ms of the monotonic clock) into a new
  // file. Returns its path, or empty after a log line.
  std::string save_ring_file(std::uint64_t asked_ms);
  std::unique_ptr<FlightRing> ring;
  // A file asked for at this time is written after the next pass over the queue, which takes
  // every publication made before it was asked for (0: none).
  std::uint64_t ring_asked_ms = 0;
  // --- end ring mode ---
};

}  // namespace Recorder

#endif  // BLOCKSUPPORT_RECORDER_RECORDING_IMPL_H
