// Private record of a recording: the queue that publishers fill, the state of the recorder's
// thread, and the destinations of its chunks. Not installed; the recorder's own tests include it
// to hold the thread at its gate.
#ifndef BLOCKSUPPORT_RECORDER_RECORDING_IMPL_H
#define BLOCKSUPPORT_RECORDER_RECORDING_IMPL_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "blocksupport/recorder/recorder.h"
#include "debug_value_cdr.h"
#include "mcap_writer.h"
#include "publication_queue.h"
#include "registered_blocks.h"
#include "ring_buffer.h"

namespace blocksupport::recorder {

// Shared by the recording and its destinations (rotating_file.cpp, ring_recording.cpp).
std::uint64_t steady_ms();
// Returns how far the wall clock (ns since 1970) is ahead of the monotonic clock now.
std::int64_t wall_clock_offset_ns();
std::string host_name();
void sync_folder(const std::string& folder);

// The channel ids of one file: a row per key, a column per type of value (0: none yet), a key's
// row found by one hashed look-up of its bytes, without copying them.
class ChannelTable {
 public:
  using Row = std::array<std::uint16_t, std::variant_size_v<DebugValue>>;
  // Returns the key's row, null when it has none.
  Row* find(std::string_view key) {
    const auto found = rows_.find(key);
    return found == rows_.end() ? nullptr : &found->second;
  }
  // Returns the key's row, added empty when it has none.
  Row& add(std::string_view key) {
    if (Row* row = find(key)) return *row;
    keys_.emplace_back(key);  // a deque's elements stay where they are: the views hold
    return rows_.emplace(keys_.back(), Row{}).first->second;
  }
  void clear() {
    rows_.clear();
    keys_.clear();
  }

 private:
  std::deque<std::string> keys_;
  std::unordered_map<std::string_view, Row> rows_;
};

// Where a recording's chunks go, chosen once when it opens: the rotating files of the folder
// (RotatingFile, rotating_file.cpp) or the ring in memory that a trigger or a crash writes
// (RingDestination, ring_recording.cpp). The recording encodes each publication into the writer
// that its destination made (Recording::Impl::writer), whose complete chunks go to the file or to
// the ring; the destination also says when that writer must begin again, and what each pass of the
// recorder's thread and its end do. The recorder's thread's alone (and open()'s before the thread
// starts).
class Destination {
 public:
  virtual ~Destination() = default;
  // Makes the first writer. Returns 0 or an errno.
  virtual int open() = 0;
  // Logs the line that says where the recording goes.
  virtual void log_start() const = 0;
  // Returns whether a message that adds at most `grows` bytes must go to a new writer.
  virtual bool full(std::uint64_t grows) const = 0;
  // Begins a new writer, with new channel ids, that opens with the blocks registered now, at
  // `time_ms`. Returns false after stopping (logged) when it cannot.
  virtual bool renew(std::uint64_t time_ms) = 0;
  // Each pass of the recorder's thread, once it has taken from the queue.
  virtual void pass() = 0;
  // After the writer failed with `error`: keeps what it still can of what was written.
  virtual void abandon(int error) = 0;
  // At the end of the recorder's thread, after its last pass.
  virtual void close() = 0;
};

struct Recording::Impl {
  // A change of the registered blocks: its time (ms of the monotonic clock, as the store's) and
  // every block registered after it.
  struct BlocksChange {
    std::uint64_t time_ms;
    std::vector<blocksupport::encoding::BlockSnapshot> blocks;
  };

  Impl(const Options& options, std::shared_ptr<DebugDataState> state);
  ~Impl();

  // Deletes the oldest recordings until the folder's budget leaves `reserve` bytes, and says once
  // when recordings that others hold open keep it over.
  void keep_budget(std::uint64_t reserve);
  // The recorder's thread: drains the queue until told to stop, then closes its destination.
  void run();
  void write(std::string_view key, const DebugValue& value, std::uint64_t timestamp_ms);
  // Writes the changes of the registered blocks; with `current`, only the blocks registered now,
  // at `time_ms` (the opening message of a new file, also when none is registered).
  void write_blocks(bool current, std::uint64_t time_ms);
  void write_blocks_message(const BlocksChange& change);
  // Stops recording after a failed write: the file keeps what was complete, with its summary if
  // it still fits; later publications are dropped.
  void fail(int error);

  // Logs `text` at `level`, or while the recorder's thread answers a trigger, once its callers
  // are answered.
  void say(int level, std::string text);
  bool deferring_logs = false;
  std::vector<std::pair<int, std::string>> deferred_logs;

  // Returns the publications lost so far: refused by the queue, or lost by a failed write.
  std::uint64_t lost() const { return dropped.load() + queue.refused(); }

  const Options options;
  const bool ring_mode = options.ring_seconds.count() > 0;
  PublicationQueue queue;
  std::atomic<std::uint64_t> dropped{0};  // lost by the writing, apart from the queue's refusals
  std::atomic<bool> stopping{false};
  // Held by the recorder's thread while it works through the queue; a test holds it to keep the
  // thread from draining.
  std::mutex gate;

  // The registered blocks, kept in the store's state with the other components, and each change
  // not yet written, with the names of the blocks after the last one noted.
  blocksupport::encoding::SharedBlocks blocks;
  // Notes that the registered blocks are now `now`; the caller holds blocks_mutex.
  void note_blocks_change(std::vector<blocksupport::encoding::BlockSnapshot> now);
  std::mutex blocks_mutex;
  std::vector<BlocksChange> blocks_changes;
  std::vector<std::string> noted_names;

  // Below: the recorder's thread's alone (and open()'s before the thread starts).
  std::thread thread;
  // What the log lines name: the file being written, or the ring.
  std::string path;
  std::int64_t last_unix_ms = 0;
  bool over_budget_logged = false;
  std::unique_ptr<McapWriter> writer;
  // Added to the store's timestamps for the log times of this file (or the ring): the wall
  // clock's lead over the monotonic clock when it began.
  std::int64_t log_offset_ns = 0;
  // Returns the log time (ns) of the store's timestamp `timestamp_ms`.
  std::uint64_t log_time_ns(std::uint64_t timestamp_ms) const {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(timestamp_ms * 1000000) +
                                      log_offset_ns);
  }
  // The metadata "blocksupport" of a file: host, process, library, folder, log time offset, and
  // (ring files) what wrote it.
  std::map<std::string, std::string> file_metadata(const std::string& trigger) const;
  // Makes `next` the writer, its channel ids begun again.
  void begin_writer(std::unique_ptr<McapWriter> next);
  ChannelTable channels;
  // Schema ids per alternative, and the blocks' last.
  std::array<std::uint16_t, std::variant_size_v<DebugValue> + 1> schemas{};
  std::uint16_t blocks_channel = 0;
  std::uint64_t dropped_before_file = 0;  // `dropped` when the file began
  bool drops_logged = false;
  std::uint64_t accepted = 0;  // messages handed to the writer for this file
  bool failed = false;
  // The newest store timestamp written.
  std::uint64_t newest_timestamp_ms = 0;
  std::vector<std::uint8_t> cdr;         // the message being written
  std::vector<std::uint8_t> blocks_cdr;  // a registered-blocks message, apart from it
  // Last: it goes first, while what it uses of the recording is still there.
  std::unique_ptr<Destination> destination;
};

// The files of the folder: each is closed with its summary before it would grow past
// Options::file_bytes and the next begun, within the folder's budget; the data reaches the disk at
// most every Options::sync_interval; a file removed (with its folder) is said and recording goes
// on in a new one.
class RotatingFile final : public Destination {
 public:
  explicit RotatingFile(Recording::Impl& recording) : recording_(recording) {}
  // Closes the file left open when the recorder's thread never ran.
  ~RotatingFile() override;
  int open() override;
  void log_start() const override;
  bool full(std::uint64_t grows) const override;
  bool renew(std::uint64_t time_ms) override;
  void pass() override;
  void abandon(int error) override;
  void close() override;

 private:
  // Creates the recording with the next unique name of this one in the folder, locked, and sets
  // `file` to its path. Returns the descriptor, or -errno.
  int create_next(std::string& file);
  // Creates the next file in the folder, within the budget, and locks it. Returns 0 or an errno.
  int open_file();
  // Closes the current file with its summary, synced. Returns 0 or an errno.
  int close_file();
  void sync_if_due();
  // At most once a second: when the file was removed (its folder with it), logs it and goes on
  // in a new file of the folder made again, or stops when it cannot be made.
  void check_folder();

  Recording::Impl& recording_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point last_sync_;
  std::uint64_t synced_bytes_ = 0;
  std::chrono::steady_clock::time_point last_folder_check_;
};

// The ring (flight recorder): the writer hands its chunks to a FlightRing, which keeps the last
// seconds of them, and nothing goes to disk until a trigger (save_ring(), the signal) writes them
// into one file of the folder, or a crash into the file that the ring opened in advance.
class RingDestination final : public Destination {
 public:
  explicit RingDestination(Recording::Impl& recording) : recording_(recording) {}
  int open() override;
  void log_start() const override;
  // Never by size: only when the channel ids have run out.
  bool full(std::uint64_t) const override { return false; }
  // The ids have run out (a file made of the ring's chunks could not tell two channels of one id
  // apart): drops the ring's chunks and begins again with new ids.
  bool renew(std::uint64_t time_ms) override;
  // Closes the chunk by time and writes a file when asked.
  void pass() override;
  // The ring keeps its chunks: no write of its own fails.
  void abandon(int) override {}
  // Answers the triggers and drops the ring.
  void close() override;

  // For tests.
  FlightRing& ring() { return *ring_; }

 private:
  // Returns the writer that hands its chunks to the ring.
  std::unique_ptr<McapWriter> make_writer();
  // Writes the file asked for at `asked_ms`, answers the trigger with it, then logs.
  void answer_trigger(std::uint64_t asked_ms);
  // Writes the chunks of the window before `asked_ms` (ms of the monotonic clock) into a new
  // file. Returns its path, or empty after a log line.
  std::string save_file(std::uint64_t asked_ms);
  // Gives the complete file `partial` the next recording name (`file`). Returns 0 or an errno.
  int name_recording(const std::string& partial, std::string& file);

  Recording::Impl& recording_;
  std::unique_ptr<FlightRing> ring_;
  // A file asked for at this time is written after the next pass over the queue, which takes
  // every publication made before it was asked for (0: none).
  std::uint64_t asked_ms_ = 0;
  // What asked for the file being written: "call" or "signal".
  std::string trigger_name_;
};

}  // namespace blocksupport::recorder

#endif  // BLOCKSUPPORT_RECORDER_RECORDING_IMPL_H
