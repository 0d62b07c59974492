// Test-only access to the debug-data store's live-view slot. The library itself never installs a
// websocket (its factory makes none), so tests install their own through this seam to reach the
// paths that run while a live view is present. It also reaches the store's other test hooks: the
// publisher's latch before the lock and the snapshot save's system calls. Nothing here is exported
// by the library.
#ifndef BLOCKSUPPORT_TESTS_DEBUG_DATA_SEAM_H
#define BLOCKSUPPORT_TESTS_DEBUG_DATA_SEAM_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "debug_data.h"
#include "debug_data_impl.h"
#include "quenvar.h"

struct DebugDataTestAccess {
  // Installs `websocket` (none when null) as `start_websocket` installs what one factory made:
  // if it pulls, it collects changes instead of being pushed to. The replaced live view is
  // destroyed as `stop_websocket` destroys it.
  static void install_websocket(DebugDataInternal& store,
                                std::shared_ptr<DebugDataWebsocket> websocket) {
    std::vector<std::shared_ptr<DebugDataWebsocket>> websockets;
    websockets.push_back(std::move(websocket));
    store.impl->install(debug_data_internal::installation_of(std::move(websockets)));
  }
  // Returns what the store has installed, or null.
  static std::shared_ptr<const debug_data_internal::Installation> installation(
      DebugDataInternal& store) {
    blocksupport_internal::MutexLock lock(store.impl->mutex);
    return store.impl->installed;
  }
  static bool has_websocket(DebugDataInternal& store) {
    blocksupport_internal::MutexLock lock(store.impl->mutex);
    return store.impl->installed != nullptr;
  }
  // Returns the value the store holds for `key`, which must be present.
  static const DebugValue& value_of(DebugDataInternal& store, const std::string& key) {
    blocksupport_internal::MutexLock lock(store.impl->mutex);
    return store.impl->entries.by_key.at(key).value();
  }
  // Runs `hook` in every publisher right before it first waits for the store's lock. Set it while
  // no publisher runs.
  static void before_publisher_locks(DebugDataInternal& store, std::function<void()> hook) {
    store.impl->before_publisher_locks = std::move(hook);
  }
  // The system calls of the store's snapshot saves, for a test to wrap. Change them while no
  // save runs.
  static debug_data_internal::SnapshotCalls& snapshot_calls(DebugDataInternal& store) {
    return store.impl->snapshot_calls;
  }
  // Runs `hook` in every `to_json` right after it took its keys, without the lock. Set it while no
  // export runs.
  static void after_export_takes_keys(DebugDataInternal& store, std::function<void()> hook) {
    store.impl->after_export_takes_keys = std::move(hook);
  }
  // Returns how many key changes (keys added or erased) the store holds for its exports that no
  // key order has taken in yet: what key churn costs in memory beyond the keys present.
  static std::size_t unmerged_key_changes(DebugDataInternal& store) {
    blocksupport_internal::MutexLock lock(store.impl->mutex);
    std::size_t count = store.impl->entries.pending.size();
    for (const auto& sealed : store.impl->entries.sealed) count += sealed->size();
    return count;
  }
  // Returns how many keys the store's current key order lists.
  static std::size_t ordered_keys(DebugDataInternal& store) {
    blocksupport_internal::MutexLock lock(store.impl->mutex);
    return store.impl->entries.order->keys.size();
  }
  // The store's one lock, for a benchmark to see whether a publisher is about to wait for it.
  static blocksupport_internal::Mutex& lock_of(DebugDataInternal& store) {
    return store.impl->mutex;
  }
};

// A websocket that records what the store tells it. Thread-safe.
class RecordingWebsocket : public DebugDataWebsocket {
 public:
  struct Publication {
    std::string key;
    DebugValue value;
    std::uint64_t timestamp;
  };

  // `destroyed` is raised by the destructor, so a test can see when the store drops it.
  explicit RecordingWebsocket(
      std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false))
      : destroyed_(std::move(destroyed)) {}
  ~RecordingWebsocket() override { *destroyed_ = true; }

  void publish(const std::string& key, const DebugValue& value, std::uint64_t timestamp) override {
    std::lock_guard<std::mutex> lock(mutex_);
    publications_.push_back({key, value, timestamp});
  }

  RegisteredBlock register_block(Quenvar::Block& block, const Quenvar::BlockConfiguration&,
                                 const Quenvar::BlockConfiguration&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    registered_.push_back(block.get_name());
    return RegisteredBlock(block);
  }

  void unregister_block(std::string name) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    unregistered_.push_back(std::move(name));
  }

  std::vector<Publication> publications() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return publications_;
  }
  std::vector<std::string> registered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registered_;
  }
  std::vector<std::string> unregistered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unregistered_;
  }

 private:
  std::shared_ptr<std::atomic<bool>> destroyed_;
  mutable std::mutex mutex_;
  std::vector<Publication> publications_;
  std::vector<std::string> registered_;
  std::vector<std::string> unregistered_;
};

// A websocket that pulls: the store must never call its `publish` (which records, so a test can
// see that it was not called); it collects changes itself.
class PullingWebsocket : public RecordingWebsocket {
 public:
  using RecordingWebsocket::RecordingWebsocket;
  bool pulls() const override { return true; }
  bool collect(DebugDataInternal& store, std::size_t limit, DebugDataChanges& out) const {
    return store.collect_changes(*this, limit, out);
  }
};

// A websocket that is pushed to and does nothing with what it is told: what installing any
// component costs a publisher, for the suites and the benchmarks.
class NoOpWebsocket : public DebugDataWebsocket {
 public:
  void publish(const std::string&, const DebugValue&, std::uint64_t) override {}
  RegisteredBlock register_block(Quenvar::Block& block, const Quenvar::BlockConfiguration&,
                                 const Quenvar::BlockConfiguration&) override {
    return RegisteredBlock(block);
  }
  void unregister_block(std::string) noexcept override {}
};

#endif  // BLOCKSUPPORT_TESTS_DEBUG_DATA_SEAM_H
