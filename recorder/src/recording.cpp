// A recording: publishers queue, the recorder's thread writes MCAP files, rotates them at their
// size, keeps the folder within its budget and syncs the data to the disk at most every
// `sync_interval`.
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
#include "forked_child_release.h"
#include "quenvar.h"
#include "recording_impl.h"

#ifndef BLOCKSUPPORT_RECORDER_VERSION
#define BLOCKSUPPORT_RECORDER_VERSION "unknown"
#endif

namespace blocksupport::recorder {

namespace Enc = blocksupport::encoding;

namespace {

// What `finish()` adds beyond the writer's own estimate: the dropped-publications metadata.
constexpr std::uint64_t kFinishMargin = 256;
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
  // A file holds several chunks: it is closed while its open chunk could still make it grow past
  // its size (the chunk counted uncompressed), so a chunk bound near the file size would leave
  // files of one small compressed chunk.
  options.chunk_bytes = static_cast<std::size_t>(std::max<std::uint64_t>(
      std::min<std::uint64_t>(options.chunk_bytes,
                              options.ring_seconds.count() > 0 ? SIZE_MAX : options.file_bytes / 4),
      1));
  // Times given in code are compared with the monotonic clock's nanoseconds: they must fit them.
  const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::duration::max() / 4);
  options.sync_interval = std::clamp(options.sync_interval, std::chrono::milliseconds(0), most);
  options.ring_chunk_interval =
      std::clamp(options.ring_chunk_interval, std::chrono::milliseconds(1), most);
  options.ring_seconds =
      std::min(options.ring_seconds, std::chrono::duration_cast<std::chrono::seconds>(most));
  // Ring mode: the one in-memory stream never rotates.
  if (options.ring_seconds.count() > 0) options.file_bytes = std::uint64_t{1} << 62;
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
  if (fd >= 0) close_file();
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

int Recording::Impl::create_next(std::string& file) {
  const std::int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  // A clock set back must not make a newer file sort before an older one.
  last_unix_ms = std::max<std::int64_t>(last_unix_ms, unix_ms);
  unsigned sequence = next_recording_sequence();
  const int created =
      create_recording(options.folder, last_unix_ms, static_cast<long>(::getpid()), sequence, file);
  note_recording_sequence(sequence);
  return created;
}

int Recording::Impl::open_file() {
  keep_budget(options.file_bytes);
  fd = create_next(path);
  if (fd < 0) {
    const int error = -fd;
    fd = -1;
    return error;
  }
  sync_folder(options.folder);
  writer = std::make_unique<McapWriter>(
      fd, McapWriter::Options{"ros2",
                              std::string("blocksupport-recorder ") + BLOCKSUPPORT_RECORDER_VERSION,
                              options.chunk_bytes});
  channels.clear();
  schemas.fill(0);
  blocks_channel = 0;
  dropped_before_file = lost();
  drops_logged = false;
  accepted = 0;
  last_sync = std::chrono::steady_clock::now();
  synced_bytes = 0;
  log_offset_ns = wall_clock_offset_ns();
  int error = writer->start();
  if (error == 0) error = writer->add_metadata("blocksupport", file_metadata(""));
  if (error != 0) {
    // Nothing worth keeping: a file without its header cannot be read.
    writer.reset();
    ::unlink(path.c_str());
    blocksupport::encoding::keep_in_forked_child(fd);
    ::close(fd);
    fd = -1;
  }
  return error;
}

bool Recording::Impl::rotate(std::uint64_t time_ms) {
  int error = close_file();
  if (error == 0) error = open_file();
  if (error != 0) {
    failed = true;
    Quenvar::ilog(2) << "Recorder: stopped recording into " << options.folder << ": "
                     << std::strerror(error);
    return false;
  }
  write_blocks(true, time_ms);
  return !failed;
}

int Recording::Impl::close_file() {
  if (fd < 0) return 0;
  int error = 0;
  if (!failed) {
    const std::uint64_t lost_here = lost() - dropped_before_file;
    error =
        writer->add_metadata("blocksupport.dropped", {{"publications", std::to_string(lost_here)}});
    // The summary still goes in after a failed metadata record: room for it is reserved.
    const int finished = writer->finish();
    if (error == 0) error = finished;
  }
  ::fdatasync(fd);
  blocksupport::encoding::keep_in_forked_child(fd);
  ::close(fd);
  fd = -1;
  writer.reset();
  return error;
}

void Recording::Impl::fail(int error) {
  // The messages that the writer had not yet put into a complete chunk are lost.
  dropped += accepted - writer->written_messages();
  accepted = writer->written_messages();
  if (error == ENOSPC || error == EDQUOT) {
    // Where they still fit, the file is closed with its count of dropped publications and its
    // summary; else it ends with its last complete record.
    writer->add_metadata("blocksupport.dropped",
                         {{"publications", std::to_string(lost() - dropped_before_file)}});
    writer->finish();
  }
  failed = true;
  say(2, "Recorder: stopped recording into " + path + ": " + std::strerror(error));
  ::fdatasync(fd);
  blocksupport::encoding::keep_in_forked_child(fd);
  ::close(fd);
  fd = -1;
  writer.reset();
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
  // A file whose channel ids have run out (they are 16 bits) ends too: ids are never re-used
  // within a file. In ring mode (which never rotates by size) no file is made: the ring begins
  // a new set of ids instead.
  if (accepted > 0 && (writer->file_bytes() + writer->pending_bytes() + grows + kFinishMargin >
                           options.file_bytes ||
                       (!known && !writer->has_channel_room()))) {
    if (ring ? !renew_ring_ids(timestamp_ms) : !rotate(timestamp_ms)) {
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

void Recording::Impl::sync_if_due(bool now) {
  if (failed) return;
  const auto at = std::chrono::steady_clock::now();
  if (!now && at - last_sync < options.sync_interval) return;
  if (writer->buffered_messages() == 0 && writer->file_bytes() == synced_bytes) return;
  if (const int error = writer->flush_chunk()) {
    fail(error);
    return;
  }
  ::fdatasync(fd);
  last_sync = at;
  synced_bytes = writer->file_bytes();
}

void Recording::Impl::check_folder() {
  if (failed || fd < 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_folder_check < std::chrono::seconds(1)) return;
  last_folder_check = now;
  struct stat status;
  if (::fstat(fd, &status) != 0 || status.st_nlink > 0) return;
  // The file is gone (its folder removed, most likely): what it held is lost, and writing on
  // would lose the rest without a word.
  dropped += accepted;
  blocksupport::encoding::keep_in_forked_child(fd);
  ::close(fd);
  fd = -1;
  writer.reset();
  const std::string gone = path;
  int error = 0;
  if (::mkdir(options.folder.c_str(), 0755) != 0 && errno != EEXIST) error = errno;
  if (error == 0) error = open_file();
  if (error != 0) {
    failed = true;
    say(2, "Recorder: the recording " + gone + " was removed with its folder; cannot make " +
               options.folder + " again (" + std::strerror(error) + "): stopped recording");
    return;
  }
  say(2, "Recorder: the recording " + gone + " was removed with its folder; recording goes on in " +
             path + ", in the folder made again");
  write_blocks(true, steady_ms());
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
      sync_if_due(false);
      if (ring) {
        service_ring();
      } else {
        check_folder();
      }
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
  if (ring) close_ring();
  close_file();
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
  if (error == 0) error = options.ring_seconds.count() > 0 ? impl->open_ring() : impl->open_file();
  if (error != 0) {
    Quenvar::ilog(2) << "Recorder: cannot record into " << options.folder << ": "
                     << std::strerror(error) << "; not recording";
    return nullptr;
  }
  if (impl->ring) {
    impl->log_ring_start();
  } else {
    Quenvar::ilog(4) << "Recorder: recording into " << options.folder;
  }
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
