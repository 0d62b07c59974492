// Recorder: keep every debug value that blocks publish in MCAP files, to open afterwards in
// Foxglove or PlotJuggler.
//
// Loading this library (linking it, preloading it or opening it with dlopen) registers its factory
// with the core library; `start_websocket()` / `set_debug_data_ws(true)` then start a recording
// when publishing is on (`DebugData::enabled`) and a folder is given, by the environment variable
// BLOCKSUPPORT_RECORD=DIR or by `blocksupport::recorder::install(options)`. Linking it is enough on
// every toolchain, --as-needed included: its CMake target and its pkg-config file name the library
// with --no-as-needed. A host may also call `blocksupport::recorder::install()`.
//
// clang-format off
//   blocksupport::recorder::Options options;
//   options.folder = "/data/recordings";     // must exist and be writable
//   blocksupport::recorder::install(options);  // instead of BLOCKSUPPORT_RECORD
//   set_debug_data_ws(true);                 // "Recorder: recording into /data/recordings"
//   debug_data().set("frame", 42);           // one message on the channel "/frame"
//   set_debug_data_ws(false);                // writes what is queued and closes the file
// clang-format on
//
// Each file holds every publication of every key (none coalesced), on one channel per key and
// alternative, in the CDR encoding with the ROS 2 message types that the live view uses; the log
// time of a message is the store's timestamp in nanoseconds. The registered blocks and their
// settings are on the channel "/_blocksupport/registered_blocks". Publishing never waits for the
// disk: a publication is copied into a bounded queue that the recorder's own thread writes out;
// when the queue is full the publication is dropped and counted (see README.md). While recording,
// a publishing thread makes no system call for it.
#ifndef BLOCKSUPPORT_RECORDER_H
#define BLOCKSUPPORT_RECORDER_H

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "blocksupport_export.h"
#include "debug_data.h"

namespace blocksupport::recorder {

struct Options {
  // Existing, writable folder that the recordings go into.
  std::string folder;
  // Bytes of publications held in memory for the recorder's thread; more are dropped.
  std::size_t queue_bytes = std::size_t{8} << 20;
  // A file is closed and the next one begun before it would grow past this size.
  std::uint64_t file_bytes = std::uint64_t{64} << 20;
  // The recordings in the folder are kept within this size: the oldest is deleted first.
  std::uint64_t folder_bytes = std::uint64_t{512} << 20;
  // Longest time between a publication and its data reaching the disk (fdatasync).
  std::chrono::milliseconds sync_interval{5000};
  // Uncompressed size of one chunk, the unit that a cut file is read up to.
  std::size_t chunk_bytes = std::size_t{1} << 20;

  // Ring mode (flight recorder): when above zero, nothing goes to disk until a trigger; the last
  // this many seconds of publications are kept in memory, and save_ring(), the signal below or a
  // crash writes them into one file of the folder.
  std::chrono::seconds ring_seconds{0};
  // The ring's chunks take at most this many bytes of memory; the oldest go first.
  std::size_t ring_bytes = std::size_t{64} << 20;
  // In ring mode a chunk is also closed this long after its first publication: a crash loses at
  // most the chunk in progress.
  std::chrono::milliseconds ring_chunk_interval{250};
  // The signal that writes the ring (0: none). Taken only while its disposition is the default.
  int ring_signal = SIGUSR2;
};

// Registers the recorder's factory with the core library (see add_debugdata_websocket_factory),
// as loading this library already does; the options then come from the environment. Returns
// whether it is registered.
BLOCKSUPPORT_EXPORT bool install();
// The same, with `options` in place of the environment for every later start.
BLOCKSUPPORT_EXPORT bool install(const Options& options);

// Returns the options that the environment asks for: BLOCKSUPPORT_RECORD=DIR, and for the limits
// BLOCKSUPPORT_RECORD_FILE_SIZE, BLOCKSUPPORT_RECORD_BUDGET, BLOCKSUPPORT_RECORD_QUEUE (bytes,
// with an optional suffix K, M or G for powers of 1024) and BLOCKSUPPORT_RECORD_SYNC_SECONDS.
// Returns nothing when BLOCKSUPPORT_RECORD is unset or empty, and nothing after one log line at
// level 2 when a setting is malformed.
// BLOCKSUPPORT_RECORD_RING=SECONDS asks for ring mode, with BLOCKSUPPORT_RECORD_RING_SIZE (bytes),
// BLOCKSUPPORT_RECORD_RING_CHUNK_MS and BLOCKSUPPORT_RECORD_RING_SIGNAL (USR1, USR2, a number,
// or off).
BLOCKSUPPORT_EXPORT std::optional<Options> options_from_environment();

// Ring mode: writes the last seconds that the recording in ring mode keeps into one complete,
// indexed file of its folder, while it goes on recording, and returns the file's path. A call
// that comes while a file is being written gets that file. Returns an empty string, after a log
// line at level 2, when the file cannot be written, and at once when no recording in ring mode
// runs. Waits for the recorder's thread; any thread, not from a signal handler.
BLOCKSUPPORT_EXPORT std::string save_ring();

// A recording in progress: a DebugDataWebsocket that the store tells of every publication. Every
// operation may be called from any thread, also concurrently.
class BLOCKSUPPORT_EXPORT Recording : public DebugDataWebsocket {
 public:
  // Returns a recording into `options.folder`, after one log line at level 4 with the folder,
  // or null after one line at level 2 when it cannot record there (missing, not a folder, not
  // writable). The first file is created at once.
  // The registered blocks are kept in `state` (the store's shared record, which the factory is
  // given), so that a recording started later, and the live view, know them; without it, in a
  // state of the recording's own. Also null, after one line at level 2 naming the option, when
  // `options.folder` is empty, `options.queue_bytes` is 0, more than the machine's memory, or
  // cannot be allocated, or in ring mode `options.ring_bytes` is 0 or more than that memory.
  static std::unique_ptr<Recording> open(const Options& options);
  static std::unique_ptr<Recording> open(const Options& options,
                                         std::shared_ptr<DebugDataState> state);
  // Writes what is queued, closes the file with its summary and stops the recorder's thread.
  ~Recording() override;

  // Queue the publication, or count it as dropped when the queue is full. Never wait for the
  // disk. `publish` copies a value that holds heap data; `publish_shared` keeps the store's.
  void publish(const std::string& key, const DebugValue& value, std::uint64_t timestamp) override;
  void publish_shared(const std::string& key, std::shared_ptr<const DebugValue> value,
                      std::uint64_t timestamp) override;
  // Records the block with a snapshot of both configurations' settings and returns a handle
  // naming it. A block registered again under the same name replaces the earlier one.
  RegisteredBlock register_block(Quenvar::Block& block,
                                 const Quenvar::BlockConfiguration& first_config,
                                 const Quenvar::BlockConfiguration& second_config) override;
  void unregister_block(std::string name) noexcept override;

  // Returns the publications dropped so far because the queue was full or the disk failed.
  std::uint64_t dropped() const;
  // Returns the publications of the calling thread that the queue refused so far, when the
  // thread has a queue of its own (the first few threads that publish do); else 0.
  std::uint64_t dropped_on_this_thread() const;

  struct Impl;

 private:
  friend struct RecordingTestAccess;
  explicit Recording(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace blocksupport::recorder

// Recorder, this namespace's name in the first releases, stays as an alias for block
// authors' code.
namespace Recorder = blocksupport::recorder;

#endif  // BLOCKSUPPORT_RECORDER_H
