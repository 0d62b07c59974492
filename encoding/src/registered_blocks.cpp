#include "registered_blocks.h"

#include <utility>

namespace blocksupport::encoding {

namespace {

// Guards the creation of a state's guard by the first component to bind to it. This library is
// loaded once per process, shared by every component, so this one mutex is every component's;
// it is held for a map lookup, never while anything is logged.
std::mutex g_binding_mutex;

}  // namespace

SharedBlocks::SharedBlocks(std::shared_ptr<DebugDataState> state) : state_(std::move(state)) {
  std::lock_guard<std::mutex> lock(g_binding_mutex);
  std::shared_ptr<DebugDataSession>& session = state_->sessions[kComponentsSession];
  if (!session) session = std::make_shared<DebugDataSession>();
  session_ = session;
}

std::vector<BlockSnapshot> SharedBlocks::list_locked() const {
  std::vector<BlockSnapshot> blocks;
  blocks.reserve(state_->blocks.size());
  for (const auto& entry : state_->blocks) {
    if (entry.second) blocks.push_back(entry.second->snapshot);
  }
  return blocks;
}

std::vector<BlockSnapshot> SharedBlocks::put(BlockSnapshot snapshot) {
  auto info = std::make_shared<DebugDataBlockInfo>(DebugDataBlockInfo{std::move(snapshot)});
  std::lock_guard<std::mutex> lock(session_->blocks_guard);
  std::string name = info->snapshot.name;
  state_->blocks[std::move(name)] = std::move(info);
  ++state_->counters[kBlocksVersion];
  return list_locked();
}

std::vector<BlockSnapshot> SharedBlocks::erase(const std::string& name, bool* removed) {
  std::lock_guard<std::mutex> lock(session_->blocks_guard);
  const bool erased = state_->blocks.erase(name) != 0;
  if (erased) ++state_->counters[kBlocksVersion];
  if (removed != nullptr) *removed = erased;
  return list_locked();
}

std::vector<BlockSnapshot> SharedBlocks::list(std::uint64_t* version) const {
  std::lock_guard<std::mutex> lock(session_->blocks_guard);
  if (version != nullptr) *version = state_->counters[kBlocksVersion];
  return list_locked();
}

std::uint64_t SharedBlocks::version() const {
  std::lock_guard<std::mutex> lock(session_->blocks_guard);
  const auto found = state_->counters.find(kBlocksVersion);
  return found == state_->counters.end() ? 0 : found->second;
}

}  // namespace blocksupport::encoding
