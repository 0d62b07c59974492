/*
 * Holds finished chunks in memory and mirrors each one into a slot for the crash handler. open()
 * makes the hidden file, fills the crash target and arms the handler before it attaches the
 * trigger; the destructor detaches the trigger first. add() takes chunks in and evicts from the
 * old end, while window() only picks from what is held. A sequence number modulo the slot count
 * finds both a chunk and its slot.
 */
#include "ring_buffer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace blocksupport::recorder {

namespace {

// How much older than the window a chunk may be and still be kept.
constexpr std::uint64_t kLateTriggerMs = 1000;

}  // namespace

// At least two slots, so that add() can publish a new chunk while the one before it is still held.
FlightRing::FlightRing(const Settings& settings)
    : settings_(settings),
      file_end_(McapWriter::file_end_without_summary()),
      slots_(new CrashSlot[std::max<std::size_t>(settings.slot_count, 2)]),
      held_(std::max<std::size_t>(settings.slot_count, 2)),
      trigger_(std::make_shared<RingTrigger>()) {}

std::unique_ptr<FlightRing> FlightRing::open(const Settings& settings, int& error) {
  std::unique_ptr<FlightRing> ring(new FlightRing(settings));
  // A hidden name that the folder's budget leaves alone; a crash gives it a recording's name.
  int fd = -1;
  for (unsigned n = 1; fd < 0 && n < 1000; ++n) {
    ring->partial_path_ = settings.folder + "/.debugdata-pid" + std::to_string(settings.pid) +
                          "-ring" + std::to_string(n) + ".partial";
    fd = ::open(ring->partial_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = errno;
      ::close(fd);
      ::unlink(ring->partial_path_.c_str());
      return nullptr;
    }
  }
  // The target points into the ring's own strings and arrays, so these must keep their addresses
  // while the handler is armed.
  CrashTarget& target = ring->target_;
  target.slots = ring->slots_.get();
  target.slot_count = ring->held_.size();
  target.window_ms = settings.window_ms;
  target.start = ring->settings_.file_start.data();
  target.start_size = ring->settings_.file_start.size();
  target.end = ring->file_end_.data();
  target.end_size = ring->file_end_.size();
  target.fd = fd;
  target.partial_path = ring->partial_path_.c_str();
  target.folder = ring->settings_.folder.c_str();
  target.pid = settings.pid;
  if (!arm_crash_writer(&target)) {
    error = errno != 0 ? errno : EINVAL;
    ::close(fd);
    ::unlink(ring->partial_path_.c_str());
    // Already closed: -1 keeps the destructor, which runs on this return, from closing it again.
    ring->target_.fd = -1;
    return nullptr;
  }
  ring->signal_taken_ = attach_ring_trigger(ring->trigger_, settings.signal);
  return ring;
}

// Waiting callers are released first, and the handler is disarmed before its descriptor closes and
// the chunks are freed.
FlightRing::~FlightRing() {
  detach_ring_trigger(trigger_.get());
  trigger_->close();
  disarm_crash_writer(&target_);
  if (target_.fd >= 0) {
    ::close(target_.fd);
    ::unlink(partial_path_.c_str());
  }
}

void FlightRing::drop_oldest() {
  const std::size_t at = oldest_ % held_.size();
  retire_slot(slots_[at]);
  bytes_ -= held_[at]->chunk.bytes.capacity();
  held_[at].reset();
  ++oldest_;
}

int FlightRing::add(McapWriter::Chunk&& chunk, std::uint64_t dropped) {
  // With 4 slots holding chunks 1 to 4, chunk 5 maps to slot 1 (5 % 4), so chunk 1 must go first
  // (5 - 1 >= 4).
  const std::uint64_t sequence = newest_ + 1;
  while (oldest_ <= newest_ && sequence - oldest_ >= held_.size()) drop_oldest();
  auto held = std::make_unique<Held>();
  held->chunk = std::move(chunk);
  held->chunk.bytes.shrink_to_fit();
  held->dropped_before = last_dropped_;
  last_dropped_ = dropped;
  const std::uint64_t end_ms = held->chunk.end_time / 1000000;
  // Capacity, not size: shrink_to_fit() is only a request, and drop_oldest() subtracts the same
  // figure.
  bytes_ += held->chunk.bytes.capacity();
  const std::size_t at = sequence % held_.size();
  held_[at] = std::move(held);
  newest_ = sequence;
  publish_slot(target_, sequence, held_[at]->chunk.bytes.data(), held_[at]->chunk.bytes.size(),
               end_ms);
  published_end_ms_.store(end_ms);
  // The newest chunk always stays. Chunks stay a little longer than the window, which a trigger
  // counts back from the time it came, a little before the newest chunk closed.
  while (oldest_ < newest_) {
    const Held& oldest = *held_[oldest_ % held_.size()];
    // With a 30000 ms window and a newest end of 100000, a chunk that ended at 69000 stays and one
    // at 68999 goes. Over max_bytes the oldest goes whatever its age.
    if (bytes_ <= settings_.max_bytes &&
        oldest.chunk.end_time / 1000000 + settings_.window_ms + kLateTriggerMs >= end_ms) {
      break;
    }
    drop_oldest();
  }
  return 0;
}

void FlightRing::clear() {
  while (oldest_ <= newest_) drop_oldest();
}

// The pointers returned hold only until a later add() or clear() drops their chunks.
std::vector<const McapWriter::Chunk*> FlightRing::window(std::uint64_t now_ms,
                                                         std::uint64_t& dropped_before) const {
  std::vector<const McapWriter::Chunk*> chunks;
  dropped_before = last_dropped_;
  for (std::uint64_t sequence = oldest_; sequence <= newest_; ++sequence) {
    const Held& held = *held_[sequence % held_.size()];
    // There is no upper bound: a chunk that ended after `now_ms` is taken too.
    if (held.chunk.end_time / 1000000 + settings_.window_ms < now_ms) continue;
    if (chunks.empty()) dropped_before = held.dropped_before;
    chunks.push_back(&held.chunk);
  }
  return chunks;
}

}  // namespace blocksupport::recorder
