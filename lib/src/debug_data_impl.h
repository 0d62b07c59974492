// Private record of the debug-data store. Not installed: only the library's sources and its own
// tests include it.
#ifndef BLOCKSUPPORT_DEBUG_DATA_IMPL_H
#define BLOCKSUPPORT_DEBUG_DATA_IMPL_H

#include <fcntl.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "debug_data.h"

namespace debug_data_detail {

struct Entry;
// A node of the entries' map, as the list of changed entries links them.
using EntryNode = std::pair<const std::string, Entry>;

// One key's name and timestamp, shared by its entry and the key orders that list it. `set` writes
// the timestamp under the store's lock; an export reads it after the unlock through the key order
// it took, so the exports copy no timestamp under the lock, and a key erased meanwhile keeps its
// last timestamp for the exports that still list it. Aligned to a cache line of its own, so that
// the publishers of different keys never write into one line: the timestamp is the one thing of a
// key that moves from core to core with it only when an export reads it.
struct alignas(64) KeyStamp {
  explicit KeyStamp(std::string name) : key(std::move(name)) {}
  std::atomic<std::uint64_t> timestamp{0};
  const std::string key;
};

// One key's entry: its value, its stamp, and its place in the list of entries changed since the
// collector last collected (see ChangeLog). The value is held by the entry alone, or, when it was
// published while a websocket that is pushed to was installed, shared with that websocket (and
// then never changed).
struct Entry {
  DebugValue owned;                          // the value, unless `shared` is set
  std::shared_ptr<const DebugValue> shared;  // the value, when shared
  std::shared_ptr<KeyStamp> stamp;           // never null in the map
  bool changed = false;
  EntryNode* prev_changed = nullptr;
  EntryNode* next_changed = nullptr;

  const DebugValue& value() const { return shared ? *shared : owned; }
};

// What a websocket that pulls (the collector) has not collected yet: the entries changed since its
// last collection, linked through the entries themselves in the order of their first change, so
// that marking one costs a flag test and two pointer writes under the lock `set` holds anyway, and
// a collection walks only what changed; and the keys erased meanwhile. Empty, with no collector,
// while no websocket pulls.
struct ChangeLog {
  const DebugDataWebsocket* collector = nullptr;
  EntryNode* first = nullptr;
  EntryNode* last = nullptr;
  std::size_t count = 0;
  std::vector<std::string> erased;
};

// The keys in ascending order, as stamps. Shared by the exports and never changed once made.
struct KeyOrder {
  std::vector<std::shared_ptr<const KeyStamp>> keys;
};

// A key that came (`erased` false) or went. The stamp tells the key: an added key gets a stamp of
// its own, so a key erased and added again is two stamps.
struct KeyChange {
  std::shared_ptr<const KeyStamp> stamp;
  bool erased = false;
};

// Keys that came or went, in the order of the changes. A deque, so that adding to it under the
// lock never moves what it holds.
using KeyChanges = std::deque<KeyChange>;

// The published values, and the key order kept for the exports: `order` with the changes of
// `sealed` and then of `pending` applied is the set of keys in `by_key`. An export seals
// `pending` (a swap) and takes shared references to `order` and the sealed changes under the lock;
// it sorts the changes into the order after the unlock and puts the result in place of `order`
// and the changes it applied, so the lock is never held for a sort or a copy of the keys.
struct Entries {
  std::map<std::string, Entry> by_key;
  std::shared_ptr<const KeyOrder> order = std::make_shared<const KeyOrder>();
  std::vector<std::shared_ptr<const KeyChanges>> sealed;  // oldest first
  KeyChanges pending;
  ChangeLog changes;
};

// Marks `node` changed for the collector, if there is one: appends it to the change list unless it
// is there already. Never allocates or throws.
inline void mark_changed_locked(Entries& entries, EntryNode& node) noexcept {
  ChangeLog& log = entries.changes;
  if (log.collector == nullptr || node.second.changed) return;
  node.second.changed = true;
  node.second.prev_changed = log.last;
  node.second.next_changed = nullptr;
  (log.last ? log.last->second.next_changed : log.first) = &node;
  log.last = &node;
  ++log.count;
}

// Takes `node` out of the change list, if it is there.
inline void unmark_changed_locked(Entries& entries, EntryNode& node) noexcept {
  ChangeLog& log = entries.changes;
  Entry& entry = node.second;
  if (!entry.changed) return;
  (entry.prev_changed ? entry.prev_changed->second.next_changed : log.first) = entry.next_changed;
  (entry.next_changed ? entry.next_changed->second.prev_changed : log.last) = entry.prev_changed;
  entry.changed = false;
  entry.prev_changed = entry.next_changed = nullptr;
  --log.count;
}

// Makes `collector` (possibly null) the one the changes are kept for: what an earlier collector
// had not collected is dropped, and every key present counts as changed for the new one, so that
// its first collections report the whole store. Takes time in the number of keys.
inline void track_changes_locked(Entries& entries, const DebugDataWebsocket* collector) noexcept {
  ChangeLog& log = entries.changes;
  while (log.first != nullptr) unmark_changed_locked(entries, *log.first);
  log.erased.clear();
  log.collector = collector;
  if (collector == nullptr) return;
  for (EntryNode& node : entries.by_key) mark_changed_locked(entries, node);
}

// The system calls of a snapshot save, in one table: a test replaces them to see their order and
// to make one fail. Each has the meaning and result of the POSIX call of its name.
struct SnapshotCalls {
  std::function<int(const char* path, int flags, mode_t mode)> open =
      [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write = ::write;
  std::function<int(int fd)> fdatasync = ::fdatasync;
  std::function<int(int fd)> fsync = ::fsync;
  std::function<int(int fd)> close = ::close;
  std::function<int(const char* from, const char* to)> rename = ::rename;
  std::function<int(const char* path)> unlink = ::unlink;
};

}  // namespace debug_data_detail

struct DebugDataInternal::Impl {
  std::shared_ptr<DebugDataState> state = std::make_shared<DebugDataState>();
  debug_data_detail::Entries entries;
  // Guards `entries`. Never held while the websocket or the host framework is called.
  std::mutex mutex;

  // For tests only: called by a publisher right before it first waits for `mutex`, after it has
  // looked whether a live view is installed. Empty outside tests.
  std::function<void()> before_publisher_locks;
  // For tests only: the system calls `to_file` makes.
  debug_data_detail::SnapshotCalls snapshot_calls;

  // Returns whether `set` calls the installed websocket's `publish`: a cheap test that takes no
  // lock. False while none is installed or the installed one pulls.
  bool may_push() const { return websocket_pushes.load(std::memory_order_acquire); }

  // Returns the installed live view, or null. The caller's copy keeps the websocket alive while
  // it is used, so it can be called after both locks are released even if another thread
  // replaces it meanwhile.
  std::shared_ptr<DebugDataWebsocket> current_websocket() {
    std::lock_guard<std::mutex> lock(websocket_mutex);
    return websocket;
  }

  // The installed websocket while `set` pushes to it, else null. Guarded by `mutex`: a publisher
  // takes its copy under the lock it holds anyway, so each publication is told to the websocket
  // installed when it was stored.
  std::shared_ptr<DebugDataWebsocket> pusher;

  // Installs `replacement` (possibly null) and returns the websocket it replaces, for the caller
  // to drop outside the lock. `collector` is the websocket that collects changes itself (the
  // replacement, one of the replacement's members, or null); when it is the replacement itself,
  // `set` no longer calls `publish`. The change log starts afresh for it, every present key
  // changed; that and the swap happen under the store's lock, so each publication is either
  // marked for the collector or stored before the install and so reported by it.
  std::shared_ptr<DebugDataWebsocket> replace_websocket(
      std::shared_ptr<DebugDataWebsocket> replacement, const DebugDataWebsocket* collector) {
    const bool pushes = replacement != nullptr && replacement.get() != collector;
    std::lock_guard<std::mutex> replacing(replace_mutex);
    std::lock_guard<std::mutex> store_lock(mutex);
    if (collector != nullptr || installed_collector != nullptr) {
      debug_data_detail::track_changes_locked(entries, collector);
    }
    installed_collector = collector;
    pusher = pushes ? replacement : nullptr;
    std::lock_guard<std::mutex> lock(websocket_mutex);
    websocket.swap(replacement);
    websocket_pushes.store(pushes, std::memory_order_release);
    return replacement;
  }

 private:
  std::shared_ptr<DebugDataWebsocket> websocket;
  // Taken after `mutex` when both are held.
  std::mutex websocket_mutex;
  // Serialises installs, and guards `installed_collector`, which mirrors the change log's.
  std::mutex replace_mutex;
  const DebugDataWebsocket* installed_collector = nullptr;
  // Whether `set` calls the websocket's `publish`, so that publishing without a live view or with
  // one that pulls takes no second lock.
  std::atomic<bool> websocket_pushes{false};
};

namespace debug_data_detail {

// Returns whether both switch paths exist, following symbolic links; a path whose status cannot
// be determined counts as absent. The second path is not looked at when the first is absent.
inline bool switch_files_present(const std::filesystem::path& first,
                                 const std::filesystem::path& second) {
  std::error_code error;
  if (!std::filesystem::exists(first, error)) return false;
  return std::filesystem::exists(second, error);
}

}  // namespace debug_data_detail

#endif  // BLOCKSUPPORT_DEBUG_DATA_IMPL_H
