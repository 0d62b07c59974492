// Private record of the debug-data store. Not installed: only the library's sources and its own
// tests include it.
#ifndef BLOCKSUPPORT_DEBUG_DATA_IMPL_H
#define BLOCKSUPPORT_DEBUG_DATA_IMPL_H

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "debug_data.h"
#include "thread_annotations.h"

// ThreadSanitizer does not model memory fences: where the store pairs a fence with an atomic
// access, a build under it uses sequentially consistent accesses instead, or skips the shortcut.
#if defined(__SANITIZE_THREAD__)
#define BLOCKSUPPORT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BLOCKSUPPORT_TSAN 1
#endif
#endif

namespace debug_data_internal {

struct Entry;
// A node of the entries' map, as the list of changed entries links them.
using EntryNode = std::pair<const std::string, Entry>;

// One key's name and timestamp, shared by its entry and the key orders that list it. `set` writes
// the timestamp under the store's lock; an export reads it after the unlock through the key order
// it took, so the exports copy no timestamp under the lock, and a key erased meanwhile keeps its
// last timestamp for the exports that still list it. A `set` that is the first to change the
// timestamp since an export's instant keeps the replaced one for that export (see Reading).
// Aligned to a cache line of its own, so that the publishers of different keys never write into
// one line: the timestamp is the one thing of a key that moves from core to core with it only
// when an export reads it.
struct alignas(64) KeyStamp {
  explicit KeyStamp(std::string name) : key(std::move(name)) {}
  std::atomic<std::uint64_t> timestamp{0};
  // The store's export epoch (Entries::epoch) when the timestamp was last written. Under the lock.
  std::uint64_t epoch = 0;
  const std::string key;
};

// A timestamp that an export in progress is to show instead of the key's current one.
struct KeptStamp {
  const KeyStamp* stamp;
  std::uint64_t timestamp;
};

// A `to_json` in progress, from the instant it took the keys (its epoch) to its last hold of the
// lock: the timestamps replaced since that instant, each key's at most once, so that the export
// shows the store as it was at that instant. `kept` has room for every key present at the instant
// before the export links itself in, so that a publisher appends to it without allocating. Linked
// into Entries::readings under the lock; lives on the export's stack.
struct Reading {
  std::uint64_t epoch = 0;
  std::vector<KeptStamp> kept;
  Reading* next = nullptr;
  Reading* prev = nullptr;
  bool linked = false;
};

// One key's entry: its value, its stamp, and its place in the list of entries changed since the
// collector last collected (see ChangeLog). The value is held by the entry alone, or shared, and
// then never changed: with the websockets that were told of it (a value holding heap data
// published while a websocket that is pushed to was installed), or with the collector that
// collected it.
struct Entry {
  Entry() = default;
  explicit Entry(DebugValue&& value) : owned(std::move(value)) {}

  DebugValue owned;                          // the value, unless `shared` is set
  std::shared_ptr<const DebugValue> shared;  // the value, when shared
  std::shared_ptr<KeyStamp> stamp;           // never null in the map
  bool changed = false;
  EntryNode* prev_changed = nullptr;
  EntryNode* next_changed = nullptr;

  const DebugValue& value() const { return shared ? *shared : owned; }
};

// What the websocket that pulls (the collector) has not collected yet: the entries changed since
// its last collection, linked through the entries themselves in the order of their first change,
// so that marking one costs a flag test and two pointer writes under the lock `set` holds anyway,
// and a collection walks only what changed; and the keys erased meanwhile. Empty while no
// websocket pulls (the store's installation says whether one does).
struct ChangeLog {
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

// Keys that came or went, in the order of the changes. A list, so that a change is made before the
// lock and spliced in under it: the lock is never held for an allocation, which can take long
// when an export has just freed its document.
using KeyChanges = std::list<KeyChange>;

// The published values, and the key order kept for the exports: `order` with the changes of
// `sealed` and then of `pending` applied is the set of keys in `by_key`. An export seals
// `pending` (a swap) and takes shared references to `order` and the sealed changes under the lock;
// it sorts the changes into the order after the unlock and puts the result in place of `order`
// and the changes it applied, so the lock is never held for a sort or a copy of the keys.
//
// The pending changes are merged into a new order as an export merges them once they outgrow the
// order (see `merge_due_locked`), by the publisher or eraser that found them so, after its unlock:
// the store's memory follows the keys present, also when keys come and go and nothing exports.
struct Entries {
  std::map<std::string, Entry> by_key;
  std::shared_ptr<const KeyOrder> order = std::make_shared<const KeyOrder>();
  std::vector<std::shared_ptr<const KeyChanges>> sealed;  // oldest first
  KeyChanges pending;
  ChangeLog changes;
  // Raised by the one thread that merges the pending changes without exporting, until it is done.
  bool merging = false;
  // Counts the instants the exports with timestamps took; each such export's epoch.
  std::uint64_t epoch = 0;
  // The exports with timestamps in progress, newest first.
  Reading* readings = nullptr;
};

// How far the pending key changes may outgrow the order before they are merged into it.
constexpr std::size_t kPendingSlack = 1024;

// Returns whether the pending key changes are to be merged now, by the caller, after its unlock;
// if so, no other thread is told so until that merge is done.
inline bool merge_due_locked(Entries& entries) noexcept {
  if (entries.merging || entries.pending.size() < entries.order->keys.size() + kPendingSlack) {
    return false;
  }
  entries.merging = true;
  return true;
}

// Keeps `stamp`'s current timestamp for every export in progress whose instant came after its last
// change, and marks it changed in the current epoch, so that this runs once per key and export.
// Out of line: the common path only compares the two epochs. Never allocates (see Reading).
__attribute__((noinline)) inline void keep_stamp_locked(Entries& entries, KeyStamp& stamp) noexcept {
  const std::uint64_t timestamp = stamp.timestamp.load(std::memory_order_relaxed);
  for (Reading* reading = entries.readings; reading != nullptr; reading = reading->next) {
    if (reading->epoch <= stamp.epoch) break;  // newest first: the older ones saw this change
    if (reading->kept.size() < reading->kept.capacity()) {
      reading->kept.push_back({&stamp, timestamp});
    }
  }
  stamp.epoch = entries.epoch;
}

// Writes `timestamp` into `stamp`, under the lock, keeping the replaced one for the exports in
// progress that are to show it.
inline void stamp_locked(Entries& entries, KeyStamp& stamp, std::uint64_t timestamp) noexcept {
  if (stamp.epoch != entries.epoch) keep_stamp_locked(entries, stamp);
  stamp.timestamp.store(timestamp, std::memory_order_relaxed);
}

// Marks `node` changed for the collector, when `collecting` (a websocket that pulls is installed):
// appends it to the change list unless it is there already. Never allocates or throws.
inline void mark_changed_locked(Entries& entries, EntryNode& node, bool collecting) noexcept {
  ChangeLog& log = entries.changes;
  if (!collecting || node.second.changed) return;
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

// Starts the change log afresh for a new collector (`collecting`), or empties it when none is
// installed: what an earlier collector had not collected is dropped, and every key present counts
// as changed for the new one, so that its first collections report the whole store. Takes time in
// the number of keys.
inline void track_changes_locked(Entries& entries, bool collecting) noexcept {
  ChangeLog& log = entries.changes;
  while (log.first != nullptr) unmark_changed_locked(entries, *log.first);
  log.erased.clear();
  if (!collecting) return;
  for (EntryNode& node : entries.by_key) mark_changed_locked(entries, node, true);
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

// What a store has installed as its live view: every websocket, in the order they were made; those
// that `set` tells of each publication; and the one that collects changes itself, if any. Made by
// `installation_of` and never changed: a start or a stop replaces it whole.
struct Installation {
  std::vector<std::shared_ptr<DebugDataWebsocket>> websockets;
  std::vector<DebugDataWebsocket*> pushed;
  const DebugDataWebsocket* collector = nullptr;
};

// Returns the installation of `websockets` (the null ones left out), or null when none is left.
// The one place that decides who pulls: of several, the first whose `pulls()` is true collects;
// every other is pushed to, whatever its `pulls()`, which is asked once, here, and only until a
// collector is found.
inline std::shared_ptr<const Installation> installation_of(
    std::vector<std::shared_ptr<DebugDataWebsocket>> websockets) {
  auto made = std::make_shared<Installation>();
  for (auto& websocket : websockets) {
    if (websocket == nullptr) continue;
    if (made->collector == nullptr && websocket->pulls()) {
      made->collector = websocket.get();
    } else {
      made->pushed.push_back(websocket.get());
    }
    made->websockets.push_back(std::move(websocket));
  }
  if (made->websockets.empty()) return nullptr;
  return made;
}

// One thread's calls into the websockets of an installation (a `set` telling the pushed ones, a
// registration), so that a stop can wait for them. Uses are kept by the store and reused: a thread
// takes a finished one under the store's lock before its calls, and marks it finished, without the
// lock, after them: one store each, of the installation called and then of null.
//
// A line of its own: a publisher writes its use twice per publication, and the uses of publishers
// on other cores must not share the line.
struct alignas(64) Use {
  // The installation whose websockets the use's thread calls; null once the use is finished.
  std::atomic<const Installation*> calling{nullptr};
  // Set when the use is taken, under the lock; see current_thread.
  const void* thread = nullptr;
  // Used on the use's own thread only. Set by a stop or start made from inside one of the calls:
  // the installation replaced, left by that stop to its thread's uses of it (nested calls), the
  // last of which to finish, the outermost, destroys it. Its websockets are told nothing more on
  // this thread: the use is abandoned.
  std::shared_ptr<const Installation> left_over;
};

#if defined(__has_builtin)
#if __has_builtin(__builtin_thread_pointer)
#define BLOCKSUPPORT_HAVE_THREAD_POINTER 1
#endif
#endif

// Returns a token of the calling thread, distinct among the threads alive at once: the thread
// pointer (the address of the thread's control block), read inline where the compiler can, so
// that taking a use costs no call into the C library.
inline const void* current_thread() noexcept {
#if defined(BLOCKSUPPORT_HAVE_THREAD_POINTER)
  return __builtin_thread_pointer();
#else
  return reinterpret_cast<const void*>(pthread_self());
#endif
}

// Returns whether the kernel runs a full memory fence on every running thread of this process on
// request (membarrier's private expedited command, Linux 4.14 and later), registering the process
// for it on the first call. False where the command is missing (older kernels, some emulators).
inline bool asymmetric_fences_available() noexcept {
  static const bool available =
      ::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return available;
}

// Runs a full memory fence on every running thread of this process; only once
// asymmetric_fences_available() said so. It does not fail then.
inline void fence_every_thread() noexcept {
  ::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

}  // namespace debug_data_internal

struct DebugDataInternal::Impl {
  // Every store is known to the fork handlers (see the store's source), from construction to
  // destruction.
  Impl();
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::shared_ptr<DebugDataState> state = std::make_shared<DebugDataState>();
  debug_data_internal::Entries entries GUARDED_BY(mutex);
  // The store's one lock: guards `entries`, `installed`, and the taking of `uses`. Never held
  // while a websocket or the host framework is called.
  blocksupport_internal::Mutex mutex;
  // The live view; null while none runs.
  std::shared_ptr<const debug_data_internal::Installation> installed GUARDED_BY(mutex);
  // Kept beside `installed` by each install, so that a publication tests one word for each: the
  // installation while it has websockets that are pushed to, else null; and whether it has one
  // that collects.
  const debug_data_internal::Installation* pushing GUARDED_BY(mutex) = nullptr;
  bool collecting GUARDED_BY(mutex) = false;
  // The uses, finished or not (see Use); as many as threads have called websockets at once.
  std::vector<std::unique_ptr<debug_data_internal::Use>> uses GUARDED_BY(mutex);
  // Whether finish_use and install pair their fences asymmetrically (see finish_use). This and
  // `stops_waiting` are read by every publisher that finishes a use, without the lock: a line
  // apart from the lock's, which every publisher writes.
  alignas(64) const bool asymmetric_fences = debug_data_internal::asymmetric_fences_available();
  // How many stops wait for uses to finish; a use that finishes while one waits notifies
  // `use_finished` (under `mutex`).
  std::atomic<int> stops_waiting{0};
  std::condition_variable use_finished;

  // How many keys the last export with timestamps found; a guess of the room the next needs.
  std::atomic<std::size_t> keys_at_last_reading{0};

  // For tests only: called by a publisher right before it first waits for `mutex`. Empty outside
  // tests.
  std::function<void()> before_publisher_locks;
  // For tests only: called by `to_json` right after it took its keys, without the lock. Empty
  // outside tests.
  std::function<void()> after_export_takes_keys;
  // For tests only: the system calls `to_file` makes.
  debug_data_internal::SnapshotCalls snapshot_calls;

  // In a child forked without exec: the live view the parent had installed, moved here and never
  // destroyed. Its websockets' threads do not exist in the child, so their destructors (which
  // join those threads) must not run there; the child starts with no live view.
  alignas(std::shared_ptr<const debug_data_internal::Installation>) unsigned char
      inherited[sizeof(std::shared_ptr<const debug_data_internal::Installation>)];

  // In a child forked without exec, with `mutex` held by the fork handler (the forking thread,
  // the child's only one): drops what belongs to the parent's other threads, so that the child
  // can publish, export and exit. See the fork handlers.
  void forked_locked() noexcept REQUIRES(mutex) {
    if (installed != nullptr) {
      new (inherited) std::shared_ptr<const debug_data_internal::Installation>(std::move(installed));
    }
    pushing = nullptr;
    collecting = false;
    // Exports, merges and stops of other threads never end here.
    entries.readings = nullptr;
    entries.merging = false;
    stops_waiting.store(0, std::memory_order_relaxed);
    // Its waiters were the parent's other threads: a fresh one, the old one's state abandoned.
    new (&use_finished) std::condition_variable;
  }

  // Returns whether a websocket that pulls is installed, so that changes are marked for it. The
  // caller holds `mutex`.
  bool collecting_locked() const REQUIRES(mutex) { return collecting; }

  // Returns a use of the installed websockets for the caller to call them with, or null while
  // none is installed (with `pushed_only`, while none is pushed to). The caller holds `mutex`,
  // and passes the use to `finish_use` once its calls are over. Throws (memory exhaustion) only
  // when as many threads as never before call websockets at once. Inlined into the publishers:
  // a lone publisher finds the first use finished, its own last one.
  __attribute__((always_inline)) debug_data_internal::Use* take_use_locked(bool pushed_only)
      REQUIRES(mutex) {
    const debug_data_internal::Installation* now = pushed_only ? pushing : installed.get();
    if (now == nullptr) return nullptr;
    debug_data_internal::Use* use = nullptr;
    for (const auto& each : uses) {
      if (each->calling.load(std::memory_order_acquire) == nullptr) {
        use = each.get();
        break;
      }
    }
    if (use == nullptr) use = add_use_locked();
    use->calling.store(now, std::memory_order_relaxed);
    use->thread = debug_data_internal::current_thread();
    return use;
  }

  // Returns a new use, kept with the others: more threads call websockets at once than ever before.
  __attribute__((noinline)) debug_data_internal::Use* add_use_locked() REQUIRES(mutex) {
    return uses.emplace_back(std::make_unique<debug_data_internal::Use>()).get();
  }

  // Marks `use` finished, without the lock, and wakes a stop that waits. The caller has taken the
  // installation left to it, if any, to destroy it: the use may be taken again as soon as this
  // marks it.
  //
  // Either the stop sees this use finished, or this sees the stop waiting and wakes it: a store
  // and a load on each side, with a full fence between them on both. Every publication that tells
  // a websocket finishes a use, and stops are rare, so the fence is asymmetric where the kernel
  // offers it (membarrier's private expedited command, see asymmetric_fences): this side then
  // only keeps the compiler from reordering the two, and the stop makes every thread of the
  // process run a full fence. Elsewhere both sides use an ordinary sequentially consistent fence.
  __attribute__((always_inline)) void finish_use(debug_data_internal::Use& use) noexcept {
#if defined(BLOCKSUPPORT_TSAN)
    use.calling.store(nullptr, std::memory_order_seq_cst);
    if (stops_waiting.load(std::memory_order_seq_cst) != 0) {
#else
    use.calling.store(nullptr, std::memory_order_release);
    if (asymmetric_fences) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    if (stops_waiting.load(std::memory_order_relaxed) != 0) {
#endif
      blocksupport_internal::MutexLock lock(mutex);
      use_finished.notify_all();
    }
  }

  // Installs `replacement` (possibly null) and destroys the installation it replaces, on this
  // thread, once no other thread calls its websockets any more: until then this waits, without
  // spinning. A call made from inside one of those websockets' own calls (a websocket that stops
  // the live view from its `publish`) does not wait for itself: it returns at once, and the
  // replaced installation is told nothing more on this thread and destroyed by it when that call
  // has returned to the store. Changes are kept afresh for a new collector, every present key
  // changed; that and the swap happen under the lock, so each publication is either marked for
  // the collector or stored before the install and so reported by it.
  void install(std::shared_ptr<const debug_data_internal::Installation> replacement) {
    // Destroyed after the unlock, unless left to this thread's uses.
    std::shared_ptr<const debug_data_internal::Installation> replaced;
    blocksupport_internal::MutexLock lock(mutex);
    const bool was_collecting = collecting;
    collecting = replacement != nullptr && replacement->collector != nullptr;
    if (was_collecting || collecting) debug_data_internal::track_changes_locked(entries, collecting);
    pushing = replacement != nullptr && !replacement->pushed.empty() ? replacement.get() : nullptr;
    replaced = std::move(installed);
    installed = std::move(replacement);
    if (replaced == nullptr) return;
    const void* const self = debug_data_internal::current_thread();
    const auto calling = [&replaced](const debug_data_internal::Use& use) {
      return use.calling.load(std::memory_order_seq_cst) == replaced.get();
    };
    stops_waiting.fetch_add(1, std::memory_order_seq_cst);
    // The other side's fence (see finish_use).
    if (asymmetric_fences) debug_data_internal::fence_every_thread();
    mutex.wait(use_finished, [&]() REQUIRES(mutex) {
      for (const auto& use : uses) {
        if (calling(*use) && use->thread != self) return false;
      }
      return true;
    });
    stops_waiting.fetch_sub(1, std::memory_order_relaxed);
    bool left = false;
    for (const auto& use : uses) {
      if (!calling(*use)) continue;
      use->left_over = replaced;
      left = true;
    }
    if (left) replaced.reset();
  }
};

namespace debug_data_internal {

// Returns whether both switch paths exist, following symbolic links; a path whose status cannot
// be determined counts as absent. The second path is not looked at when the first is absent.
inline bool switch_files_present(const std::filesystem::path& first,
                                 const std::filesystem::path& second) {
  std::error_code error;
  if (!std::filesystem::exists(first, error)) return false;
  return std::filesystem::exists(second, error);
}

}  // namespace debug_data_internal

#endif  // BLOCKSUPPORT_DEBUG_DATA_IMPL_H
