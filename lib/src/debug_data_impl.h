// Private record of the debug-data store. Not installed: only the library's sources and its own
// tests include it.
#ifndef BLOCKSUPPORT_DEBUG_DATA_IMPL_H
#define BLOCKSUPPORT_DEBUG_DATA_IMPL_H

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "debug_data.h"

struct DebugDataInternal::Impl {
  std::shared_ptr<DebugDataState> state = std::make_shared<DebugDataState>();
  std::map<std::string, DebugEntry> entries;
  // Guards `entries`. Never held while the websocket or the host framework is called.
  std::mutex mutex;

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
