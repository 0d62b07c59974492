// A recording: publishers queue, the recorder's thread encodes each publication into MCAP chunks
// and hands them to its destination (the rotating files, rotating_file.cpp, or the ring,
// ring_recording.cpp), and keeps the folder within its budget.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "crash_writer.h"
#include "folder.h"
#include "quenvar.h"
#include "recording_impl.h"

#ifndef BLOCKSUPPORT_RECORDER_VERSION
#define BLOCKSUPPORT_RECORDER_VERSION "unknown"
#endif

namespace blocksupport::recorder {

namespace Enc = blocksupport::encoding;

namespace {

// The recorder's thread looks for publications every kPoll; once it has found none for kIdleLong,
// it sleeps until a publication wakes it (or kIdleWake passes). So publishers call the system
// only to wake a recorder that has been idle that long. A shorter poll costs the publishers: the
// lines of what the reader took, and the memory it frees, are still in its core's caches when a
// publisher writes them again (5 ms: an array of 1024 floats costs a paced publisher about what
// handing it to another thread costs; 1 ms cost some 1.4 times that).
constexpr std::chrono::milliseconds kPoll{5};
constexpr std::chrono::milliseconds kIdleLong{200};
constexpr std::chrono::milliseconds kIdleWake{100};
// At most so many publications between two looks at the sync, so that a flood of publications
// cannot hold it off.
constexpr std::size_t kMostPerPass = 1 << 16;

}  // namespace

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::int64_t wall_clock_offset_ns() {
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const auto steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<std::int64_t>(wall.count()) - static_cast<std::int64_t>(steady.count());
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

void sync_folder(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

namespace {

Options checked(Options options) {
  options.file_bytes =
      std::max<std::uint64_t>(std::min(options.file_bytes, options.folder_bytes), 4096);
  options.chunk_bytes = std::max<std::size_t>(options.chunk_bytes, 1);
  // Times given in code are compared with the monotonic clock's nanoseconds: they must fit them.
  const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::duration::max() / 4);
  options.sync_interval = std::clamp(options.sync_interval, std::chrono::milliseconds(0), most);
  options.ring_chunk_interval =
      std::clamp(options.ring_chunk_interval, std::chrono::milliseconds(1), most);
  options.ring_seconds =
      std::min(options.ring_seconds, std::chrono::duration_cast<std::chrono::seconds>(most));
  return options;
}

}  // namespace

Recording::Impl::Impl(const Options& given, std::shared_ptr<DebugDataState> state)
    : options(checked(given)), queue(given.queue_bytes), blocks(std::move(state)) {}

Recording::Impl::~Impl() {
  if (thread.joinable()) {
    stopping = true;
    queue.stop();
    thread.join();
  }
}

void Recording::Impl::say(int level, std::string text) {
  if (deferring_logs) {
    deferred_logs.emplace_back(level, std::move(text));
  } else {
    Quenvar::ilog(level) << text;
  }
}

std::map<std::string, std::string> Recording::Impl::file_metadata(
    const std::string& trigger) const {
  std::map<std::string, std::string> entries{{"host", host_name()},
                                             {"process", std::to_string(::getpid())},
                                             {"library_version", BLOCKSUPPORT_RECORDER_VERSION},
                                             {"folder", options.folder},
                                             {"log_time_offset_ns", std::to_string(log_offset_ns)}};
  if (!trigger.empty()) entries["trigger"] = trigger;
  return entries;
}

void Recording::Impl::keep_budget(std::uint64_t reserve) {
  const BudgetResult budget = enforce_budget(options.folder, options.folder_bytes, reserve);
  if (budget.bytes > budget.allowed && budget.held > 0) {
    if (!over_budget_logged) {
      say(2, "Recorder: the recordings in " + options.folder + " take " +
                 std::to_string(budget.bytes) +
                 " bytes, more than the budget leaves before a new file (" +
                 std::to_string(budget.allowed) + "); " + std::to_string(budget.held) +
                 " of them are open in other recordings and stay");
    }
    over_budget_logged = true;
  } else if (budget.bytes <= budget.allowed) {
    over_budget_logged = false;
  }
}

void Recording::Impl::begin_writer(std::unique_ptr<McapWriter> next) {
  writer = std::move(next);
  channels.clear();
  schemas.fill(0);
  blocks_channel = 0;
}

void Recording::Impl::fail(int error) {
  // The messages that the writer had not yet put into a complete chunk are lost.
  dropped += accepted - writer->written_messages();
  accepted = writer->written_messages();
  destination->abandon(error);
  failed = true;
  say(2, "Recorder: stopped recording into " + path + ": " + std::strerror(error));
}

void Recording::Impl::write(std::string_view key, const DebugValue& value,
                            std::uint64_t timestamp_ms) {
  if (failed) {
    ++dropped;
    return;
  }
  Enc::encode(value, cdr);
  const std::string_view data(reinterpret_cast<const char*>(cdr.data()), cdr.size());
  const std::size_t alternative = value.index();
  ChannelTable::Row* row = channels.find(key);
  const bool known = row != nullptr && (*row)[alternative] != 0;
  // A message takes its record (31 bytes), its index entry (16) and at most one new channel.
  const std::uint64_t grows = data.size() + 64 + key.size() * 2 + 512;
  // A writer whose channel ids have run out (they are 16 bits) ends too: ids are never re-used
  // within a file, nor within the ring.
  if (accepted > 0 && (destination->full(grows) || (!known && !writer->has_channel_room()))) {
    if (!destination->renew(timestamp_ms)) {
      ++dropped;
      return;
    }
    row = nullptr;  // the table began again
  }
  if (row == nullptr) row = &channels.add(key);
  std::uint16_t& id = (*row)[alternative];
  if (id == 0) {
    std::uint16_t& schema = schemas[alternative];
    if (schema == 0) {
      const Enc::MessageType& type = Enc::value_type(alternative);
      schema = writer->add_schema(type.name, "ros2msg", type.definition);
    }
    id = writer->add_channel(schema, Enc::topic_for_key(key), "cdr", {});
    if (id == 0) {  // a file begun for it has room: never reached
      ++dropped;
      return;
    }
  }
  ++accepted;
  newest_timestamp_ms = std::max(newest_timestamp_ms, timestamp_ms);
  if (const int error =
          writer->add_message(id, log_time_ns(timestamp_ms), timestamp_ms * 1000000, data)) {
    fail(error);
  }
}

void Recording::Impl::note_blocks_change(std::vector<Enc::BlockSnapshot> now) {
  std::vector<std::string> names;
  for (const auto& block : now) names.push_back(block.name);
  blocks_changes.push_back(BlocksChange{steady_ms(), std::move(now)});
  noted_names = std::move(names);
}

void Recording::Impl::write_blocks(bool current, std::uint64_t time_ms) {
  std::vector<BlocksChange> changes;
  {
    std::lock_guard<std::mutex> lock(blocks_mutex);
    changes.swap(blocks_changes);
    if (current) {
      // A new file opens with every block registered now, which includes the changes noted.
      changes.clear();
      changes.push_back(BlocksChange{time_ms, blocks.list()});
      noted_names.clear();
      for (const auto& block : changes.back().blocks) noted_names.push_back(block.name);
    }
  }
  for (const auto& change : changes) write_blocks_message(change);
}

void Recording::Impl::write_blocks_message(const BlocksChange& change) {
  if (failed) return;
  // Its own buffer: a rotation writes this message while the value being written is in `cdr`.
  Enc::encode_blocks(change.blocks, blocks_cdr);
  if (blocks_channel == 0) {
    std::uint16_t& schema = schemas.back();
    if (schema == 0) {
      schema =
          writer->add_schema(Enc::blocks_type().name, "ros2msg", Enc::blocks_type().definition);
    }
    blocks_channel = writer->add_channel(schema, Enc::kBlocksTopic, "cdr", {});
  }
  ++accepted;
  const std::string_view data(reinterpret_cast<const char*>(blocks_cdr.data()), blocks_cdr.size());
  if (const int error = writer->add_message(blocks_channel, log_time_ns(change.time_ms),
                                            change.time_ms * 1000000, data)) {
    fail(error);
  }
}

void Recording::Impl::run() {
  std::chrono::milliseconds idle(0);
  for (;;) {
    const bool last = stopping.load();
    std::size_t taken = 0;
    {
      std::lock_guard<std::mutex> hold(gate);
      // Each publication's room is given back as soon as it is written.
      const auto take = [this](std::string_view key, const DebugValue& value,
                               std::uint64_t timestamp_ms) {
        try {
          write(key, value, timestamp_ms);
        } catch (const std::bad_alloc&) {
          ++dropped;
        }
      };
      // The last pass takes everything left.
      while (last || taken < kMostPerPass) {
        const std::size_t count = queue.pop(4096, take);
        if (count == 0) break;
        taken += count;
      }
      write_blocks(false, 0);
      if (!drops_logged && !failed && lost() > dropped_before_file) {
        drops_logged = true;
        Quenvar::ilog(2) << "Recorder: the queue was full; publications are dropped from " << path
                         << " (their count is in its metadata \"blocksupport.dropped\")";
      }
      destination->pass();
    }
    if (last) break;
    if (taken > 0) idle = std::chrono::milliseconds(0);
    if (queue.used() > 0) continue;
    if (idle < kIdleLong) {
      queue.wait(kPoll, false);
      idle += kPoll;
    } else {
      queue.wait(kIdleWake, true);
    }
  }
  std::lock_guard<std::mutex> hold(gate);
  destination->close();
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<Recording> Recording::open(const Options& options) {
  return open(options, std::make_shared<DebugDataState>());
}

std::unique_ptr<Recording> Recording::open(const Options& options,
                                           std::shared_ptr<DebugDataState> state) {
  if (options.folder.empty()) {
    Quenvar::ilog(2) << "Recorder: no folder given (Options::folder is empty); not recording";
    return nullptr;
  }
  const std::uint64_t memory = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                               static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  if (options.queue_bytes == 0 || options.queue_bytes > memory) {
    Quenvar::ilog(2) << "Recorder: Options::queue_bytes must be more than 0 and at most this "
                        "machine's memory ("
                     << memory << " bytes), not " << options.queue_bytes << "; not recording";
    return nullptr;
  }
  if (options.ring_seconds.count() > 0 &&
      (options.ring_bytes == 0 || options.ring_bytes > memory)) {
    Quenvar::ilog(2) << "Recorder: Options::ring_bytes must be more than 0 and at most this "
                        "machine's memory ("
                     << memory << " bytes), not " << options.ring_bytes << "; not recording";
    return nullptr;
  }
  struct stat status;
  int error = 0;
  if (::stat(options.folder.c_str(), &status) != 0) {
    error = errno;
  } else if (!S_ISDIR(status.st_mode)) {
    error = ENOTDIR;
  }
  // What crashes of processes gone left unfinished.
  if (error == 0) remove_stale_partials(options.folder);
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(options, std::move(state));
  } catch (const std::bad_alloc&) {
    Quenvar::ilog(2) << "Recorder: cannot hold a queue of " << options.queue_bytes
                     << " bytes (Options::queue_bytes): out of memory; not recording";
    return nullptr;
  }
  if (error == 0) {
    // The one choice between the ring and the files.
    if (impl->ring_mode) {
      impl->destination = std::make_unique<RingDestination>(*impl);
    } else {
      impl->destination = std::make_unique<RotatingFile>(*impl);
    }
    error = impl->destination->open();
  }
  if (error != 0) {
    Quenvar::ilog(2) << "Recorder: cannot record into " << options.folder << ": "
                     << std::strerror(error) << "; not recording";
    return nullptr;
  }
  impl->destination->log_start();
  // The file (in ring mode, the ring's first chunk) opens with the blocks registered now, also
  // when there is none.
  impl->write_blocks(true, steady_ms());
  Impl* self = impl.get();
  impl->thread = std::thread([self] { self->run(); });
  return std::unique_ptr<Recording>(new Recording(std::move(impl)));
}

Recording::Recording(std::unique_ptr<Impl> impl_) : impl(std::move(impl_)) {}

Recording::~Recording() = default;

void Recording::publish(const std::string& key, const DebugValue& value, std::uint64_t timestamp) {
  // In ring mode a crash on this thread writes the ring too, also from a stack overflow.
  if (impl->ring_mode) give_thread_signal_stack();
  // A refusal is counted by the queue.
  impl->queue.push(key, value, timestamp);
}

void Recording::publish_shared(const std::string& key, std::shared_ptr<const DebugValue> value,
                               std::uint64_t timestamp) {
  if (impl->ring_mode) give_thread_signal_stack();
  impl->queue.push(key, std::move(value), timestamp);
}

RegisteredBlock Recording::register_block(Quenvar::Block& block,
                                          const Quenvar::BlockConfiguration& first_config,
                                          const Quenvar::BlockConfiguration& second_config) {
  Enc::BlockSnapshot snapshot = Enc::snapshot_block(block, first_config, second_config);
  std::lock_guard<std::mutex> lock(impl->blocks_mutex);
  impl->note_blocks_change(impl->blocks.put(std::move(snapshot)));
  return RegisteredBlock(block);
}

void Recording::unregister_block(std::string name) noexcept {
  std::lock_guard<std::mutex> lock(impl->blocks_mutex);
  try {
    // Another component on the same state (the live view) may have removed it already: the
    // change is this recording's all the same while its last message still names the block.
    bool removed = false;
    std::vector<Enc::BlockSnapshot> now = impl->blocks.erase(name, &removed);
    if (removed || std::find(impl->noted_names.begin(), impl->noted_names.end(), name) !=
                       impl->noted_names.end()) {
      impl->note_blocks_change(std::move(now));
    }
  } catch (const std::bad_alloc&) {
    // The change is in the next file's opening message, if not in this file.
  }
}

std::uint64_t Recording::dropped() const { return impl->lost(); }

std::uint64_t Recording::dropped_on_this_thread() const {
  return impl->queue.refused_on_this_thread();
}

}  // namespace blocksupport::recorder
