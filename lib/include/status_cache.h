// Status cache: one bounded status text of a block, published in the device's status-cache store.
//
// A `StatusCache` owns one text entry in one group of the store. It creates the group (an existing
// group is used as it is), publishes a blank value of full width, writes later values only when
// they change, and reads the stored value back as printable text:
//
// clang-format off
//   StatusCache status("camera", "state", 16);   // the entry now holds 16 spaces
//   status.set("warming up");                    // written
//   status.set("warming up");                    // unchanged: no call into the store
//   std::string text = status.get();             // "warming up", read from the store
// clang-format on
//
// Every failure of the store is thrown as std::runtime_error with a fixed text followed by the
// group name. The store's process memory is released when the last object goes.
//
// Thread-safety: objects may be created, copied and destroyed from any thread; the count of live
// objects and the release of the store's memory are guarded by one lock. Each object's own
// operations must be used from one thread at a time.
#ifndef BLOCKSUPPORT_STATUS_CACHE_H
#define BLOCKSUPPORT_STATUS_CACHE_H

#include <cstdint>
#include <string>

#include "blocksupport_export.h"

class BLOCKSUPPORT_EXPORT StatusCache {
 public:
  // Creates the group `group_name` if it does not exist yet and writes `max_length` spaces into
  // the entry `entry_name` (with the initial-write flags; nothing is written when `max_length` is
  // 0). Values are limited to `max_length` bytes.
  // Throws std::invalid_argument for a negative `max_length`, before any call into the store, and
  // std::runtime_error when the group cannot be created ("Failed to create scache group: ") or
  // the blank value cannot be written ("Failed to set scache for group: "); the object then does
  // not count as live.
  StatusCache(std::string group_name, std::string entry_name, int max_length);

  // Copies and moves are live objects of their own and are counted, so that the store's memory is
  // released only when the last of them goes. A copy keeps the original's last written value; a
  // moved-from object has empty names and can only be destroyed or assigned to.
  StatusCache(const StatusCache& other);
  StatusCache(StatusCache&& other) noexcept;
  StatusCache& operator=(const StatusCache& other) = default;
  StatusCache& operator=(StatusCache&& other) noexcept = default;

  // Counts the object out; the last live object releases the store's process memory. The group
  // and its entry stay in the store.
  ~StatusCache();

  // Writes `value`, cut to its first `max_length` bytes, unless it equals the value this object
  // wrote last (then the store is not called). `flag` true writes with the initial-write flags
  // (2), false with none (0).
  // Throws std::runtime_error "Failed to set scache for group: " + group name when the store
  // refuses; the last written value then stays as it was.
  void set(std::string value, bool flag);
  // Same as set(value, false).
  void set(std::string value);

  // Returns the entry's value as read from the store, never from this object's memory: at most
  // `max_length` bytes, ending at the first NUL, with every byte outside 0x20 to 0x7F replaced by
  // '.'.
  // Throws std::runtime_error "Failed to get scache for group: " + group name when the store does
  // not report the entry as read.
  std::string get();

  // Number of live objects. Changed only under the library's lock; read it only while no other
  // thread creates or destroys objects.
  static std::int64_t n_instances;

 private:
  std::string group_name;
  std::string entry_name;
  std::string last_value;  // empty until the first write
  int max_length;          // 0 or more
};

#endif  // BLOCKSUPPORT_STATUS_CACHE_H
