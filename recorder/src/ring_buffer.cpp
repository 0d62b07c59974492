#include "ring_buffer.h"

#include "forked_child_release.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace blocksupport::recorder {

namespace {

// How much older than the window a chunk may be and still be kept.
constexpr std::uint64_t kLateTriggerMs = 1000;
// The most slots a ring makes: 2^22 chunks of at least 16 bytes each.
constexpr std::size_t kMostSlots = std::size_t{1} << 22;
// What a chunk held takes beside its bytes: its record and its slot.
constexpr std::size_t kChunkOverhead = 256;

}  // namespace

FlightRing::FlightRing(const Settings& settings)
    : settings_(settings),
      file_end_(McapWriter::file_end_without_summary()),
      slots_(new CrashSlot[std::max<std::size_t>(settings.slot_count, 2)]),
      table_(new CrashSlotTable{slots_.get(), std::max<std::size_t>(settings.slot_count, 2)}),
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
  CrashTarget& target = ring->target_;
  target.table.store(ring->table_.get());
  target.start = ring->settings_.file_start.data();
  target.start_size = ring->settings_.file_start.size();
  target.end = ring->file_end_.data();
  target.end_size = ring->file_end_.size();
  target.fd = fd;
  // Locked: a forked child must not keep the lock (see release_in_forked_child).
  blocksupport::encoding::release_in_forked_child(fd);
  target.partial_path = ring->partial_path_.c_str();
  target.folder = ring->settings_.folder.c_str();
  target.pid = settings.pid;
  if (!arm_crash_writer(&target)) {
    error = errno != 0 ? errno : EINVAL;
    blocksupport::encoding::keep_in_forked_child(fd);
    ::close(fd);
    ::unlink(ring->partial_path_.c_str());
    ring->target_.fd = -1;
    return nullptr;
  }
  ring->signal_taken_ = attach_ring_trigger(ring->trigger_, settings.signal);
  return ring;
}

FlightRing::~FlightRing() {
  detach_ring_trigger(trigger_.get());
  trigger_->close();
  disarm_crash_writer(&target_);
  if (target_.fd >= 0) {
    blocksupport::encoding::keep_in_forked_child(target_.fd);
    ::close(target_.fd);
    ::unlink(partial_path_.c_str());
  }
}

void FlightRing::drop_oldest() {
  const std::size_t at = oldest_ % held_.size();
  // Its values go into the key frame; where the chunk cannot be read back (memory) they are
  // lost. It stays published until the crash handler's key frame holds them.
  McapWriter::take_latest(held_[at]->chunk, dropped_latest_);
  const std::size_t size = held_[at]->chunk.bytes.capacity() + kChunkOverhead;
  bytes_ -= size;
  retiring_bytes_ += size;
  ++oldest_;
}

void FlightRing::renew_key_frame(const McapWriter& writer) {
  dropped_latest_bytes_ = 0;
  for (const auto& latest : dropped_latest_) dropped_latest_bytes_ += latest.second.capacity();
  McapWriter::Chunk key_frame = writer.key_frame(dropped_latest_);
  auto slot = std::make_unique<CrashSlot>();
  slot->data = key_frame.bytes.data();
  slot->size = key_frame.bytes.size();
  slot->sequence.store(1);
  replace_key_frame(target_, slot.get());
  key_frame_slot_ = std::move(slot);
  key_frame_ = std::move(key_frame);
  key_frame_end_ms_ = newest_ >= oldest_ ? published_end_ms_.load() : 0;
  // The chunks dropped before it are in it now.
  for (; first_published_ < oldest_; ++first_published_) {
    const std::size_t at = first_published_ % held_.size();
    retire_slot(slots_[at]);
    held_[at].reset();
  }
  retiring_bytes_ = 0;
}

void FlightRing::grow() {
  const std::size_t count = held_.size() * 2;
  std::unique_ptr<CrashSlot[]> slots(new CrashSlot[count]);
  auto table = std::make_unique<CrashSlotTable>(CrashSlotTable{slots.get(), count});
  std::vector<std::unique_ptr<Held>> held(count);
  for (std::uint64_t sequence = first_published_; sequence <= newest_; ++sequence) {
    std::unique_ptr<Held>& chunk = held[sequence % count];
    chunk = std::move(held_[sequence % held_.size()]);
    CrashSlot& slot = slots[sequence % count];
    slot.data = chunk->chunk.bytes.data();
    slot.size = chunk->chunk.bytes.size();
    slot.end_ms = monotonic_ms(chunk->chunk.end_time);
    slot.sequence.store(sequence);
  }
  replace_slot_table(target_, table.get());
  slots_ = std::move(slots);
  table_ = std::move(table);
  held_ = std::move(held);
}

int FlightRing::add(McapWriter::Chunk&& chunk, std::uint64_t dropped, const McapWriter& writer) {
  const std::uint64_t sequence = newest_ + 1;
  // The ring holds as many chunks as its bytes allow, however small they are.
  if (first_published_ <= newest_ && sequence - first_published_ >= held_.size()) {
    if (bytes_ < settings_.max_bytes && held_.size() < kMostSlots) {
      grow();
    } else {
      if (sequence - oldest_ >= held_.size()) drop_oldest();
      renew_key_frame(writer);
    }
  }
  auto held = std::make_unique<Held>();
  held->chunk = std::move(chunk);
  held->chunk.bytes.shrink_to_fit();
  held->dropped_before = last_dropped_;
  last_dropped_ = dropped;
  const std::uint64_t end_ms = monotonic_ms(held->chunk.end_time);
  bytes_ += held->chunk.bytes.capacity() + kChunkOverhead;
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
    const std::uint64_t oldest_end_ms = monotonic_ms(oldest.chunk.end_time);
    if (bytes_ + key_frame_.bytes.capacity() <= settings_.max_bytes &&
        oldest_end_ms + settings_.window_ms + kLateTriggerMs >= end_ms) {
      break;
    }
    if (oldest_end_ms + settings_.window_ms >= end_ms) cut_end_ms_ = oldest_end_ms;
    drop_oldest();
  }
  // The crash handler's key frame follows the dropped chunks at most every key frame interval
  // (each is a chunk of every key's value), and sooner where they take an eighth of the bound.
  if (first_published_ < oldest_ &&
      (end_ms >= key_frame_end_ms_ + settings_.key_frame_interval_ms ||
       retiring_bytes_ > settings_.max_bytes / 8)) {
    renew_key_frame(writer);
  }
  return 0;
}

void FlightRing::clear() {
  replace_key_frame(target_, nullptr);
  for (; first_published_ <= newest_; ++first_published_) {
    const std::size_t at = first_published_ % held_.size();
    retire_slot(slots_[at]);
    held_[at].reset();
  }
  oldest_ = first_published_;
  bytes_ = 0;
  retiring_bytes_ = 0;
  key_frame_slot_.reset();
  key_frame_ = McapWriter::Chunk{};
  dropped_latest_.clear();
  dropped_latest_bytes_ = 0;
}

McapWriter::LatestMessages FlightRing::latest_before_window(std::uint64_t now_ms) const {
  McapWriter::LatestMessages latest = dropped_latest_;
  for (std::uint64_t sequence = oldest_; sequence <= newest_; ++sequence) {
    const Held& held = *held_[sequence % held_.size()];
    if (monotonic_ms(held.chunk.end_time) + settings_.window_ms >= now_ms) break;
    McapWriter::take_latest(held.chunk, latest);
  }
  return latest;
}

std::vector<const McapWriter::Chunk*> FlightRing::window(std::uint64_t now_ms,
                                                         std::uint64_t& dropped_before) const {
  std::vector<const McapWriter::Chunk*> chunks;
  dropped_before = last_dropped_;
  for (std::uint64_t sequence = oldest_; sequence <= newest_; ++sequence) {
    const Held& held = *held_[sequence % held_.size()];
    if (monotonic_ms(held.chunk.end_time) + settings_.window_ms < now_ms) continue;
    if (chunks.empty()) dropped_before = held.dropped_before;
    chunks.push_back(&held.chunk);
  }
  return chunks;
}

}  // namespace blocksupport::recorder
