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

// One key's entry: its value, and the slot of `Entries::timestamps` that holds its timestamp.
struct Entry {
  DebugValue value;
  std::size_t slot = 0;
};

// The keys in ascending order with their timestamps' slots, as they were when `version` was
// current. Shared by the exports and never changed once made.
struct KeyOrder {
  std::uint64_t version = 0;
  std::vector<std::string> keys;
  std::vector<std::size_t> slots;
};

// The published values. The timestamps sit in one flat array beside the map, so that an export
// copies them under the lock in one sweep and takes the keys from a `KeyOrder` that is remade only
// when keys come or go.
struct Entries {
  std::map<std::string, Entry> by_key;
  std::vector<std::uint64_t> timestamps;  // by slot; a free slot's value means nothing
  std::vector<std::size_t> free_slots;
  std::uint64_t version = 0;                  // changes whenever a key is added or removed
  std::shared_ptr<const KeyOrder> key_order;  // null, or made at some version
};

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

  // Returns whether a live view may be installed: a cheap test that takes no lock.
  bool may_have_websocket() const { return websocket_installed.load(std::memory_order_acquire); }

  // Returns the installed live view, or null. The caller's copy keeps the websocket alive while
  // it is used, so it can be called after both locks are released even if another thread
  // replaces it meanwhile.
  std::shared_ptr<DebugDataWebsocket> current_websocket() {
    if (!may_have_websocket()) return nullptr;
    std::lock_guard<std::mutex> lock(websocket_mutex);
    return websocket;
  }

  // Installs `replacement` (possibly null) and returns the websocket it replaces, for the caller
  // to drop outside the lock.
  std::shared_ptr<DebugDataWebsocket> replace_websocket(
      std::shared_ptr<DebugDataWebsocket> replacement) {
    std::lock_guard<std::mutex> lock(websocket_mutex);
    websocket.swap(replacement);
    websocket_installed.store(websocket != nullptr, std::memory_order_release);
    return replacement;
  }

 private:
  std::shared_ptr<DebugDataWebsocket> websocket;
  std::mutex websocket_mutex;
  // Mirrors `websocket != nullptr`, so that publishing without a live view takes no second lock.
  std::atomic<bool> websocket_installed{false};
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
