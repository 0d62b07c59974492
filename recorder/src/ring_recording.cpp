// The ring of a recording (flight recorder), the destination beside the rotating files: the
// recorder's thread encodes every publication as it does for a file, but its writer hands each
// complete chunk to the ring, which keeps the last seconds of them; a trigger writes them into one
// file of the folder, a crash into the file that the ring opened in advance.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "folder.h"
#include "quenvar.h"
#include "recording_impl.h"
#include "ring_buffer.h"

#ifndef BLOCKSUPPORT_RECORDER_VERSION
#define BLOCKSUPPORT_RECORDER_VERSION "unknown"
#endif

namespace blocksupport::recorder {

namespace {

const std::string kLibrary = std::string("blocksupport-recorder ") + BLOCKSUPPORT_RECORDER_VERSION;

// "64 MiB", "1.5 MiB", "312 KiB".
std::string mebibytes(std::uint64_t bytes) {
  if (bytes < (std::uint64_t{1} << 20)) return std::to_string((bytes + 512) >> 10) + " KiB";
  const std::uint64_t tenths = (bytes * 10 + (1 << 19)) >> 20;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") +
         " MiB";
}

// "6", "4.4": seconds to a tenth.
std::string seconds_text(std::uint64_t ms) {
  const std::uint64_t tenths = (ms + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "");
}

std::string signal_name(int signal) {
  if (signal == SIGUSR1) return "SIGUSR1";
  if (signal == SIGUSR2) return "SIGUSR2";
  return "signal " + std::to_string(signal);
}

// The options of the writer whose chunks go to the ring.
McapWriter::Options ring_writer_options(const Options& options) {
  // A chunk is at most a quarter of the ring, so that the ring holds several.
  const std::size_t chunk_bytes =
      std::max<std::size_t>(std::min(options.chunk_bytes, options.ring_bytes / 4), 1);
  McapWriter::Options writer_options{"ros2", kLibrary, chunk_bytes};
  writer_options.repeat_records_per_chunk = true;
  return writer_options;
}

}  // namespace

int RingDestination::open() {
  Recording::Impl& r = recording_;
  const Options& options = r.options;
  const std::uint64_t window_ms = static_cast<std::uint64_t>(options.ring_seconds.count()) * 1000;
  const auto interval_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(options.ring_chunk_interval.count(), 1));
  FlightRing::Settings settings;
  settings.folder = options.folder;
  settings.window_ms = window_ms;
  settings.max_bytes = options.ring_bytes;
  // Chunks closed by time, and as many again closed by size, before the window is full.
  settings.slot_count = static_cast<std::size_t>(
      std::min<std::uint64_t>(2 * (window_ms / interval_ms) + 64, 1 << 16));
  r.log_offset_ns = wall_clock_offset_ns();
  // A crash file says what it is too, as a saved file does.
  settings.file_start =
      McapWriter::file_start(ring_writer_options(options)) +
      McapWriter::metadata_record("blocksupport", r.file_metadata("crash")) +
      McapWriter::metadata_record("blocksupport.ring",
                                  {{"seconds", std::to_string(options.ring_seconds.count())}});
  settings.pid = static_cast<long>(::getpid());
  settings.signal = options.ring_signal;
  settings.log_offset_ns = r.log_offset_ns;
  settings.key_frame_interval_ms = interval_ms;
  int error = 0;
  ring_ = FlightRing::open(settings, error);
  if (!ring_) return error;
  r.begin_writer(make_writer());
  r.path = options.folder + " (ring)";
  r.dropped_before_file = r.dropped.load();
  return 0;
}

std::unique_ptr<McapWriter> RingDestination::make_writer() {
  McapWriter::Options writer_options = ring_writer_options(recording_.options);
  writer_options.chunk_output = [this](McapWriter::Chunk&& chunk) {
    return ring_->add(std::move(chunk), recording_.dropped.load(), *recording_.writer);
  };
  return std::make_unique<McapWriter>(-1, std::move(writer_options));
}

bool RingDestination::renew(std::uint64_t time_ms) {
  Recording::Impl& r = recording_;
  // Any run of the ring's chunks makes a file, so the ids of the chunks kept must all be of one
  // writer: the chunks go (and the open one with its writer), and no file is written for them.
  r.say(2, "Recorder: the ring for " + r.options.folder +
               " has given every channel id (65535 keys and types); it drops the chunks it holds "
               "and goes on with new ids");
  ring_->clear();
  r.begin_writer(make_writer());
  r.accepted = 0;
  r.write_blocks(true, time_ms);
  return !r.failed;
}

void RingDestination::log_start() const {
  const Options& options = recording_.options;
  std::string triggers = "save_ring(), ";
  if (ring_->signal_taken()) {
    triggers += signal_name(options.ring_signal) + " or a crash writes them";
  } else {
    triggers += "or a crash writes them";
    if (options.ring_signal != 0) {
      triggers += " (" + signal_name(options.ring_signal) + " is the host's)";
    }
  }
  Quenvar::ilog(4) << "Recorder: keeping the last " << options.ring_seconds.count()
                   << " s in memory for " << options.folder << " (at most "
                   << mebibytes(options.ring_bytes) << " of chunks, one closed every "
                   << options.ring_chunk_interval.count() << " ms); " << triggers;
}

void RingDestination::pass() {
  McapWriter& writer = *recording_.writer;
  const std::uint64_t opened = writer.open_start_time();
  const auto interval_ns =
      static_cast<std::uint64_t>(recording_.options.ring_chunk_interval.count()) * 1000000;
  if (writer.buffered_messages() > 0 &&
      recording_.log_time_ns(steady_ms()) >= opened + interval_ns) {
    writer.flush_chunk();
  }
  if (asked_ms_ != 0) {
    answer_trigger(asked_ms_);
    asked_ms_ = 0;
  }
  std::uint64_t asked_ms = 0;
  bool by_signal = false;
  if (ring_->trigger().begin(asked_ms, &by_signal)) {
    asked_ms_ = std::max<std::uint64_t>(asked_ms, 1);
    trigger_name_ = by_signal ? "signal" : "call";
  }
}

void RingDestination::close() {
  // A trigger that came before the stop is still answered; the last pass took the queue.
  std::uint64_t asked_ms = asked_ms_;
  bool by_signal = false;
  if (asked_ms != 0 || ring_->trigger().begin(asked_ms, &by_signal)) {
    if (asked_ms_ == 0) trigger_name_ = by_signal ? "signal" : "call";
    answer_trigger(asked_ms);
  }
  ring_.reset();
  recording_.writer.reset();
}

void RingDestination::answer_trigger(std::uint64_t asked_ms) {
  Recording::Impl& r = recording_;
  // What the file's writing has to say waits until its callers are answered: a host thread may
  // hold the standard error stream's lock while it waits for save_ring().
  r.deferring_logs = true;
  const std::string file = save_file(asked_ms);
  r.deferring_logs = false;
  ring_->trigger().done(file);
  trigger_name_.clear();
  std::vector<std::pair<int, std::string>> lines;
  lines.swap(r.deferred_logs);
  for (const auto& line : lines) Quenvar::ilog(line.first) << line.second;
}

int RingDestination::name_recording(const std::string& partial, std::string& file) {
  const Options& options = recording_.options;
  const std::int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  std::int64_t& last_unix_ms = recording_.last_unix_ms;
  last_unix_ms = std::max<std::int64_t>(last_unix_ms, unix_ms);
  for (int attempt = 0; attempt < 100000; ++attempt) {
    const unsigned sequence = next_recording_sequence();
    file = options.folder + "/" +
           recording_name(last_unix_ms, static_cast<long>(::getpid()), sequence);
    if (::link(partial.c_str(), file.c_str()) == 0) {
      ::unlink(partial.c_str());
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

std::string RingDestination::save_file(std::uint64_t asked_ms) {
  Recording::Impl& r = recording_;
  const Options& options = r.options;
  const std::unique_ptr<FlightRing>& ring = ring_;
  const std::unique_ptr<McapWriter>& writer = r.writer;
  // The file names the blocks registered now, and holds every publication taken so far; its
  // times never go back.
  r.write_blocks(true, std::max(steady_ms(), r.newest_timestamp_ms));
  writer->flush_chunk();
  std::uint64_t dropped_before = 0;
  const std::vector<const McapWriter::Chunk*> chunks = ring->window(asked_ms, dropped_before);
  // Opens with each key's latest value before the window, so that the file needs no other.
  const McapWriter::Chunk key_frame = writer->key_frame(ring->latest_before_window(asked_ms));
  std::uint64_t bytes = key_frame.bytes.size();
  for (const McapWriter::Chunk* chunk : chunks) bytes += chunk->bytes.size();
  // The seconds kept: fewer than asked for where the memory bound dropped chunks of the window.
  const std::uint64_t window_ms = static_cast<std::uint64_t>(options.ring_seconds.count()) * 1000;
  std::uint64_t kept_ms = window_ms;
  std::uint64_t start_ns = UINT64_MAX, end_ns = 0;
  for (const McapWriter::Chunk* chunk : chunks) {
    start_ns = std::min(start_ns, chunk->start_time);
    end_ns = std::max(end_ns, chunk->end_time);
  }
  if (!chunks.empty() && ring->cut_end_ms() != 0 &&
      ring->cut_end_ms() + window_ms >= ring->monotonic_ms(end_ns)) {
    kept_ms = std::min(window_ms, (end_ns - start_ns) / 1000000);
  }
  const std::string kept = seconds_text(kept_ms);
  // Room for the chunks and, generously, their summary.
  r.keep_budget(bytes + bytes / 8 + (64 << 10));
  // Written under a hidden name (locked, as the crash file, so that a restart leaves it alone
  // while this process lives) and named once complete: a crash meanwhile leaves no empty
  // recording.
  std::string partial, file;
  int file_fd = -1;
  for (unsigned n = 1; file_fd < 0 && n < 1000; ++n) {
    partial = options.folder + "/.debugdata-pid" + std::to_string(::getpid()) + "-save" +
              std::to_string(n) + ".partial";
    file_fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file_fd < 0 && errno != EEXIST) break;
  }
  int error = file_fd < 0 ? errno : 0;
  if (file_fd >= 0) {
    while (::flock(file_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    McapWriter out(file_fd, {"ros2", kLibrary, options.chunk_bytes});
    error = out.start();
    if (error == 0) {
      error = out.add_metadata("blocksupport", r.file_metadata(trigger_name_));
    }
    if (error == 0) {
      error = out.add_metadata("blocksupport.ring",
                               {{"seconds", std::to_string(options.ring_seconds.count())},
                                {"seconds_kept", kept},
                                {"asked_ms", std::to_string(asked_ms)}});
    }
    out.adopt_records(*writer);
    if (error == 0 && !key_frame.bytes.empty()) error = out.append_chunk(key_frame);
    for (const McapWriter::Chunk* chunk : chunks) {
      if (error == 0) error = out.append_chunk(*chunk);
    }
    if (error == 0) {
      error =
          out.add_metadata("blocksupport.dropped",
                           {{"publications", std::to_string(r.dropped.load() - dropped_before)}});
    }
    if (error == 0) error = out.finish();
    ::fdatasync(file_fd);
    if (error == 0) error = name_recording(partial, file);
    ::close(file_fd);
    if (error == 0) sync_folder(options.folder);
  }
  if (error != 0) {
    if (file_fd >= 0) ::unlink(partial.c_str());
    r.say(2,
          "Recorder: cannot write the ring into " + options.folder + ": " + std::strerror(error));
    return "";
  }
  if (kept_ms < window_ms) {
    r.say(4, "Recorder: wrote the last " + kept + " s into " + file + ", not the " +
                 std::to_string(options.ring_seconds.count()) +
                 " s asked for: the ring's bound of " + mebibytes(options.ring_bytes) +
                 " holds no more at this rate (" + std::to_string(chunks.size()) + " chunks, " +
                 mebibytes(bytes) + ")");
  } else {
    r.say(4, "Recorder: wrote the last " + kept + " s into " + file + " (" +
                 std::to_string(chunks.size()) + " chunks, " + mebibytes(bytes) +
                 "; the ring holds " + mebibytes(ring->bytes()) + ")");
  }
  return file;
}

std::string save_ring() {
  const std::shared_ptr<RingTrigger> trigger = attached_ring_trigger();
  if (!trigger) return "";
  return trigger->save_and_wait();
}

}  // namespace blocksupport::recorder
