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

#include "folder.h"
#include "quenvar.h"
#include "recording_impl.h"

#ifndef BLOCKSUPPORT_RECORDER_VERSION
#define BLOCKSUPPORT_RECORDER_VERSION "unknown"
#endif

namespace Recorder {

namespace Encoding = BlockSupport::Encoding;

namespace {

// What `finish()` adds beyond the writer's own estimate: the dropped-publications metadata.
constexpr std::uint64_t kFinishMargin = 256;
constexpr std::chrono::milliseconds kIdleWake{50};

}  // namespace

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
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
  // Ring mode: the one in-memory stream never rotates.
  if (options.ring_seconds.count() > 0) options.file_bytes = std::uint64_t{1} << 62;
  return options;
}

}  // namespace

Recording::Impl::Impl(const Options& given) : options(checked(given)), queue(given.queue_bytes) {}

Recording::Impl::~Impl() {
  if (thread.joinable()) {
    stopping = true;
    queue.stop();
    thread.join();
  }
  if (fd >= 0) close_file();
}

int Recording::Impl::open_file() {
  enforce_budget(options.folder, options.folder_bytes, options.file_bytes, "");
  const std::int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  // A clock set back must not make a newer file sort before an older one.
  last_unix_ms = std::max<std::int64_t>(last_unix_ms, unix_ms);
  const std::string name = recording_name(last_unix_ms, static_cast<long>(::getpid()), ++sequence);
  path = options.folder + "/" + name;
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  sync_folder(options.folder);
  writer = std::make_unique<McapWriter>(
      fd, McapWriter::Options{"ros2",
                              std::string("blocksupport-recorder ") + BLOCKSUPPORT_RECORDER_VERSION,
                              options.chunk_bytes});
  channels.clear();
  schemas.fill(0);
  blocks_channel = 0;
  dropped_before_file = dropped.load();
  drops_logged = false;
  accepted = 0;
  last_sync = std::chrono::steady_clock::now();
  synced_bytes = 0;
  int error = writer->start();
  if (error == 0) {
    error =
        writer->add_metadata("blocksupport", {{"host", host_name()},
                                              {"library_version", BLOCKSUPPORT_RECORDER_VERSION},
                                              {"folder", options.folder}});
  }
  if (error != 0) {
    // Nothing worth keeping: a file without its header cannot be read.
    writer.reset();
    ::close(fd);
    fd = -1;
    ::unlink(path.c_str());
  }
  return error;
}

int Recording::Impl::close_file() {
  if (fd < 0) return 0;
  int error = 0;
  if (!failed) {
    const std::uint64_t lost = dropped.load() - dropped_before_file;
    error = writer->add_metadata("blocksupport.dropped", {{"publications", std::to_string(lost)}});
    // The summary still goes in after a failed metadata record: room for it is reserved.
    const int finished = writer->finish();
    if (error == 0) error = finished;
  }
  ::fdatasync(fd);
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
                         {{"publications", std::to_string(dropped.load() - dropped_before_file)}});
    writer->finish();
  }
  failed = true;
  Quenvar::ilog(2) << "Recorder: stopped recording into " << path << ": " << std::strerror(error);
  ::fdatasync(fd);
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
  Encoding::encode(value, cdr);
  const std::string_view data(reinterpret_cast<const char*>(cdr.data()), cdr.size());
  // A message takes its record (31 bytes), its index entry (16) and at most one new channel.
  const std::uint64_t grows = data.size() + 64 + key.size() * 2 + 512;
  if (accepted > 0 &&
      writer->file_bytes() + writer->pending_bytes() + grows + kFinishMargin > options.file_bytes) {
    int error = close_file();
    if (error == 0) error = open_file();
    if (error != 0) {
      failed = true;
      ++dropped;
      Quenvar::ilog(2) << "Recorder: stopped recording into " << options.folder << ": "
                       << std::strerror(error);
      return;
    }
    write_blocks(true);
  }
  const std::size_t alternative = value.index();
  auto channel = channels.find(key);
  if (channel == channels.end()) {
    channel = channels.emplace(std::string(key), std::array<std::uint16_t, 11>{}).first;
  }
  std::uint16_t& id = channel->second[alternative];
  if (id == 0) {
    std::uint16_t& schema = schemas[alternative];
    if (schema == 0) {
      const Encoding::MessageType& type = Encoding::value_type(alternative);
      schema = writer->add_schema(type.name, "ros2msg", type.definition);
    }
    id = writer->add_channel(schema, Encoding::topic_for_key(key), "cdr", {});
  }
  ++accepted;
  if (const int error = writer->add_message(id, timestamp_ms * 1000000, data)) {
    fail(error);
  }
}

void Recording::Impl::note_blocks_change() {
  BlocksChange change{steady_ms(), {}};
  for (const auto& block : blocks) change.blocks.push_back(block.second);
  blocks_changes.push_back(std::move(change));
}

void Recording::Impl::write_blocks(bool current) {
  std::vector<BlocksChange> changes;
  {
    std::lock_guard<std::mutex> lock(blocks_mutex);
    changes.swap(blocks_changes);
    if (current && !blocks.empty()) {
      BlocksChange now{steady_ms(), {}};
      for (const auto& block : blocks) now.blocks.push_back(block.second);
      changes.insert(changes.begin(), std::move(now));
    }
  }
  for (const auto& change : changes) write_blocks_message(change);
}

void Recording::Impl::write_blocks_message(const BlocksChange& change) {
  if (failed) return;
  Encoding::encode_blocks(change.blocks, cdr);
  if (blocks_channel == 0) {
    std::uint16_t& schema = schemas.back();
    if (schema == 0) {
      schema = writer->add_schema(Encoding::blocks_type().name, "ros2msg",
                                  Encoding::blocks_type().definition);
    }
    blocks_channel = writer->add_channel(schema, Encoding::kBlocksTopic, "cdr", {});
  }
  ++accepted;
  const std::string_view data(reinterpret_cast<const char*>(cdr.data()), cdr.size());
  if (const int error = writer->add_message(blocks_channel, change.time_ms * 1000000, data)) {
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

void Recording::Impl::run() {
  for (;;) {
    const bool last = stopping.load();
    {
      std::lock_guard<std::mutex> hold(gate);
      // At most one queue's worth at a time, so that a flood of publications cannot hold off the
      // sync; each publication's room is given back as soon as it is written.
      const auto take = [this](std::string_view key, const DebugValue& value,
                               std::uint64_t timestamp_ms) {
        try {
          write(key, value, timestamp_ms);
        } catch (const std::bad_alloc&) {
          ++dropped;
        }
      };
      for (std::size_t taken = 0; taken < queue.slots();) {
        const std::size_t count = queue.pop(std::min<std::size_t>(queue.slots(), 4096), take);
        if (count == 0) break;
        taken += count;
      }
      write_blocks(false);
      if (!drops_logged && !failed && dropped.load() > dropped_before_file) {
        drops_logged = true;
        Quenvar::ilog(2) << "Recorder: the queue was full; publications are dropped from " << path
                         << " (their count is in its metadata \"blocksupport.dropped\")";
      }
      sync_if_due(false);
      if (ring) service_ring();
    }
    if (last) break;
    if (queue.used() == 0) queue.wait(kIdleWake);
  }
  std::lock_guard<std::mutex> hold(gate);
  if (ring) close_ring();
  close_file();
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<Recording> Recording::open(const Options& options) {
  struct stat status;
  int error = 0;
  if (options.folder.empty()) {
    error = ENOENT;
  } else if (::stat(options.folder.c_str(), &status) != 0) {
    error = errno;
  } else if (!S_ISDIR(status.st_mode)) {
    error = ENOTDIR;
  }
  auto impl = std::make_unique<Impl>(options);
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
  Impl* self = impl.get();
  impl->thread = std::thread([self] { self->run(); });
  return std::unique_ptr<Recording>(new Recording(std::move(impl)));
}

Recording::Recording(std::unique_ptr<Impl> impl_) : impl(std::move(impl_)) {}

Recording::~Recording() = default;

void Recording::publish(const std::string& key, const DebugValue& value, std::uint64_t timestamp) {
  if (!impl->queue.push(key, value, timestamp)) {
    impl->dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void Recording::publish_shared(const std::string& key, std::shared_ptr<const DebugValue> value,
                               std::uint64_t timestamp) {
  if (!impl->queue.push(key, std::move(value), timestamp)) {
    impl->dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

RegisteredBlock Recording::register_block(Quenvar::Block& block,
                                          const Quenvar::BlockConfiguration& first_config,
                                          const Quenvar::BlockConfiguration& second_config) {
  Encoding::BlockSnapshot snapshot = Encoding::snapshot_block(block, first_config, second_config);
  {
    std::lock_guard<std::mutex> lock(impl->blocks_mutex);
    impl->blocks[block.get_name()] = std::move(snapshot);
    impl->note_blocks_change();
  }
  return RegisteredBlock(block);
}

void Recording::unregister_block(std::string name) noexcept {
  std::lock_guard<std::mutex> lock(impl->blocks_mutex);
  if (impl->blocks.erase(name) == 0) return;
  try {
    impl->note_blocks_change();
  } catch (const std::bad_alloc&) {
    // The change is in the next file's opening message, if not in this file.
  }
}

std::uint64_t Recording::dropped() const { return impl->dropped.load(); }

}  // namespace Recorder
