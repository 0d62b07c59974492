// The latest sample of each key, shared by the publishers and the live view's service thread.
#include "latest_values.h"

#include <algorithm>

namespace LiveView {

LatestValues::LatestValues(std::uint32_t first_channel) : next_channel_(first_channel) {}

LatestValues::Shard& LatestValues::shard_of(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

// Called with the shard's lock held. Returns the replaced sample, for the caller to free after
// the lock is released.
std::shared_ptr<const Sample> LatestValues::keep(Shard& shard, const std::string& key,
                                                 std::shared_ptr<const Sample> sample) {
  auto [it, added] = shard.slots.try_emplace(key);
  Slot& slot = it->second;
  if (added || slot.alternative != sample->value.index()) {
    slot.channel = next_channel_.fetch_add(1, std::memory_order_relaxed);
    slot.alternative = sample->value.index();
  }
  slot.sample.swap(sample);
  if (!slot.changed) {
    slot.changed = true;
    shard.changed.push_back(it);
  }
  return sample;
}

void LatestValues::publish(const std::string& key, const DebugValue& value,
                           std::uint64_t timestamp_ms) {
  auto sample = std::make_shared<const Sample>(Sample{value, timestamp_ms});
  Shard& shard = shard_of(key);
  std::shared_ptr<const Sample> replaced;
  std::lock_guard<std::mutex> lock(shard.mutex);
  replaced = keep(shard, key, std::move(sample));
}

std::vector<std::uint32_t> LatestValues::take_collected(DebugDataChanges& collected) {
  std::vector<std::uint32_t> withdrawn;
  for (const std::string& key : collected.erased) {
    Shard& shard = shard_of(key);
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto found = shard.slots.find(key);
    if (found == shard.slots.end()) continue;
    if (found->second.changed) {
      // Rare: a change pushed by a publisher and not taken yet.
      shard.changed.erase(std::find(shard.changed.begin(), shard.changed.end(), found));
    }
    withdrawn.push_back(found->second.channel);
    shard.slots.erase(found);
  }
  for (DebugDataChange& change : collected.changed) {
    // A copy of the value the store shares, made outside the store's lock.
    auto sample = std::make_shared<const Sample>(Sample{*change.value, change.timestamp});
    Shard& shard = shard_of(change.key);
    std::shared_ptr<const Sample> replaced;
    std::lock_guard<std::mutex> lock(shard.mutex);
    replaced = keep(shard, change.key, std::move(sample));
  }
  return withdrawn;
}

std::vector<Change> LatestValues::take_changes() {
  std::vector<Change> changes;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto it : shard.changed) {
      it->second.changed = false;
      changes.push_back({it->first, it->second.channel, it->second.sample});
    }
    shard.changed.clear();
  }
  return changes;
}

}  // namespace LiveView
