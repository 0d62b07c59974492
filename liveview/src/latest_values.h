// The latest sample of each key with its channel, fed by what the service thread collects from
// the store (the live view pulls: publishers never call it) and, for a live view that the store
// pushes to instead, by publishers; kept in shards of their own locks so that publishers of
// different keys rarely meet, each lock held for a map lookup and a pointer swap. The service
// thread takes the changed keys from here on its tick; nothing a client does reaches this buffer,
// so a slow client never slows a publisher.
#ifndef BLOCKSUPPORT_LIVEVIEW_LATEST_VALUES_H
#define BLOCKSUPPORT_LIVEVIEW_LATEST_VALUES_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "debug_data.h"

namespace LiveView {

struct Sample {
  DebugValue value;
  std::uint64_t timestamp_ms;
};

// A key's latest publication, as the service thread takes it.
struct Change {
  std::string key;
  // The key's channel: a key that changes alternative gets a new one, since its schema changes.
  std::uint32_t channel;
  std::shared_ptr<const Sample> sample;
};

class LatestValues {
 public:
  // Channel ids are handed out from `first_channel` on.
  explicit LatestValues(std::uint32_t first_channel);

  // Keeps `value` as the latest of `key`. Any thread.
  void publish(const std::string& key, const DebugValue& value, std::uint64_t timestamp_ms);

  // Takes what was collected from the store: forgets the erased keys and returns their channels,
  // then keeps the changed keys' values (copied from `collected`) as if published. Time in the
  // number of keys collected.
  std::vector<std::uint32_t> take_collected(DebugDataChanges& collected);

  // Returns the keys published since the last call, each once with its latest sample.
  std::vector<Change> take_changes();

 private:
  struct Slot {
    std::uint32_t channel = 0;
    std::size_t alternative = 0;
    std::shared_ptr<const Sample> sample;
    bool changed = false;
  };
  struct Shard;
  Shard& shard_of(const std::string& key);
  std::shared_ptr<const Sample> keep(Shard& shard, const std::string& key,
                                     std::shared_ptr<const Sample> sample);

  struct alignas(64) Shard {
    std::mutex mutex;
    std::map<std::string, Slot> slots;
    std::vector<std::map<std::string, Slot>::iterator> changed;
  };
  static constexpr std::size_t kShards = 16;

  std::array<Shard, kShards> shards_;
  std::atomic<std::uint32_t> next_channel_;
};

}  // namespace LiveView

#endif  // BLOCKSUPPORT_LIVEVIEW_LATEST_VALUES_H
