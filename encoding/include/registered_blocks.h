// The registered blocks, kept in the DebugDataState that the store hands to every component's
// factory, so that the live view and the recorder share them and keep them across a restart.
//
// The store never touches the state's maps: they are the components' to use and to guard. Every
// component reaches the blocks through `SharedBlocks`, which takes the one guard that all
// components of the process use for one state: this code is in one shared library,
// libblocksupport-encoding.so, that every component loads.
//
// clang-format off
//   blocksupport::encoding::SharedBlocks blocks(state);           // in the factory
//   blocks.put(blocksupport::encoding::snapshot_block(block, first, second));
//   std::uint64_t version;
//   std::vector<blocksupport::encoding::BlockSnapshot> now = blocks.list(&version);
// clang-format on
#ifndef BLOCKSUPPORT_REGISTERED_BLOCKS_H
#define BLOCKSUPPORT_REGISTERED_BLOCKS_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "debug_data.h"
#include "debug_value_cdr.h"

// What DebugDataState::blocks maps a block's name to: the block as it was registered.
struct DebugDataBlockInfo {
  blocksupport::encoding::BlockSnapshot snapshot;
};

// What DebugDataState::sessions keeps for the components under `kComponentsSession`: the guard of
// the registered blocks (and of the version in DebugDataState::counters).
struct DebugDataSession {
  std::mutex blocks_guard;
};

namespace blocksupport::encoding {

inline constexpr const char* kComponentsSession = "blocksupport.components";
// The counter bumped on every change of the registered blocks.
inline constexpr const char* kBlocksVersion = "blocksupport.blocks_version";

// The registered blocks of one store's state. Copyable; every operation is thread-safe, also
// against other components that use the same state.
class SharedBlocks {
 public:
  // Binds to `state`, creating its guard if no component did before. Throws std::bad_alloc.
  explicit SharedBlocks(std::shared_ptr<DebugDataState> state);

  // Records `snapshot` as registered, in place of a block of the same name, and returns every
  // registered block after the change, in name order.
  std::vector<BlockSnapshot> put(BlockSnapshot snapshot);
  // Removes the block `name`, and returns every registered block after it; `removed` (if not
  // null) says whether it was registered.
  std::vector<BlockSnapshot> erase(const std::string& name, bool* removed = nullptr);
  // Returns every registered block, in name order, and in `version` (if not null) the number of
  // changes made so far.
  std::vector<BlockSnapshot> list(std::uint64_t* version = nullptr) const;
  // Returns the number of changes made so far: a cheap test for a change.
  std::uint64_t version() const;

 private:
  std::vector<BlockSnapshot> list_locked() const;
  std::shared_ptr<DebugDataState> state_;
  std::shared_ptr<DebugDataSession> session_;
};

}  // namespace blocksupport::encoding

#endif  // BLOCKSUPPORT_REGISTERED_BLOCKS_H
