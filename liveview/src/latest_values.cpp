// The latest sample of each key, shared by the publishers and the live view's service thread.
#include "latest_values.h"

#include <algorithm>

namespace LiveView {

LatestValues::LatestValues(std::uint32_t first_channel) : next_channel_(first_channel) {}

void LatestValues::publish(const std::string& key, const DebugValue& value,
                           std::uint64_t timestamp_ms) {
  auto sample = std::make_shared<const Sample>(Sample{value, timestamp_ms});
  std::shared_ptr<const Sample> replaced;  // freed after the lock is released
  Shard& shard = shards_[std::hash<std::string>{}(key) % kShards];
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto [it, added] = shard.slots.try_emplace(key);
  Slot& slot = it->second;
  if (added || slot.alternative != value.index()) {
    slot.channel = next_channel_.fetch_add(1, std::memory_order_relaxed);
    slot.alternative = value.index();
  }
  replaced = std::move(slot.sample);
  slot.sample = std::move(sample);
  slot.seq = ++shard.seq;
  if (!slot.changed) {
    slot.changed = true;
    shard.changed.push_back(it);
  }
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

std::vector<std::uint32_t> LatestValues::withdraw_absent(
    const std::function<std::vector<std::string>()>& current_keys) {
  std::array<std::uint64_t, kShards> seq_before{};
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard<std::mutex> lock(shards_[i].mutex);
    seq_before[i] = shards_[i].seq;
  }
  const std::vector<std::string> keys = current_keys();
  std::vector<std::uint32_t> withdrawn;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard<std::mutex> lock(shards_[i].mutex);
    auto& slots = shards_[i].slots;
    for (auto it = slots.begin(); it != slots.end();) {
      // A key with a change not yet taken stays: its iterator is in the change list.
      if (!it->second.changed && it->second.seq <= seq_before[i] &&
          !std::binary_search(keys.begin(), keys.end(), it->first)) {
        withdrawn.push_back(it->second.channel);
        it = slots.erase(it);
      } else {
        ++it;
      }
    }
  }
  return withdrawn;
}

}  // namespace LiveView
