// The rotating files of a recording: its writer writes each complete chunk into the file of the
// folder that is open, which is closed with its summary and the next begun before it would grow
// past its size; the data is synced at most every `sync_interval`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "folder.h"
#include "forked_child_release.h"
#include "quenvar.h"
#include "recording_impl.h"

#ifndef BLOCKSUPPORT_RECORDER_VERSION
#define BLOCKSUPPORT_RECORDER_VERSION "unknown"
#endif

namespace blocksupport::recorder {

namespace {

// What `finish()` adds beyond the writer's own estimate: the dropped-publications metadata.
constexpr std::uint64_t kFinishMargin = 256;

}  // namespace

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) close_file();
}

int RotatingFile::open() { return open_file(); }

void RotatingFile::log_start() const {
  Quenvar::ilog(4) << "Recorder: recording into " << recording_.options.folder;
}

bool RotatingFile::full(std::uint64_t grows) const {
  const McapWriter& writer = *recording_.writer;
  return writer.file_bytes() + writer.pending_bytes() + grows + kFinishMargin >
         recording_.options.file_bytes;
}

bool RotatingFile::renew(std::uint64_t time_ms) {
  int error = close_file();
  if (error == 0) error = open_file();
  if (error != 0) {
    recording_.failed = true;
    Quenvar::ilog(2) << "Recorder: stopped recording into " << recording_.options.folder << ": "
                     << std::strerror(error);
    return false;
  }
  recording_.write_blocks(true, time_ms);
  return !recording_.failed;
}

void RotatingFile::pass() {
  sync_if_due();
  check_folder();
}

void RotatingFile::abandon(int error) {
  if (error == ENOSPC || error == EDQUOT) {
    // Where they still fit, the file is closed with its count of dropped publications and its
    // summary; else it ends with its last complete record.
    recording_.writer->add_metadata(
        "blocksupport.dropped",
        {{"publications", std::to_string(recording_.lost() - recording_.dropped_before_file)}});
    recording_.writer->finish();
  }
  ::fdatasync(fd_);
  blocksupport::encoding::keep_in_forked_child(fd_);
  ::close(fd_);
  fd_ = -1;
  recording_.writer.reset();
}

void RotatingFile::close() { close_file(); }

int RotatingFile::create_next(std::string& file) {
  const std::int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  // A clock set back must not make a newer file sort before an older one.
  recording_.last_unix_ms = std::max<std::int64_t>(recording_.last_unix_ms, unix_ms);
  unsigned sequence = next_recording_sequence();
  const int created = create_recording(recording_.options.folder, recording_.last_unix_ms,
                                       static_cast<long>(::getpid()), sequence, file);
  note_recording_sequence(sequence);
  return created;
}

int RotatingFile::open_file() {
  Recording::Impl& r = recording_;
  r.keep_budget(r.options.file_bytes);
  fd_ = create_next(r.path);
  if (fd_ < 0) {
    const int error = -fd_;
    fd_ = -1;
    return error;
  }
  sync_folder(r.options.folder);
  // A file holds several chunks: it is closed while its open chunk could still make it grow past
  // its size (the chunk counted uncompressed), so a chunk bound near the file size would leave
  // files of one small compressed chunk.
  const std::size_t chunk_bytes = static_cast<std::size_t>(std::max<std::uint64_t>(
      std::min<std::uint64_t>(r.options.chunk_bytes, r.options.file_bytes / 4), 1));
  r.begin_writer(std::make_unique<McapWriter>(
      fd_, McapWriter::Options{
               "ros2", std::string("blocksupport-recorder ") + BLOCKSUPPORT_RECORDER_VERSION,
               chunk_bytes}));
  r.dropped_before_file = r.lost();
  r.drops_logged = false;
  r.accepted = 0;
  last_sync_ = std::chrono::steady_clock::now();
  synced_bytes_ = 0;
  r.log_offset_ns = wall_clock_offset_ns();
  int error = r.writer->start();
  if (error == 0) error = r.writer->add_metadata("blocksupport", r.file_metadata(""));
  if (error != 0) {
    // Nothing worth keeping: a file without its header cannot be read.
    r.writer.reset();
    ::unlink(r.path.c_str());
    blocksupport::encoding::keep_in_forked_child(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  return error;
}

int RotatingFile::close_file() {
  if (fd_ < 0) return 0;
  Recording::Impl& r = recording_;
  int error = 0;
  if (!r.failed) {
    const std::uint64_t lost_here = r.lost() - r.dropped_before_file;
    error = r.writer->add_metadata("blocksupport.dropped",
                                   {{"publications", std::to_string(lost_here)}});
    // The summary still goes in after a failed metadata record: room for it is reserved.
    const int finished = r.writer->finish();
    if (error == 0) error = finished;
  }
  ::fdatasync(fd_);
  blocksupport::encoding::keep_in_forked_child(fd_);
  ::close(fd_);
  fd_ = -1;
  r.writer.reset();
  return error;
}

void RotatingFile::sync_if_due() {
  Recording::Impl& r = recording_;
  if (r.failed) return;
  const auto at = std::chrono::steady_clock::now();
  if (at - last_sync_ < r.options.sync_interval) return;
  if (r.writer->buffered_messages() == 0 && r.writer->file_bytes() == synced_bytes_) return;
  if (const int error = r.writer->flush_chunk()) {
    r.fail(error);
    return;
  }
  ::fdatasync(fd_);
  last_sync_ = at;
  synced_bytes_ = r.writer->file_bytes();
}

void RotatingFile::check_folder() {
  Recording::Impl& r = recording_;
  if (r.failed || fd_ < 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_folder_check_ < std::chrono::seconds(1)) return;
  last_folder_check_ = now;
  struct stat status;
  if (::fstat(fd_, &status) != 0 || status.st_nlink > 0) return;
  // The file is gone (its folder removed, most likely): what it held is lost, and writing on
  // would lose the rest without a word.
  r.dropped += r.accepted;
  blocksupport::encoding::keep_in_forked_child(fd_);
  ::close(fd_);
  fd_ = -1;
  r.writer.reset();
  const std::string gone = r.path;
  int error = 0;
  if (::mkdir(r.options.folder.c_str(), 0755) != 0 && errno != EEXIST) error = errno;
  if (error == 0) error = open_file();
  if (error != 0) {
    r.failed = true;
    r.say(2, "Recorder: the recording " + gone + " was removed with its folder; cannot make " +
                 r.options.folder + " again (" + std::strerror(error) + "): stopped recording");
    return;
  }
  r.say(2, "Recorder: the recording " + gone +
               " was removed with its folder; recording goes on in " + r.path +
               ", in the folder made again");
  r.write_blocks(true, steady_ms());
}

}  // namespace blocksupport::recorder
