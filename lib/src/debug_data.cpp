// The debug-data store: value model, publishing and reading, block registration and the live-view
// hook, JSON export and snapshot file, text formatting, and the C entry points.
#include "debug_data.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <ios>
#include <iterator>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "debug_data_impl.h"
#include "quenvar.h"

// ---------------------------------------------------------------------------------------------
// Structured values

namespace DebugFormats {

MultiPlot::MultiPlot() = default;
void MultiPlot::add_plot(std::string /*key*/) {}
std::vector<std::string> MultiPlot::keys() const { return {}; }

XYdata::XYdata(int /*n*/) : spare_value(0) {}
Element& XYdata::x(int /*i*/) { return spare_value; }
Element& XYdata::y(int /*i*/) { return spare_value; }
std::size_t XYdata::size() { return 0; }
std::vector<Element> XYdata::x_vec() const { return {}; }
std::vector<Element> XYdata::y_vec() const { return {}; }

BWImage::BWImage(int /*height*/, int /*width*/) : image_height(0), image_width(0), spare_value(0) {}
int BWImage::height() const { return image_height; }
int BWImage::width() const { return image_width; }
Element& BWImage::operator()(int /*row*/, int /*column*/) { return spare_value; }
std::vector<Element> BWImage::data() const { return {}; }

RGBImage::RGBImage(int /*height*/, int /*width*/)
    : image_height(0), image_width(0), spare_value(0) {}
int RGBImage::height() const { return image_height; }
int RGBImage::width() const { return image_width; }
Element& RGBImage::r(int /*row*/, int /*column*/) { return spare_value; }
Element& RGBImage::g(int /*row*/, int /*column*/) { return spare_value; }
Element& RGBImage::b(int /*row*/, int /*column*/) { return spare_value; }
std::vector<Element> RGBImage::r_vec() const { return {}; }
std::vector<Element> RGBImage::g_vec() const { return {}; }
std::vector<Element> RGBImage::b_vec() const { return {}; }

}  // namespace DebugFormats

// ---------------------------------------------------------------------------------------------
// Switches

bool DebugData::enabled = false;
int DebugData::channel = 0;

bool debug_data_enabled() {
  return debug_data_internal::switch_files_present("/run/zelq-features/devel",
                                                 "/etc/orkd/debug_data");
}

namespace {

// The library's one static initialiser: the development-device test runs once per load.
const bool enabled_at_load = (DebugData::enabled = debug_data_enabled());

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 1000000);
}

const char* type_name(const DebugValue& value) {
  switch (value.index()) {
    case 0:
      return "string";
    case 1:
      return "int";
    case 2:
      return "float";
    case 3:
      return "bool";
    case 4:
      return "IntVector";
    case 6:
      return "FloatVector";
    default:
      return "unknown";
  }
}

int element_count(const DebugValue& value) {
  std::size_t count = 1;
  if (const auto* ints = std::get_if<std::vector<int>>(&value)) count = ints->size();
  if (const auto* floats = std::get_if<std::vector<float>>(&value)) count = floats->size();
  // The size is reported in 32 bits: the count's low 32 bits.
  return static_cast<int>(static_cast<std::uint32_t>(count));
}

}  // namespace

DebugData::~DebugData() = default;

// ---------------------------------------------------------------------------------------------
// Access to the store

IDebugDataInternal& IDebugDataInternal::get_instance() { return DebugDataInternal::get_instance(); }

DebugDataInternal& DebugDataInternal::get_instance() {
  static DebugDataInternal instance;
  return instance;
}

DebugDataInternal& debug_data() { return DebugDataInternal::get_instance(); }

extern "C" void set_debug_data_channel(int channel) { DebugData::channel = channel; }

extern "C" void set_debug_data_ws(bool on) {
  IDebugDataInternal& store = DebugDataInternal::get_instance();
  if (on) {
    store.start_websocket();
  } else {
    store.stop_websocket();
  }
}

using blocksupport_internal::MutexLock;

// ---------------------------------------------------------------------------------------------
// Fork
//
// A child forked without exec has only the forking thread. A store's lock held by another
// publisher at the fork would stay locked in the child for ever, and the live view's websockets
// would be destroyed there by joining threads that do not exist. So every store is registered
// here, and the fork handlers (pthread_atfork, registered with the first store) take every
// store's lock before the fork, so that no other thread holds one across it, and give it up after,
// in the child once the store has dropped what belongs to the parent's other threads
// (Impl::forked_locked). The registry's own lock is taken only by stores being made or destroyed
// and by the handlers, never by a store operation.

namespace {

struct ForkRegistry {
  std::mutex mutex;
  std::vector<DebugDataInternal::Impl*> stores;
};

void before_fork() noexcept;
void after_fork_in_parent() noexcept;
void after_fork_in_child() noexcept;

// Never destroyed: a store may be destroyed after the library's static objects.
ForkRegistry& fork_registry() {
  static ForkRegistry* const registry = [] {
    auto* made = new ForkRegistry;
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return made;
  }();
  return *registry;
}

// Takes or gives up every store's lock in a loop, which the analysis cannot follow.
void before_fork() noexcept NO_THREAD_SAFETY_ANALYSIS {
  ForkRegistry& registry = fork_registry();
  registry.mutex.lock();
  for (DebugDataInternal::Impl* store : registry.stores) store->mutex.lock();
}

// Takes or gives up every store's lock in a loop, which the analysis cannot follow.
void after_fork_in_parent() noexcept NO_THREAD_SAFETY_ANALYSIS {
  ForkRegistry& registry = fork_registry();
  for (DebugDataInternal::Impl* store : registry.stores) store->mutex.unlock();
  registry.mutex.unlock();
}

// Takes or gives up every store's lock in a loop, which the analysis cannot follow.
void after_fork_in_child() noexcept NO_THREAD_SAFETY_ANALYSIS {
  ForkRegistry& registry = fork_registry();
  for (DebugDataInternal::Impl* store : registry.stores) {
    store->forked_locked();
    store->mutex.unlock();
  }
  registry.mutex.unlock();
}

}  // namespace

DebugDataInternal::Impl::Impl() {
  ForkRegistry& registry = fork_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.stores.push_back(this);
}

DebugDataInternal::Impl::~Impl() {
  ForkRegistry& registry = fork_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.stores.erase(std::find(registry.stores.begin(), registry.stores.end(), this));
}

DebugDataInternal::DebugDataInternal() : impl(std::make_shared<Impl>()) {}

DebugDataInternal::~DebugDataInternal() { stop_websocket(); }

// ---------------------------------------------------------------------------------------------
// Publishing and reading

namespace {

using debug_data_internal::Entries;
using debug_data_internal::Entry;
using debug_data_internal::Installation;
using EntryMap = std::map<std::string, Entry>;

// Assigns `from` to `to` and returns true when both hold the same plain number alternative (int,
// float or bool): the frequent case of a counter published frame after frame, where there is
// nothing to free and a swap of whole values would cost several times as much. Otherwise returns
// false and changes nothing.
template <typename... Plain>
bool assign_plain_of(DebugValue& to, const DebugValue& from) noexcept {
  return ([&] {
    auto* const held = std::get_if<Plain>(&to);
    const auto* const given = std::get_if<Plain>(&from);
    if (held == nullptr || given == nullptr) return false;
    *held = *given;
    return true;
  }() || ...);
}
bool assign_plain(DebugValue& to, const DebugValue& from) noexcept {
  return assign_plain_of<int, float, bool>(to, from);
}

// The most elements a vector may have to be assigned into the stored one under the lock; a
// longer one is swapped in, so that the lock is never held for a long copy.
constexpr std::size_t kMaxAssignedElements = 4096;

// Assigns `from` to `to` and returns true when both hold the same shape: the same plain number
// alternative, vectors of ints or of floats of the same length (up to kMaxAssignedElements), or
// strings where `to` has room for `from`. Such an assignment allocates and frees nothing, so a key
// published frame after frame with values of one shape never reaches the allocator. Otherwise
// returns false and changes nothing.
bool assign_same_shape(DebugValue& to, const DebugValue& from) noexcept {
  if (assign_plain(to, from)) return true;
  const auto assign_elements = [&](auto* held, const auto* given) {
    if (held == nullptr || given == nullptr || held->size() != given->size() ||
        given->size() > kMaxAssignedElements) {
      return false;
    }
    std::copy(given->begin(), given->end(), held->begin());
    return true;
  };
  if (assign_elements(std::get_if<std::vector<float>>(&to), std::get_if<std::vector<float>>(&from)) ||
      assign_elements(std::get_if<std::vector<int>>(&to), std::get_if<std::vector<int>>(&from))) {
    return true;
  }
  auto* const held = std::get_if<std::string>(&to);
  const auto* const given = std::get_if<std::string>(&from);
  if (held == nullptr || given == nullptr || held->capacity() < given->size()) return false;
  held->assign(*given);  // within its capacity: no allocation, so no throw
  return true;
}

// Out of line: a swap of whole values is large, and would give its frame to the common path.
__attribute__((noinline)) void swap_values(DebugValue& a, DebugValue& b) noexcept {
  using std::swap;
  swap(a, b);
}

// Stores `value` (with `shared`, when the value is shared) and `timestamp` in the existing entry
// `found`, by swaps: `value` and `shared` are left holding the replaced value, for the caller to
// free after the unlock. The entry is marked changed when a websocket collects.
// Inlined into the common path of `publish`, where a call would cost as much as its body.
__attribute__((always_inline)) inline void replace_locked(
    Entries& entries, EntryMap::iterator found, DebugValue& value,
    std::shared_ptr<const DebugValue>& shared, std::uint64_t timestamp, bool collecting) noexcept {
  using std::swap;
  if (!assign_plain(found->second.owned, value)) swap_values(found->second.owned, value);
  swap(found->second.shared, shared);
  debug_data_internal::stamp_locked(entries, *found->second.stamp, timestamp);
  debug_data_internal::mark_changed_locked(entries, *found, collecting);
}

// Stores `value` into `entry` by assignment, when the entry's value has its shape (see
// assign_same_shape) and is its own: held by the entry alone, or in a share that no websocket holds
// any more (only then may it change). With `share` (websockets are to get the stored value), only
// a share is assigned into, so that it is shared again without a new box. Returns whether it did;
// otherwise changes nothing.
bool assign_in_place_locked(Entry& entry, const DebugValue& value, bool share) noexcept {
  if (entry.shared == nullptr) return !share && assign_same_shape(entry.owned, value);
#if defined(BLOCKSUPPORT_TSAN)
  return false;  // the fence below is not modelled: a new value is boxed anew
#endif
  if (entry.shared.use_count() != 1) return false;
  // The count is read relaxed; the last other holder released it: its reads of the value happen
  // before the assignment.
  std::atomic_thread_fence(std::memory_order_acquire);
  return assign_same_shape(const_cast<DebugValue&>(*entry.shared), value);
}

// Returns whether `value` holds its data on the heap (a text, an array, a structure): such a value
// is shared with a websocket that is pushed to rather than copied for it.
bool holds_heap_data(const DebugValue& value) {
  return !std::holds_alternative<int>(value) && !std::holds_alternative<float>(value) &&
         !std::holds_alternative<bool>(value);
}

// A thread's use of the installed websockets (see debug_data_internal::Use): taken under the lock
// by `take_locked`, finished when it goes; a replaced installation left to it is destroyed then,
// on this thread.
class ScopedUse {
 public:
  explicit ScopedUse(DebugDataInternal::Impl& impl) : impl_(impl) {}
  ScopedUse(const ScopedUse&) = delete;
  ScopedUse& operator=(const ScopedUse&) = delete;
  // Inlined: on the publishers' common path, without a live view, it is a test of the pointer.
  // A replaced installation left to the use is destroyed once the use is finished.
  __attribute__((always_inline)) ~ScopedUse() {
    if (use_ == nullptr) return;
    if (use_->left_over == nullptr) {
      impl_.finish_use(*use_);
      return;
    }
    const std::shared_ptr<const Installation> left_over = std::move(use_->left_over);
    impl_.finish_use(*use_);
  }

  // Returns whether the installation was replaced from inside a call on this thread: its
  // websockets are to be told nothing more.
  bool abandoned() const { return use_->left_over != nullptr; }

  // Returns the installation to call (see Impl::take_use_locked), or null. `impl` is the store
  // this use was made for, whose lock the caller holds.
  __attribute__((always_inline)) const Installation* take_locked(DebugDataInternal::Impl& impl,
                                                                 bool pushed_only)
      REQUIRES(impl.mutex) {
    use_ = impl.take_use_locked(pushed_only);
    return use_ != nullptr ? impl.installed.get() : nullptr;
  }

  // Calls `call` with each of `websockets` in order, until the installation is replaced from
  // inside one of the calls on this thread. An exception from one is passed on once the others
  // have been called too, so that one failing component does not cut the others off.
  template <typename Websockets, typename Call>
  void call_each(const Websockets& websockets, Call call) {
    // The usual one websocket: nothing can have abandoned the use before its call, and nothing
    // is left to call after it.
    if (websockets.size() == 1) {
      call(*websockets.front());
      return;
    }
    std::exception_ptr failure;
    for (const auto& websocket : websockets) {
      if (abandoned()) break;
      try {
        call(*websocket);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

 private:
  DebugDataInternal::Impl& impl_;
  debug_data_internal::Use* use_ = nullptr;
};

// Under the lock, before `value` is stored: takes the installation to tell, if it has websockets
// that are pushed to, and then moves a `value` that holds heap data into one immutable value in
// `shared`, which the entry and those websockets share (one small allocation, no copy of the
// data). May throw (memory exhaustion): nothing has changed yet.
void prepare_locked(DebugDataInternal::Impl& impl, ScopedUse& use,
                    const Installation*& installation, DebugValue& value,
                    std::shared_ptr<const DebugValue>& shared) REQUIRES(impl.mutex) {
  installation = use.take_locked(impl, true);
  if (installation != nullptr && holds_heap_data(value)) {
    shared = std::make_shared<const DebugValue>(std::move(value));
  }
}

// Under the lock, once the value is stored in `stored`: what the websockets of `installation`
// (if any) are to be told: the entry's share in `told_shared`, or else a copy of its value back
// into `value` (a plain number, cheap to copy).
void told_locked(const Installation* installation, const Entry& stored, DebugValue& value,
                 std::shared_ptr<const DebugValue>& told_shared) {
  if (installation == nullptr) return;
  if (stored.shared) {
    told_shared = stored.shared;
  } else {
    value = stored.value();
  }
}

// Merges the pending key changes into a new key order, as an export does, once `merge_due_locked`
// said so; defined with the exports.
void merge_pending(DebugDataInternal::Impl& impl);

// Publishes into a key that was not in the store when `publish` looked: the part of `publish` for
// a new key, out of line so that the common path keeps a small frame. As `publish` does. Returns
// whether the caller is to merge the pending key changes (merge_pending) once done.
__attribute__((noinline)) bool insert_new_key(DebugDataInternal::Impl& impl, ScopedUse& use,
                                              const std::string& key, DebugValue& incoming,
                                              std::uint64_t timestamp,
                                              const Installation*& installation,
                                              std::shared_ptr<const DebugValue>& told_shared) {
  // Holds the new key's node until it is linked in, or the replaced value until after the
  // unlock: it is destroyed after the lock guard below.
  EntryMap fresh;
  Entry& entry = fresh[key];
  entry.stamp = std::make_shared<debug_data_internal::KeyStamp>(key);
  debug_data_internal::KeyChanges added{{entry.stamp, false}};
  MutexLock lock(impl.mutex);
  Entries& entries = impl.entries;
  prepare_locked(impl, use, installation, incoming, entry.shared);
  if (!entry.shared) entry.owned = std::move(incoming);
  const bool collecting = impl.collecting_locked();
  const auto at = entries.by_key.lower_bound(key);
  if (at != entries.by_key.end() && at->first == key) {
    // Another thread added the key meanwhile.
    replace_locked(entries, at, entry.owned, entry.shared, timestamp, collecting);
    told_locked(installation, at->second, incoming, told_shared);
  } else {
    auto node = fresh.extract(fresh.begin());
    node.mapped().stamp->timestamp.store(timestamp, std::memory_order_relaxed);
    // Not in any export in progress: none keeps its timestamp.
    node.mapped().stamp->epoch = entries.epoch;
    entries.pending.splice(entries.pending.end(), added);
    const auto inserted = entries.by_key.insert(at, std::move(node));
    debug_data_internal::mark_changed_locked(entries, *inserted, collecting);
    told_locked(installation, inserted->second, incoming, told_shared);
    return debug_data_internal::merge_due_locked(entries);
  }
  return false;
}

// The work of an enabled publication. Kept out of line so that `set` on a device without the
// switch files is the flag test alone, without the frame this work needs.
//
// The clock is read before the lock is taken; under the lock the entry is found, the value
// swapped in and the timestamp stored in the key's stamp, and the replaced value is freed after
// the unlock. So every other thread waiting for the lock pays for the map lookup alone, and the
// only memory a publication writes under the lock is the entry's and its stamp's, each a line of
// the key's own, besides the lock itself. A key that is
// not in the store yet is inserted in a second, rarer step: its map node (with its copy of the
// key), its stamp and its key change are made between the two lock holds and linked in without
// allocating.
__attribute__((noinline)) void publish(DebugDataInternal::Impl& impl, std::string& key,
                                       DebugValue& value) {
  const std::uint64_t timestamp = now_ms();

  // The websockets told are those pushed to in the installation found under the lock that stores
  // the value, so one installed while this publisher waited for the lock hears of it too; they are
  // called after the unlock. For them a value that holds heap data is shared, not copied (see
  // prepare_locked); a share no websocket holds any more is reused. A value of the stored value's
  // shape is assigned into it (assign_in_place_locked), so that a key published frame after frame
  // never reaches the allocator; any other value goes into the entry by a swap, so no entry is
  // built for it: the caller's `value` leaves holding the replaced value, which `set`'s caller frees after the unlock, unless a
  // websocket is to be told a plain number, which is then copied back out of the entry. A
  // websocket that collects costs this path only the mark in the entry.
  ScopedUse use(impl);
  const Installation* installation = nullptr;
  // Swapped into the entry: it leaves holding the replaced share, if any, freed after the unlock.
  std::shared_ptr<const DebugValue> shared;
  std::shared_ptr<const DebugValue> told_shared;

  if (impl.before_publisher_locks) impl.before_publisher_locks();
  bool stored = false;
  {
    MutexLock lock(impl.mutex);
    const auto found = impl.entries.by_key.find(key);
    if (found != impl.entries.by_key.end()) {
      installation = use.take_locked(impl, true);
      const bool share = installation != nullptr && holds_heap_data(value);
      if (assign_in_place_locked(found->second, value, share)) {
        debug_data_internal::stamp_locked(impl.entries, *found->second.stamp, timestamp);
        debug_data_internal::mark_changed_locked(impl.entries, *found, impl.collecting_locked());
        // `value` still holds what was stored: a websocket is told it, or the share.
        if (share) told_shared = found->second.shared;
      } else {
        if (share) shared = std::make_shared<const DebugValue>(std::move(value));
        replace_locked(impl.entries, found, value, shared, timestamp, impl.collecting_locked());
        told_locked(installation, found->second, value, told_shared);
      }
      stored = true;
    }
  }
  if (!stored && insert_new_key(impl, use, key, value, timestamp, installation, told_shared)) {
    merge_pending(impl);
  }
  if (installation == nullptr) return;
  if (told_shared == nullptr) {
    use.call_each(installation->pushed,
                  [&](DebugDataWebsocket& websocket) { websocket.publish(key, value, timestamp); });
    return;
  }
  // The last websocket gets this publisher's reference to the shared value; the others a copy.
  const DebugDataWebsocket* last = installation->pushed.back();
  use.call_each(installation->pushed, [&](DebugDataWebsocket& websocket) {
    websocket.publish_shared(key, &websocket == last ? std::move(told_shared) : told_shared,
                             timestamp);
  });
}

}  // namespace

void DebugDataInternal::set(std::string key, DebugValue value) {
  if (!DebugData::enabled) return;
  publish(*impl, key, value);
}

void DebugDataInternal::erase(std::string key) {
  EntryMap::node_type removed;  // freed after the unlock
  // The key change, made before the lock (see KeyChanges); freed unused when the key is absent.
  debug_data_internal::KeyChanges gone(1);
  gone.front().erased = true;
  bool merge = false;
  {
    MutexLock lock(impl->mutex);
    Entries& entries = impl->entries;
    const auto found = entries.by_key.find(key);
    if (found == entries.by_key.end()) return;
    // A websocket that collects hears of the erased key. May throw: nothing has changed yet.
    if (impl->collecting_locked()) entries.changes.erased.push_back(std::move(key));
    gone.front().stamp = found->second.stamp;
    entries.pending.splice(entries.pending.end(), gone);
    debug_data_internal::unmark_changed_locked(entries, *found);
    removed = entries.by_key.extract(found);
    merge = debug_data_internal::merge_due_locked(entries);
  }
  if (merge) merge_pending(*impl);
}

bool DebugDataInternal::collect_changes(const DebugDataWebsocket& collector, std::size_t limit,
                                        DebugDataChanges& out) {
  out.erased.clear();
  out.changed.clear();
  out.more = false;
  // A first, short hold tells how much room to make, so that the room (and the boxes for values
  // that the store does not share yet) is made before the holds that collect. Under those holds a
  // value is only moved into its box, never copied: a collection costs other publishers the same
  // whatever the size of the values. A value that the collector let go is still in its box, which
  // the publisher wrote into: boxes are made a few at first and more only when a hold ran out of
  // them, so a collection of such values allocates none.
  std::size_t room = 0;
  {
    MutexLock lock(impl->mutex);
    if (impl->installed == nullptr || impl->installed->collector != &collector) return false;
    room = std::min(limit, impl->entries.changes.count);
  }
  room += room / 8;  // for keys changed meanwhile
  out.changed.reserve(room);
  std::vector<std::shared_ptr<DebugValue>> boxes;
  std::vector<std::string> erased;  // swapped with the log's, so its room is kept for the next
  erased.reserve(out.erased.capacity());
  bool first_hold = true;
  for (std::size_t made = std::min<std::size_t>(room, 64);; made = std::min(room, 4 * made)) {
    try {
      while (boxes.size() < made) boxes.push_back(std::make_shared<DebugValue>());
    } catch (const std::bad_alloc&) {
      if (first_hold) throw;  // nothing taken yet
      out.more = true;        // what earlier holds took is handed over, the rest stays
      return true;
    }
    MutexLock lock(impl->mutex);
    Entries& entries = impl->entries;
    debug_data_internal::ChangeLog& log = entries.changes;
    if (impl->installed == nullptr || impl->installed->collector != &collector) {
      return !first_hold;  // what earlier holds took is handed over
    }
    // The erasures are taken with the first changes. A key erased after that is left to the next
    // collection with the changes that follow it, so that erasures first, then changes is still
    // the order in which they happened.
    if (first_hold) {
      out.erased.swap(log.erased);
      log.erased.swap(erased);
      first_hold = false;
    } else if (!log.erased.empty()) {
      out.more = true;
      return true;
    }
    bool boxed_all = true;
    while (log.first != nullptr && out.changed.size() < std::min(limit, room)) {
      debug_data_internal::EntryNode& node = *log.first;
      Entry& entry = node.second;
      if (!entry.shared) {
        if (boxes.empty()) {
          boxed_all = false;
          break;
        }
        *boxes.back() = std::move(entry.owned);
        entry.shared = std::move(boxes.back());
        boxes.pop_back();
      }
      // Copies the key: may throw (memory exhaustion). What was taken out so far is handed over,
      // the rest stays.
      out.changed.push_back(
          {node.first, entry.shared, entry.stamp->timestamp.load(std::memory_order_relaxed)});
      debug_data_internal::unmark_changed_locked(entries, node);
    }
    if (!boxed_all && made < room) continue;
    out.more = log.first != nullptr;
    return true;
  }
}

std::vector<std::string> DebugDataInternal::get_keys() {
  MutexLock lock(impl->mutex);
  std::vector<std::string> keys;
  keys.reserve(impl->entries.by_key.size());
  for (const auto& entry : impl->entries.by_key) keys.push_back(entry.first);
  return keys;
}

DebugEntry DebugDataInternal::get_with_timestamp(std::string key) {
  MutexLock lock(impl->mutex);
  const auto found = impl->entries.by_key.find(key);
  if (found == impl->entries.by_key.end()) return DebugEntry{};
  return DebugEntry(found->second.value(),
                    found->second.stamp->timestamp.load(std::memory_order_relaxed));
}

bool DebugDataInternal::has(std::string key) {
  MutexLock lock(impl->mutex);
  return impl->entries.by_key.count(key) != 0;
}

std::string DebugDataInternal::get_type(std::string key) {
  MutexLock lock(impl->mutex);
  const auto found = impl->entries.by_key.find(key);
  if (found == impl->entries.by_key.end()) return std::string();
  return type_name(found->second.value());
}

int DebugDataInternal::get_size(std::string key) {
  MutexLock lock(impl->mutex);
  const auto found = impl->entries.by_key.find(key);
  if (found == impl->entries.by_key.end()) return 0;
  return element_count(found->second.value());
}

template <typename T>
T DebugDataInternal::get(std::string key) {
  MutexLock lock(impl->mutex);
  const auto found = impl->entries.by_key.find(key);
  if (found == impl->entries.by_key.end()) return T{};
  if (const T* held = std::get_if<T>(&found->second.value())) return *held;
  return T{};
}

template BLOCKSUPPORT_EXPORT std::string DebugDataInternal::get<std::string>(std::string key);
template BLOCKSUPPORT_EXPORT int DebugDataInternal::get<int>(std::string key);
template BLOCKSUPPORT_EXPORT float DebugDataInternal::get<float>(std::string key);
template BLOCKSUPPORT_EXPORT bool DebugDataInternal::get<bool>(std::string key);
template BLOCKSUPPORT_EXPORT std::vector<int> DebugDataInternal::get<std::vector<int>>(
    std::string key);
template BLOCKSUPPORT_EXPORT std::vector<float> DebugDataInternal::get<std::vector<float>>(
    std::string key);

// ---------------------------------------------------------------------------------------------
// JSON export and snapshot file

namespace {

using debug_data_internal::KeyChanges;
using debug_data_internal::KeyOrder;
using debug_data_internal::KeyStamp;
using SealedChanges = std::vector<std::shared_ptr<const KeyChanges>>;

// Returns the keys of `base` with `changes` applied, in ascending order. A stamp is one key's
// from its addition to its erasure, so the keys are those of `base` and the added ones, less the
// erased ones, whatever the order of the changes; only the added keys are sorted, and then merged
// into `base`'s.
std::shared_ptr<const KeyOrder> merged_order(const KeyOrder& base, const SealedChanges& changes) {
  std::unordered_set<const KeyStamp*> erased;
  std::vector<std::shared_ptr<const KeyStamp>> added;
  for (const auto& sealed : changes) {
    for (const auto& change : *sealed) {
      if (change.erased) {
        erased.insert(change.stamp.get());
      } else {
        added.push_back(change.stamp);
      }
    }
  }
  const auto gone = [&erased](const std::shared_ptr<const KeyStamp>& stamp) {
    return erased.count(stamp.get()) != 0;
  };
  added.erase(std::remove_if(added.begin(), added.end(), gone), added.end());
  const auto by_key = [](const std::shared_ptr<const KeyStamp>& a,
                         const std::shared_ptr<const KeyStamp>& b) { return a->key < b->key; };
  std::sort(added.begin(), added.end(), by_key);
  auto order = std::make_shared<KeyOrder>();
  order->keys.reserve(base.keys.size() + added.size());
  auto next_added = added.begin();
  for (const auto& stamp : base.keys) {
    if (gone(stamp)) continue;
    while (next_added != added.end() && by_key(*next_added, stamp)) {
      order->keys.push_back(std::move(*next_added++));
    }
    order->keys.push_back(stamp);
  }
  std::move(next_added, added.end(), std::back_inserter(order->keys));
  return order;
}

// Returns the keys present when the store's lock was taken, in ascending order, with their
// stamps. Under the lock it only seals the pending key changes (a swap) and takes shared
// references to the key order and the sealed changes; when keys came or went, the changes are
// merged into the order after the unlock, and the result put in place for the next exports under a
// second, as short hold, unless another export put one first. With `reading`, that instant is the
// reading's: it is linked into the store's readings in the same hold, with room made beforehand
// for a kept timestamp of every key present (a hold that finds more keys than there is room for
// gives the lock up, makes more room and tries again). With `merging`, the caller is the thread
// that merge_due_locked chose, and the last hold says the merge is done.
std::shared_ptr<const KeyOrder> export_order(DebugDataInternal::Impl& impl,
                                             debug_data_internal::Reading* reading, bool merging) {
  // Made before the lock: what the pending changes are swapped into, and room for the references.
  auto seal = std::make_shared<KeyChanges>();
  SealedChanges changes;
  changes.reserve(8);
  std::shared_ptr<const KeyOrder> base;
  // The room is first guessed from the last export's count of keys, so that a hold usually
  // suffices.
  std::size_t room = impl.keys_at_last_reading.load(std::memory_order_relaxed);
  for (;;) {
    if (reading != nullptr) reading->kept.reserve(room + room / 8 + 16);
    MutexLock lock(impl.mutex);
    Entries& entries = impl.entries;
    if (reading != nullptr) {
      room = entries.by_key.size();
      impl.keys_at_last_reading.store(room, std::memory_order_relaxed);
      if (reading->kept.capacity() < room) continue;
    }
    if (!entries.pending.empty()) {
      entries.sealed.push_back(seal);  // may throw: nothing has changed yet
      seal->swap(entries.pending);
    }
    base = entries.order;
    changes.assign(entries.sealed.begin(), entries.sealed.end());
    if (reading != nullptr) {
      reading->epoch = ++entries.epoch;
      reading->linked = true;
      reading->next = entries.readings;
      if (entries.readings != nullptr) entries.readings->prev = reading;
      entries.readings = reading;
    }
    if (changes.empty() && merging) entries.merging = false;
    break;
  }
  if (changes.empty()) return base;
  std::shared_ptr<const KeyOrder> merged;
  std::shared_ptr<const KeyOrder> replaced;  // dropped after the unlock, as are the changes
  try {
    merged = merged_order(*base, changes);
  } catch (...) {
    if (merging) {
      MutexLock lock(impl.mutex);
      impl.entries.merging = false;
    }
    throw;
  }
  MutexLock lock(impl.mutex);
  Entries& entries = impl.entries;
  if (merging) entries.merging = false;
  if (entries.order == base) {
    // No other export has put an order in place since, so the first sealed changes are those
    // applied. The references dropped here are not the last: `changes` holds them.
    replaced = std::exchange(entries.order, merged);
    entries.sealed.erase(entries.sealed.begin(),
                         entries.sealed.begin() + static_cast<std::ptrdiff_t>(changes.size()));
  }
  return merged;
}

// Takes `reading` out of the store's readings, under the lock, if export_order linked it in. Once
// it has, no publisher keeps timestamps for it any more: its kept ones are final.
void end_reading(DebugDataInternal::Impl& impl, debug_data_internal::Reading& reading) {
  // Only the export's own thread links and unlinks its reading, so it reads the flag unlocked.
  if (!reading.linked) return;
  MutexLock lock(impl.mutex);
  Entries& entries = impl.entries;
  reading.linked = false;
  (reading.prev != nullptr ? reading.prev->next : entries.readings) = reading.next;
  if (reading.next != nullptr) reading.next->prev = reading.prev;
  reading.next = reading.prev = nullptr;
}

// A reading linked into the store by export_order for one `to_json`, taken out when it goes
// (also when the export fails after linking it).
class ScopedReading {
 public:
  explicit ScopedReading(DebugDataInternal::Impl& impl) : impl_(impl) {}
  ScopedReading(const ScopedReading&) = delete;
  ScopedReading& operator=(const ScopedReading&) = delete;
  ~ScopedReading() { end_reading(impl_, reading_); }

  // Returns the keys at the reading's instant (see export_order).
  std::shared_ptr<const KeyOrder> order() {
    std::shared_ptr<const KeyOrder> keys = export_order(impl_, &reading_, false);
    if (impl_.after_export_takes_keys) impl_.after_export_takes_keys();
    return keys;
  }

  // Ends the reading and returns the timestamps kept for it.
  const std::vector<debug_data_internal::KeptStamp>& end() {
    end_reading(impl_, reading_);
    return reading_.kept;
  }

 private:
  DebugDataInternal::Impl& impl_;
  debug_data_internal::Reading reading_;
};

// The merge only bounds the memory of the key changes: a publication or an erasure that asked
// for it has succeeded whatever becomes of it, so a failure (memory exhaustion) is not passed on,
// and a later change asks again.
void merge_pending(DebugDataInternal::Impl& impl) {
  try {
    export_order(impl, nullptr, true);
  } catch (...) {
    MutexLock lock(impl.mutex);
    impl.entries.merging = false;
  }
}

// Returns an object with the member `member_of(stamp)` for each key of `order`, named by that
// key. The keys come in ascending order, which is the document's own member order, so each
// member is appended at the end without a search.
template <typename MemberOf>
nlohmann::json object_of(const KeyOrder& order, MemberOf member_of) {
  nlohmann::json document = nlohmann::json::object();
  auto& members = document.get_ref<nlohmann::json::object_t&>();
  for (const auto& stamp : order.keys) {
    members.emplace_hint(members.end(), stamp->key, member_of(*stamp));
  }
  return document;
}

// Every value position of the documents holds `dd_to_json` of the value, which is null whatever
// the value, so the exports need no value from the store.
const nlohmann::json& exported_value() {
  static const nlohmann::json value = dd_to_json(DebugValue{});
  return value;
}

}  // namespace

nlohmann::json dd_to_json(const DebugValue& /*value*/) { return nullptr; }

std::string DebugDataInternal::to_json(int indent) {
  ScopedReading reading(*impl);
  const std::shared_ptr<const KeyOrder> order = reading.order();
  if (order->keys.empty()) return "{}";
  // Each timestamp is read after the unlock: the key's latest. Those that publishers replaced
  // since the reading's instant are then taken from what they kept for it, once the reading has
  // ended; every other key has had no publication since that instant, so its latest is the one it
  // had then.
  std::vector<std::uint64_t> timestamps;
  timestamps.reserve(order->keys.size());
  for (const auto& stamp : order->keys) {
    timestamps.push_back(stamp->timestamp.load(std::memory_order_relaxed));
  }
  const auto by_key = [](const std::shared_ptr<const KeyStamp>& listed, const KeyStamp* stamp) {
    return listed->key < stamp->key;
  };
  for (const debug_data_internal::KeptStamp& kept : reading.end()) {
    const auto at = std::lower_bound(order->keys.begin(), order->keys.end(), kept.stamp, by_key);
    if (at != order->keys.end() && at->get() == kept.stamp) {
      timestamps[static_cast<std::size_t>(at - order->keys.begin())] = kept.timestamp;
    }
  }
  std::size_t next = 0;
  const nlohmann::json document = object_of(*order, [&](const KeyStamp&) {
    nlohmann::json member = nlohmann::json::object();
    member["timestamp"] = timestamps[next++];
    member["value"] = exported_value();
    return member;
  });
  return document.dump(indent);
}

std::string DebugDataInternal::to_json_no_timestamps(int indent) {
  const std::shared_ptr<const KeyOrder> order = export_order(*impl, nullptr, false);
  // Unlike to_json, a store without entries gives the null document: "null".
  nlohmann::json document;
  if (!order->keys.empty()) {
    document = object_of(*order, [](const KeyStamp&) { return exported_value(); });
  }
  return document.dump(indent);
}

void DebugDataInternal::fill_map(std::map<std::string, DebugValue>& out) {
  MutexLock lock(impl->mutex);
  for (const auto& [key, entry] : impl->entries.by_key) out[key] = entry.value();
}

namespace {

using debug_data_internal::SnapshotCalls;

// The longest file name (one path component) that Linux file systems take.
constexpr std::size_t kNameMax = 255;
constexpr char kTempMarker[] = "-temp.";
constexpr std::size_t kRandomLetters = 6;

// Returns the part of `path` in front of the temporary file's marker: `path` itself, or, when its
// file name is so long that the marker and the random letters would not fit in one name, `path`
// with its file name cut short enough (and not inside a UTF-8 sequence), so that a temporary name
// fits whenever the target's does.
std::string temp_stem(const std::string& path) {
  const std::size_t name_start = path.rfind('/') + 1;  // 0 when there is no slash
  const std::size_t name_room = kNameMax - (sizeof kTempMarker - 1) - kRandomLetters;
  if (path.size() - name_start <= name_room) return path;
  std::size_t end = name_start + name_room;
  while (end > name_start && (static_cast<unsigned char>(path[end]) & 0xC0) == 0x80) --end;
  return path.substr(0, end);
}

// Creates a file of its own beside `path` for one save: its stem (`path`, shortened if need be),
// "-temp." and six random letters or digits, opened exclusively (an existing file or link of that
// name is never reused). The name is unique per save, so overlapping saves to one path never
// write into each other's file. The mode is 0666 less the umask, as an ordinary new file gets.
// Returns the descriptor, or -1 with the name unspecified.
int create_temp_file(const SnapshotCalls& calls, const std::string& path, std::string& temp_path) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // The exclusive open makes the name safe; the generator only keeps collisions rare. It is
  // seeded from the clock, the process and the thread, since a random device may throw.
  thread_local std::mt19937_64 random{
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 32) ^
      std::hash<std::thread::id>{}(std::this_thread::get_id())};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
  const std::string stem = temp_stem(path) + kTempMarker;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_path = stem;
    for (std::size_t i = 0; i < kRandomLetters; ++i) temp_path += letters[pick(random)];
    const int fd = calls.open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Returns whether `fd`, just created as `temp_path`, is locked by this save and still named so.
// Each save holds a lock on its temporary file until it is renamed or removed, so that a completed
// save can tell the temporary files of killed saves (which nobody holds) from those of saves in
// progress (see remove_abandoned_temp_files). A completed save may take the lock of a file created
// but not yet locked and remove it; the file then is no longer named `temp_path`, and this save
// makes another. A descriptor that cannot be locked at all (a file system without locks) is used
// as it is.
bool hold_temp_file(int fd, const std::string& temp_path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(temp_path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Removes the temporary files beside `path` that saves killed before their rename left: every
// file named by `path`'s temporary stem, the marker and six letters or digits, that no save holds
// locked. Called by a save once its own is renamed. Failures are ignored: a file left over is
// removed by a later save.
void remove_abandoned_temp_files(const std::string& path) {
  const std::string stem = temp_stem(path) + kTempMarker;
  const std::size_t slash = stem.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : stem.substr(0, slash);
  const std::string prefix = stem.substr(slash + 1);  // the whole stem when there is no slash
  DIR* const listing = ::opendir(folder.c_str());
  if (listing == nullptr) return;
  const std::string in_folder = slash == std::string::npos ? std::string() : stem.substr(0, slash + 1);
  while (const dirent* item = ::readdir(listing)) {
    const std::string name = item->d_name;
    if (name.size() != prefix.size() + kRandomLetters || name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    const std::string candidate = in_folder + name;
    const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(candidate.c_str());
    }
    ::close(fd);
  }
  ::closedir(listing);
}

// Returns whether all of `text` was written to `fd`.
bool write_all(const SnapshotCalls& calls, int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = calls.write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

// Synchronises the folder holding `path` to storage, so that a rename in it survives a power cut.
// Returns 0, or the error number of the call that failed.
int sync_folder_of(const SnapshotCalls& calls, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : path.substr(0, slash);
  const int fd = calls.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int synced = calls.fsync(fd) == 0 ? 0 : errno;
  const int closed = calls.close(fd) == 0 ? 0 : errno;
  return synced != 0 ? synced : closed;
}

}  // namespace

void DebugDataInternal::to_file(std::string path, int indent) {
  const SnapshotCalls& calls = impl->snapshot_calls;
  std::string temp_path;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fd = create_temp_file(calls, path, temp_path);
    if (fd < 0 || hold_temp_file(fd, temp_path)) break;
    calls.close(fd);  // removed by another save's clean-up before it was locked
    fd = -1;
  }
  // A second descriptor of the same open file keeps the lock from the close until after the
  // rename, so that no other save's clean-up takes a complete file for a killed save's.
  const int lock_keeper = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  // A temporary file that could not be created, written, synchronised or closed (a missing
  // directory, a full disk, an I/O error) holds no complete snapshot: renaming it would replace
  // the last good one with a partial or empty file, or with one that a power cut could empty, so
  // the rename is skipped and the failure reported as a failed rename. The temporary file of a
  // failed save is removed: each save has its own, so none is reused. The data is synchronised
  // before the rename and the folder after it, so that after a power cut the target holds the
  // previous snapshot or the new one, whatever the file system's ordering of data and renames.
  bool renamed = false;
  if (fd >= 0) {
    std::string text;
    try {
      text = to_json(indent);  // produced once the file exists
    } catch (...) {
      calls.close(fd);
      calls.unlink(temp_path.c_str());
      if (lock_keeper >= 0) ::close(lock_keeper);
      throw;  // the target is untouched; nothing is logged
    }
    const bool written = write_all(calls, fd, text) && calls.fdatasync(fd) == 0;
    renamed =
        (calls.close(fd) == 0) && written && calls.rename(temp_path.c_str(), path.c_str()) == 0;
    if (!renamed) calls.unlink(temp_path.c_str());
  }
  if (lock_keeper >= 0) ::close(lock_keeper);
  if (!renamed) {
    Quenvar::ilog(1) << "Failed to rename temp file when saving debug data.";
    return;
  }
  // The temporary files of saves killed before their rename are removed; ours is held (locked)
  // until its descriptor was closed above, and is renamed by now.
  remove_abandoned_temp_files(path);
  // The new snapshot is in place, but a power cut could still undo the rename.
  if (const int error = sync_folder_of(calls, path)) {
    Quenvar::ilog(1) << "Saved debug data, but could not sync its folder: "
                     << std::generic_category().message(error);
  }
}

// ---------------------------------------------------------------------------------------------
// Text formatting

namespace {

template <typename T>
void write_list(std::ostream& text, const std::vector<T>& items);

void write_element(std::ostream& text, int item) { text << item; }
void write_element(std::ostream& text, float item) { text << static_cast<double>(item); }
void write_element(std::ostream& text, const std::vector<int>& row) { write_list(text, row); }

template <typename T>
void write_list(std::ostream& text, const std::vector<T>& items) {
  text << '[';
  const char* separator = "";
  for (const T& item : items) {
    text << separator;
    write_element(text, item);
    separator = ", ";
  }
  text << ']';
}

// Writes the text of `write` to `os` as one item, so that the pending width pads the whole text
// rather than its first part. The parts are written with `os`'s notation, precision and locale.
template <typename Write>
void write_as_one(std::ostream& os, Write write) {
  std::ostringstream text;
  text.flags(os.flags());
  text.precision(os.precision());
  text.imbue(os.getloc());
  write(text);
  os << text.str();
}

void write_value(std::ostream& os, const std::string& value) { os << value; }
void write_value(std::ostream& os, int value) { os << value; }
void write_value(std::ostream& os, float value) { os << static_cast<double>(value); }
void write_value(std::ostream& os, bool value) { os << value; }

template <typename T>
void write_value(std::ostream& os, const std::vector<T>& value) {
  write_as_one(os, [&value](std::ostream& text) { write_list(text, value); });
}

void write_value(std::ostream& os, const DebugFormats::MultiPlot& value) {
  write_as_one(os, [&value](std::ostream& text) {
    text << "MultiPlot(" << value.keys().size() << " plots)";
  });
}

void write_value(std::ostream& os, DebugFormats::XYdata& value) {
  write_as_one(os,
               [&value](std::ostream& text) { text << "XYdata(" << value.size() << " points)"; });
}

template <typename Image>
void write_image(std::ostream& os, const char* name, const Image& image) {
  write_as_one(os, [&](std::ostream& text) {
    text << name << '(' << image.height() << 'x' << image.width() << ')';
  });
}

void write_value(std::ostream& os, const DebugFormats::BWImage& value) {
  write_image(os, "BWImage", value);
}
void write_value(std::ostream& os, const DebugFormats::RGBImage& value) {
  write_image(os, "RGBImage", value);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, DebugValue value) {
  // std::visit throws std::bad_variant_access for a valueless value.
  std::visit([&os](auto& held) { write_value(os, held); }, value);
  return os;
}

namespace {

// The most digits after the point that the exact value of a float can have: that of the smallest
// subnormal, 2^-149. More digits would only be zeros, and the standard library reserves room for
// all of them on the stack, so a precision of millions overflows it (and INT_MAX prints nothing).
constexpr int kMaxFloatDigits =
    std::numeric_limits<float>::digits - std::numeric_limits<float>::min_exponent;
static_assert(kMaxFloatDigits == 149, "IEEE single precision");

}  // namespace

std::string DebugDataInternal::format_val(DebugValue value, int precision, int width) {
  std::ostringstream text;
  text.precision(static_cast<std::streamsize>(std::min(precision, kMaxFloatDigits)));
  text.width(static_cast<std::streamsize>(width));
  text.setf(std::ios_base::fixed, std::ios_base::floatfield);
  text << std::move(value);
  return text.str();
}

std::string DebugDataInternal::format(std::string key, int precision, int width) {
  MutexLock lock(impl->mutex);
  const auto found = impl->entries.by_key.find(key);
  if (found == impl->entries.by_key.end()) return std::string();
  return format_val(found->second.value(), precision, width);
}

// ---------------------------------------------------------------------------------------------
// C entry points: an inert channel that never reaches the store

namespace {
const char empty_text[] = "";
}  // namespace

extern "C" {
void dd_set_string(const char* /*key*/, const char* /*value*/) {}
void dd_set_int(const char* /*key*/, int /*value*/) {}
void dd_set_float(const char* /*key*/, float /*value*/) {}
void dd_set_bool(const char* /*key*/, bool /*value*/) {}
void dd_set_int_vec(const char* /*key*/, const int* /*values*/, size_t /*count*/) {}
void dd_set_float_vec(const char* /*key*/, const float* /*values*/, size_t /*count*/) {}
const char* dd_get_string(const char* /*key*/) { return empty_text; }
int dd_get_int(const char* /*key*/) { return 0; }
float dd_get_float(const char* /*key*/) { return 0.0f; }
bool dd_get_bool(const char* /*key*/) { return false; }
void dd_get_int_vec(const char* /*key*/, int* /*out*/, size_t /*capacity*/) {}
void dd_get_float_vec(const char* /*key*/, float* /*out*/, size_t /*capacity*/) {}
const char* dd_get_type(const char* /*key*/) { return empty_text; }
int dd_get_size(const char* /*key*/) { return 0; }
void dd_to_file(const char* /*path*/, int /*indent*/) {}
}

// ---------------------------------------------------------------------------------------------
// Block registration and the live view

RegisteredBlock::RegisteredBlock() = default;
RegisteredBlock::RegisteredBlock(Quenvar::Block& block)
    : block_name(std::make_unique<std::string>(block.get_name())) {}
RegisteredBlock::RegisteredBlock(RegisteredBlock&& other) noexcept = default;
RegisteredBlock& RegisteredBlock::operator=(RegisteredBlock&& other) noexcept {
  if (this != &other) block_name = std::move(other.block_name);
  return *this;
}
RegisteredBlock::~RegisteredBlock() = default;

DebugDataWebsocket::~DebugDataWebsocket() = default;
void DebugDataWebsocket::reserved() {}
bool DebugDataWebsocket::pulls() const { return false; }
void DebugDataWebsocket::publish_shared(const std::string& key,
                                        std::shared_ptr<const DebugValue> value,
                                        std::uint64_t timestamp) {
  publish(key, *value, timestamp);
}

std::unique_ptr<DebugDataWebsocket> create_debugdata_websocket(
    std::shared_ptr<DebugDataState> /*state*/) {
  return nullptr;
}

namespace {

// The registered factories. Constant-initialised, so a component may register from its load-time
// constructor whatever the order in which libraries are initialised.
std::atomic<DebugDataWebsocketFactory> registered_factories[kMaxDebugDataWebsocketFactories];

// Logs, in one record, that the registered `factory` threw `failure`, naming the file it lives in
// (the component's library, or the program).
void log_failed_factory(DebugDataWebsocketFactory factory, const std::exception_ptr& failure) {
  std::string reason = "an exception of unknown type";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    reason = error.what();
  } catch (...) {
  }
  const char* file = nullptr;
  Dl_info info{};
  void* address = nullptr;
  static_assert(sizeof address == sizeof factory, "a function's address fits a data pointer");
  std::memcpy(&address, &factory, sizeof address);
  if (dladdr(address, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
    file = info.dli_fname;
    if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
  }
  Quenvar::ilog(2) << "Failed to open websocket of " << (file ? file : "an unknown library") << ": "
                   << reason;
}

}  // namespace

bool add_debugdata_websocket_factory(DebugDataWebsocketFactory factory) noexcept {
  if (factory == nullptr) return false;
  for (auto& slot : registered_factories) {
    if (slot.load() == factory) return true;
  }
  for (auto& slot : registered_factories) {
    DebugDataWebsocketFactory empty = nullptr;
    if (slot.compare_exchange_strong(empty, factory) || empty == factory) return true;
  }
  return false;
}

void remove_debugdata_websocket_factory(DebugDataWebsocketFactory factory) noexcept {
  if (factory == nullptr) return;
  for (auto& slot : registered_factories) {
    DebugDataWebsocketFactory expected = factory;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

RegisteredBlock DebugDataInternal::register_block(
    Quenvar::Block& block, const Quenvar::BlockConfiguration& first_config,
    const Quenvar::BlockConfiguration& second_config) {
  ScopedUse use(*impl);
  const Installation* installation = nullptr;
  {
    MutexLock lock(impl->mutex);
    installation = use.take_locked(*impl, false);
  }
  if (installation == nullptr) {
    Quenvar::ilog(4) << "DebugData: Failed to register block: " << block.get_name()
                     << ". Websocket is null.";
    return RegisteredBlock();
  }
  // Every websocket's handle names the same block: the first is returned.
  RegisteredBlock first;
  bool have_first = false;
  use.call_each(installation->websockets, [&](DebugDataWebsocket& websocket) {
    RegisteredBlock handle = websocket.register_block(block, first_config, second_config);
    if (!have_first) first = std::move(handle);
    have_first = true;
  });
  return first;
}

void DebugDataInternal::unregister_block(std::string name) noexcept {
  ScopedUse use(*impl);
  const Installation* installation = nullptr;
  {
    MutexLock lock(impl->mutex);
    installation = use.take_locked(*impl, false);
  }
  if (installation == nullptr) return;
  // Each websocket gets a copy of the name; when one cannot be made (memory exhaustion), the
  // remaining websockets are not told: unregistration never throws.
  for (const auto& websocket : installation->websockets) {
    if (use.abandoned()) return;
    std::string copy;
    try {
      copy = name;
    } catch (const std::bad_alloc&) {
      return;
    }
    websocket->unregister_block(std::move(copy));
  }
}

void DebugDataInternal::unregister_block(Quenvar::Block& block) noexcept {
  unregister_block(std::string(block.get_name()));
}

void DebugDataInternal::start_websocket() {
  const std::shared_ptr<DebugDataState> state = impl->state;
  std::vector<std::shared_ptr<DebugDataWebsocket>> made;
  try {
    if (auto own = create_debugdata_websocket(state)) made.push_back(std::move(own));
  } catch (...) {
    Quenvar::ilog(2) << "Failed to open websocket.";
    return;  // the installed live view stays
  }
  // A component whose factory fails is left out; the others are installed.
  for (auto& slot : registered_factories) {
    const DebugDataWebsocketFactory factory = slot.load();
    if (factory == nullptr) continue;
    try {
      if (auto websocket = factory(state, *this)) made.push_back(std::move(websocket));
    } catch (...) {
      log_failed_factory(factory, std::current_exception());
    }
  }
  impl->install(debug_data_internal::installation_of(std::move(made)));
}

void DebugDataInternal::stop_websocket() { impl->install(nullptr); }
