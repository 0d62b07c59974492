// Debug data: a process-wide store in which blocks publish named values while they run.
//
// Each key holds the latest `DebugValue` published under it and the time of that publication, in
// milliseconds of the monotonic clock. Publishing is meant for development devices: the library
// decides once, when it is loaded, whether this is one (`debug_data_enabled()`), and on any other
// device every `set` returns at once and the store stays empty.
//
// Tests and workstations, which lack the switch files, turn publishing on themselves:
//
// clang-format off
//   DebugData::enabled = true;
//   DebugDataInternal& store = debug_data();
//   store.set("frame", 42);
//   store.set("spectrum", std::vector<float>{0.5f, 1.5f});
//   int frame = store.get<int>("frame");              // 42
//   float wrong = store.get<float>("frame");          // 0.0: no conversion between alternatives
//   std::string text = store.format("frame", 2, 5);   // "   42"
//   std::string doc = store.to_json(-1);
//   // {"frame":{"timestamp":...,"value":null},"spectrum":{"timestamp":...,"value":null}}
//   store.to_file("/tmp/debug.json", 2);              // via /tmp/debug.json-temp.XXXXXX, renamed
// clang-format on
//
// The JSON export and the snapshot file carry keys and timestamps only: every value in them is
// null. Read values with `get`, `get_with_timestamp`, `format` or `fill_map`. The structured types
// of `DebugFormats` hold no data at all.
//
// Contract: every operation is thread-safe and may be called from any thread; each store has one
// lock, which it never holds while it calls a live view's websocket or the host framework. Reads
// never fail for an absent key or a value of another alternative; they return the type's default.
// The store never logs from its own operations. Standard-library exceptions (lock failure, memory
// exhaustion) pass through unchanged and leave the store as it was.
//
// Fork: a child forked without exec, also while other threads publish, gets every store as it was
// at the fork, unlocked, and may publish, export and exit. It has no live view: the websockets the
// parent had installed are never called or destroyed in the child (their threads are not there),
// and the child's copies of their listening socket, its viewers' connections, the live view's
// wake-up descriptor and the locked recording files are let go at the fork (so the port and the
// locks are free, and viewers see their connections close, once the parent stops its own); their
// few other descriptors (the random device libwebsockets reads) stay open until the child exits
// or execs. The child may start its own.
#ifndef BLOCKSUPPORT_DEBUG_DATA_H
#define BLOCKSUPPORT_DEBUG_DATA_H

#include "blocksupport_export.h"

#ifdef __cplusplus

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// Declares `nlohmann::json`; include <nlohmann/json.hpp> to use the result of `dd_to_json`.
#include <nlohmann/json_fwd.hpp>

#include "quenvar_host.h"

// Structured debug values. Each object always describes an empty plot set, an empty series or a
// 0 by 0 image, whatever it was constructed with: constructors ignore their arguments and no
// operation adds data. The only state that changes is the object's one spare element, to which
// every element accessor returns a reference. None of these operations allocates, throws or logs.
namespace DebugFormats {

// The element type of the series and images.
using Element = float;

// A named set of plots.
class BLOCKSUPPORT_EXPORT MultiPlot {
 public:
  MultiPlot();
  // Accepts a plot name and leaves the object unchanged.
  void add_plot(std::string key);
  // Returns the plot names: always empty.
  std::vector<std::string> keys() const;

 private:
  std::vector<std::string> plot_keys;
};

// An x/y point series.
class BLOCKSUPPORT_EXPORT XYdata {
 public:
  // `n` is not used.
  explicit XYdata(int n);
  // Return the spare element, for every index.
  Element& x(int i);
  Element& y(int i);
  // Returns the number of points: always 0.
  std::size_t size();
  // Return the coordinates: always empty.
  std::vector<Element> x_vec() const;
  std::vector<Element> y_vec() const;

 private:
  std::vector<Element> x_values;
  std::vector<Element> y_values;
  Element spare_value;
};

// A single-channel image.
class BLOCKSUPPORT_EXPORT BWImage {
 public:
  // Both arguments are not used.
  BWImage(int height, int width);
  // Return the image's dimensions: always 0.
  int height() const;
  int width() const;
  // Returns the spare element, for every pair of coordinates.
  Element& operator()(int row, int column);
  // Returns the pixels: always empty.
  std::vector<Element> data() const;

 private:
  int image_height;
  int image_width;
  Element spare_value;
  std::vector<Element> pixel_values;
};

// A three-channel image.
class BLOCKSUPPORT_EXPORT RGBImage {
 public:
  // Both arguments are not used.
  RGBImage(int height, int width);
  // Return the image's dimensions: always 0.
  int height() const;
  int width() const;
  // Return the same spare element, for every channel and pair of coordinates.
  Element& r(int row, int column);
  Element& g(int row, int column);
  Element& b(int row, int column);
  // Return the channels: always empty.
  std::vector<Element> r_vec() const;
  std::vector<Element> g_vec() const;
  std::vector<Element> b_vec() const;

 private:
  int image_height;
  int image_width;
  Element spare_value;
  std::vector<Element> red_values;
  std::vector<Element> green_values;
  std::vector<Element> blue_values;
};

}  // namespace DebugFormats

// One published value. The order of the alternatives is part of the interface: the store's type
// names and sizes, the text formatting and the JSON export dispatch on the index. A
// default-constructed value holds the empty string.
using DebugValue = std::variant<std::string,                    // 0  "string"
                                int,                            // 1  "int"
                                float,                          // 2  "float"
                                bool,                           // 3  "bool"
                                std::vector<int>,               // 4  "IntVector"
                                std::vector<std::vector<int>>,  // 5  "unknown"
                                std::vector<float>,             // 6  "FloatVector"
                                DebugFormats::MultiPlot,        // 7  "unknown"
                                DebugFormats::XYdata,           // 8  "unknown"
                                DebugFormats::BWImage,          // 9  "unknown"
                                DebugFormats::RGBImage>;        // 10 "unknown"

// A stored value with its timestamp in milliseconds of the monotonic clock.
using DebugEntry = std::pair<DebugValue, std::uint64_t>;

struct DebugDataSession;
struct DebugDataBlockInfo;

// Record shared between the store and its live-view websocket. The store creates it empty and
// never touches the maps; they are the websocket's to use and to guard.
struct BLOCKSUPPORT_EXPORT DebugDataState {
  std::map<std::string, std::uint64_t> counters;
  std::map<std::string, std::shared_ptr<DebugDataSession>> sessions;
  std::map<std::string, std::shared_ptr<DebugDataSession>> pending_sessions;
  std::map<std::string, std::shared_ptr<DebugDataBlockInfo>> blocks;
};

// Handle returned by block registration: holds the registered block's name, or nothing.
// Movable, not copyable. Dropping a handle does not unregister the block.
class BLOCKSUPPORT_EXPORT RegisteredBlock {
 public:
  // An empty handle.
  RegisteredBlock();
  // A handle holding a copy of the block's name; does not contact the store.
  explicit RegisteredBlock(Quenvar::Block& block);
  RegisteredBlock(RegisteredBlock&& other) noexcept;
  // Takes over `other`'s name and leaves it empty; moving a handle onto itself changes nothing.
  RegisteredBlock& operator=(RegisteredBlock&& other) noexcept;
  RegisteredBlock(const RegisteredBlock&) = delete;
  RegisteredBlock& operator=(const RegisteredBlock&) = delete;
  ~RegisteredBlock();

  // Returns the held name, or null for an empty handle.
  const std::string* name() const { return block_name.get(); }

 private:
  std::unique_ptr<std::string> block_name;
};

// Interface of a live viewer fed by the store. A websocket must accept every operation from any
// thread, also concurrently; `publish` is called without the store's lock held.
//
// A websocket is told of publications in one of two ways. By default the store pushes: while it
// is installed, `set` calls its `publish` (or `publish_shared`) once per stored publication, on
// the publisher's thread (a recorder, which must see every publication, works so). A websocket
// whose `pulls()` is true is never called by `set`: the store only marks the entry changed, under
// the lock `set` holds anyway, and the websocket takes the changed entries and the erased keys
// itself, on its own thread and schedule, with `DebugDataInternal::collect_changes` on the store
// that started it (the live view works so: a publisher then pays next to nothing for it, and a
// key erased is reported as such). Every key present when a pulling websocket is installed counts
// as changed, so its first collections report the whole store, also after a restart. Of several
// websockets installed together (several factories), the first that pulls collects; the others
// are pushed to, whatever their `pulls()`. A websocket is called from several threads at once,
// never with the store's lock held; it may stop or restart the live view from inside its own
// calls (see `stop_websocket`).
class BLOCKSUPPORT_EXPORT DebugDataWebsocket {
 public:
  virtual ~DebugDataWebsocket();
  // Told of every stored publication, with the timestamp the store recorded; never called for a
  // websocket that collects (see above).
  virtual void publish(const std::string& key, const DebugValue& value,
                       std::uint64_t timestamp) = 0;
  virtual RegisteredBlock register_block(Quenvar::Block& block,
                                         const Quenvar::BlockConfiguration& first_config,
                                         const Quenvar::BlockConfiguration& second_config) = 0;
  // Reserved: the store never calls it. The default does nothing.
  virtual void reserved();
  virtual void unregister_block(std::string name) noexcept = 0;
  // Returns whether this websocket collects changes itself instead of being told through
  // `publish`. Asked at most once, when the store installs it (not at all once another websocket
  // installed with it collects); the default is false.
  virtual bool pulls() const;
  // Called by `set` in place of `publish` for a value that holds heap data (a text, an array, a
  // structure): the store moved the value into `value`, which it keeps as the key's value and
  // never changes, so a websocket may hold on to it after the call instead of copying it. The
  // default calls `publish(key, *value, timestamp)`.
  virtual void publish_shared(const std::string& key, std::shared_ptr<const DebugValue> value,
                              std::uint64_t timestamp);
};

// One changed key as `DebugDataInternal::collect_changes` hands it over: its current value, shared
// with the store (which never changes a value it shares; a later `set` replaces it), with that
// value's timestamp.
struct DebugDataChange {
  std::string key;
  std::shared_ptr<const DebugValue> value;
  std::uint64_t timestamp = 0;
};

// What a collection hands over: the keys erased and the keys changed since the previous one.
// Apply `erased` first: a key erased and then published again is in both.
struct DebugDataChanges {
  std::vector<std::string> erased;
  std::vector<DebugDataChange> changed;
  // Whether changed keys were left for the next collection (more changed than its limit).
  bool more = false;
};

// Returns the live-view websocket for `state`. This library offers no live view: the result is
// always empty.
BLOCKSUPPORT_EXPORT std::unique_ptr<DebugDataWebsocket> create_debugdata_websocket(
    std::shared_ptr<DebugDataState> state);

class DebugDataInternal;

// Factory of an optional component (the live view, the recorder): returns the component's
// websocket for `store`, the store that is starting it, or null to stay out (switched off, not
// configured). `state` is that store's shared record.
using DebugDataWebsocketFactory = std::unique_ptr<DebugDataWebsocket> (*)(
    std::shared_ptr<DebugDataState> state, DebugDataInternal& store);

// The most factories registered at once.
inline constexpr int kMaxDebugDataWebsocketFactories = 4;

// Registers `factory` with every store: each later `start_websocket()` asks it, after
// `create_debugdata_websocket`, for a websocket. Where several yield one, the store tells each of
// them, in the order of registration. Returns whether `factory` is registered afterwards: true
// also when it already was, false when `kMaxDebugDataWebsocketFactories` others are. A component
// registers itself when its library is loaded; thread-safe, and usable before any store exists.
BLOCKSUPPORT_EXPORT bool add_debugdata_websocket_factory(
    DebugDataWebsocketFactory factory) noexcept;

// Unregisters `factory`, if registered; websockets it made stay installed until replaced or
// stopped. A component that can be unloaded calls it first. Thread-safe.
BLOCKSUPPORT_EXPORT void remove_debugdata_websocket_factory(
    DebugDataWebsocketFactory factory) noexcept;

// Returns whether this is a development device: both "/run/zelq-features/devel" and
// "/etc/orkd/debug_data" exist (as entries of any kind; symbolic links are followed). A path whose
// status cannot be determined counts as absent.
BLOCKSUPPORT_EXPORT bool debug_data_enabled();

// Root of the store's class chain; holds the two process-wide switches.
class BLOCKSUPPORT_EXPORT DebugData {
 public:
  // Whether `set` publishes. Set once from `debug_data_enabled()` when the library is loaded;
  // false before that. A plain variable: any code may assign it, without synchronisation.
  static bool enabled;
  // Channel number stored by `set_debug_data_channel`; nothing in the library reads it.
  static int channel;

  virtual ~DebugData();
};

// The store's interface.
class BLOCKSUPPORT_EXPORT IDebugDataInternal : public DebugData {
 public:
  // Returns the process-wide store.
  static IDebugDataInternal& get_instance();

  // Publishes `value` under `key` with the current timestamp; does nothing while
  // `DebugData::enabled` is false. Exceptions from a websocket's `publish` pass through after the
  // value has been stored.
  virtual void set(std::string key, DebugValue value) = 0;
  // Removes the key's entry, if there is one.
  virtual void erase(std::string key) = 0;
  // Registers the block with the live view. Without one, logs the refusal at level 4 and returns
  // an empty handle.
  virtual RegisteredBlock register_block(Quenvar::Block& block,
                                         const Quenvar::BlockConfiguration& first_config,
                                         const Quenvar::BlockConfiguration& second_config) = 0;
  // Replaces the live view with what `create_debugdata_websocket` and the registered factories
  // make (see add_debugdata_websocket_factory), then destroys the replaced websockets as
  // `stop_websocket` does. When `create_debugdata_websocket` throws, logs "Failed to open
  // websocket." at level 2 and keeps the installed live view; a registered factory that throws is
  // left out, with one record at level 2 naming the file it lives in and the exception's text,
  // and the others are installed.
  virtual void start_websocket() = 0;
  // Destroys the live view, if one is installed, on this thread before returning, once no other
  // thread calls its websockets any more (it waits without spinning; publishers never run its
  // destructor). A websocket may stop or restart the live view from inside its own `publish` or
  // registration calls: the stop then returns without waiting for that call, the websockets are
  // told nothing more, and they are destroyed on that thread once the call has returned into the
  // store, before the `set` (or registration) that made it returns.
  virtual void stop_websocket() = 0;
  // Returns every key in ascending byte order.
  virtual std::vector<std::string> get_keys() = 0;
  // Returns a copy of the key's value and timestamp, or (empty string, 0) when it is absent.
  virtual DebugEntry get_with_timestamp(std::string key) = 0;
  // Returns the whole store as a JSON document with timestamps (see DebugDataInternal).
  virtual std::string to_json(int indent) = 0;
};

// The store. Keys are arbitrary byte strings, the empty one included, ordered byte by byte.
class BLOCKSUPPORT_EXPORT DebugDataInternal : public IDebugDataInternal {
 public:
  // Returns the process-wide store, created on the first call (thread-safely) and destroyed at
  // process exit.
  static DebugDataInternal& get_instance();

  // A store of its own, independent of the process-wide one.
  DebugDataInternal();
  ~DebugDataInternal() override;

  DebugDataInternal(const DebugDataInternal&) = delete;
  DebugDataInternal& operator=(const DebugDataInternal&) = delete;

  void set(std::string key, DebugValue value) override;
  void erase(std::string key) override;
  RegisteredBlock register_block(Quenvar::Block& block,
                                 const Quenvar::BlockConfiguration& first_config,
                                 const Quenvar::BlockConfiguration& second_config) override;
  void start_websocket() override;
  void stop_websocket() override;
  std::vector<std::string> get_keys() override;
  DebugEntry get_with_timestamp(std::string key) override;

  // Returns whether the key has an entry.
  bool has(std::string key);
  // Returns the type name of the key's value ("string", "int", "float", "bool", "IntVector",
  // "FloatVector", or "unknown" for the other alternatives), or "" when the key is absent.
  std::string get_type(std::string key);
  // Returns the number of elements of an IntVector or FloatVector value (its low 32 bits), 1 for
  // any other value, or 0 when the key is absent.
  int get_size(std::string key);
  // Returns the key's value when it holds exactly the alternative T, otherwise T's default.
  // Defined for std::string, int, float, bool, std::vector<int> and std::vector<float> only.
  template <typename T>
  T get(std::string key);

  // For the installed websocket that pulls (see DebugDataWebsocket), and no other: replaces
  // `out` with the keys erased since the previous collection and up to `limit` of the keys
  // changed since then, oldest change first, each with its current value (shared with the store,
  // never copied) and timestamp; the keys left over stay changed for the next call. Returns false,
  // with `out` emptied, when `collector` is not that websocket (not installed yet, or replaced).
  // Holds the store's lock to take the keys and references, in time proportional to the keys
  // handed over (and once, before that, to look how many there are), never to the keys in the
  // store or the size of their values; call it on the websocket's own thread.
  bool collect_changes(const DebugDataWebsocket& collector, std::size_t limit,
                       DebugDataChanges& out);

  // Tells the live view, if any, that the named block is gone.
  void unregister_block(std::string name) noexcept;
  void unregister_block(Quenvar::Block& block) noexcept;

  // JSON export. Every value position holds `dd_to_json` of the value, that is null, so an export
  // needs only the keys and their timestamps, and holds the store's lock only to take shared
  // references: to a ready-made list of the keys in key order and to the keys added or erased
  // since it was made (after keys came or went, the export merges them into a new list after the
  // unlock, sorting only the new ones, and puts it in place for the next exports). Each key's
  // timestamp is kept where `set` writes it under the lock and the export reads it after the
  // unlock, so no timestamp is copied under the lock either; a `set` that is the first to change
  // a key's timestamp since an export took the lock keeps the replaced one for that export, in
  // room the export made before the lock. A publisher therefore waits for an export about as long
  // as for another publisher, whatever the number of keys.
  // The returned text is the state of the store at one instant, the export's hold of the lock:
  // exactly the keys present then, each with the timestamp it had then; what is set or erased
  // after that instant is not in it.
  // Members are in ascending byte order of the keys, which are escaped by the JSON library's
  // rules (non-ASCII UTF-8 is written unescaped). `indent` below 0 gives one line; 0 or more puts
  // each member on a line of its own, indented by `indent` spaces per level.
  // Throws nlohmann::json::type_error when a key is not valid UTF-8; the store is unchanged.
  //
  // Returns {"key":{"timestamp":<ms>,"value":null},...}; "{}" for a store without entries.
  std::string to_json(int indent) override;
  // Returns {"key":null,...}; "null" for a store without entries.
  std::string to_json_no_timestamps(int indent);
  // Copies every current value into `out`, replacing values held under the store's keys and
  // keeping the other elements of `out`. Holds the store's lock for the whole walk; `out` must
  // not be used by another thread meanwhile.
  void fill_map(std::map<std::string, DebugValue>& out);

  // Saves `to_json(indent)` to `path` in one step: the text is written to a temporary file of
  // this save's own, `path` + "-temp." + six random letters or digits, created exclusively beside
  // the target, which is then renamed over `path`. When the target's file name is longer than
  // 243 bytes, the temporary name takes only its first 243 bytes (fewer, not to cut a UTF-8
  // sequence), so that any target name that fits in 255 bytes can be saved. The file's data is
  // synchronised to storage before the rename and its folder after it, so that even after a power
  // cut a reader sees the previous snapshot or a new one, never a partial or empty file, also
  // while several threads save to one path. The new file has mode 0666 less the umask. When the
  // temporary file cannot be created, written, synchronised or closed (a missing directory, a full
  // disk, an I/O error) the rename is skipped and the previous snapshot stays; that failure, like a
  // failed rename, logs "Failed to rename temp file when saving debug data." at level 1 once. A
  // folder that cannot be opened or synchronised after the rename (no read permission on it, an
  // I/O error) leaves the new snapshot in place but not known to survive a power cut: that logs
  // "Saved debug data, but could not sync its folder: " and the reason (the C library's text of
  // the error) at level 1 once. Either way it returns normally. The temporary file of a failed
  // save is removed. Exceptions of `to_json` pass through with the target untouched and the
  // temporary file removed.
  void to_file(std::string path, int indent);

  // Returns `format_val` of the key's value, or "" when the key is absent. Holds the store's lock
  // for the whole call.
  std::string format(std::string key, int precision, int width);
  // Returns the text that `operator<<` writes for `value` to a fresh stream set to fixed-point
  // notation with `precision` digits after the point (6 when below 0; at most 149, the most that
  // the exact value of a float can have, so a larger precision gives the same text as 149) and a
  // minimum width of `width` characters, padded with spaces in front. Uses nothing of the store.
  std::string format_val(DebugValue value, int precision, int width);

  struct Impl;

 private:
  friend struct DebugDataTestAccess;

  std::shared_ptr<Impl> impl;
};

extern template BLOCKSUPPORT_EXPORT std::string DebugDataInternal::get<std::string>(
    std::string key);
extern template BLOCKSUPPORT_EXPORT int DebugDataInternal::get<int>(std::string key);
extern template BLOCKSUPPORT_EXPORT float DebugDataInternal::get<float>(std::string key);
extern template BLOCKSUPPORT_EXPORT bool DebugDataInternal::get<bool>(std::string key);
extern template BLOCKSUPPORT_EXPORT std::vector<int> DebugDataInternal::get<std::vector<int>>(
    std::string key);
extern template BLOCKSUPPORT_EXPORT std::vector<float> DebugDataInternal::get<std::vector<float>>(
    std::string key);

// Returns the process-wide store.
BLOCKSUPPORT_EXPORT DebugDataInternal& debug_data();

// Returns the JSON form of one value: null, for every alternative.
BLOCKSUPPORT_EXPORT nlohmann::json dd_to_json(const DebugValue& value);

// Writes `value` as text with the stream's settings and returns `os`. Scalars are written as the
// stream writes them: a string's bytes unquoted, an int, a float widened to double, a bool as 1 or
// 0 (words with boolalpha). The other alternatives are written as one text, to which the pending
// width applies as a whole:
//   vectors         "[1, 2, 3]", each element with the stream's notation and precision;
//                   nested vectors as nested brackets, "[[1, 2], []]"; an empty one as "[]"
//   MultiPlot       "MultiPlot(<n> plots)"
//   XYdata          "XYdata(<n> points)"
//   BWImage         "BWImage(<height>x<width>)"
//   RGBImage        "RGBImage(<height>x<width>)"
// Throws std::bad_variant_access for a valueless `value`.
BLOCKSUPPORT_EXPORT std::ostream& operator<<(std::ostream& os, DebugValue value);

// Argument-dependent lookup searches DebugFormats for a DebugValue (it names the namespace's
// types), so this makes `os << value` find the operator from any namespace, also one that
// declares an operator<< of its own.
namespace DebugFormats {
using ::operator<<;
}  // namespace DebugFormats

#endif  // __cplusplus

// C entry points. This part of the header is valid C.
#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Stores `channel` in DebugData::channel.
BLOCKSUPPORT_EXPORT void set_debug_data_channel(int channel);
// Starts (true) or stops (false) the live view of the process-wide store.
BLOCKSUPPORT_EXPORT void set_debug_data_ws(bool on);

// The dd_ functions are a separate, inert channel: they never reach the store. Setters and
// dd_to_file do nothing; getters return 0, 0.0, false or the empty string without reading their
// arguments, and the vector getters write nothing into `out`. None of them allocates, locks, logs
// or fails. `key` and `path` are NUL-terminated strings; `values` and `out` point to `count` and
// `capacity` elements.
BLOCKSUPPORT_EXPORT void dd_set_string(const char* key, const char* value);
BLOCKSUPPORT_EXPORT void dd_set_int(const char* key, int value);
BLOCKSUPPORT_EXPORT void dd_set_float(const char* key, float value);
BLOCKSUPPORT_EXPORT void dd_set_bool(const char* key, bool value);
BLOCKSUPPORT_EXPORT void dd_set_int_vec(const char* key, const int* values, size_t count);
BLOCKSUPPORT_EXPORT void dd_set_float_vec(const char* key, const float* values, size_t count);
// Returns the address of one static empty string, the same on every call and the same as
// dd_get_type's; it lives for the whole process and must be neither written nor freed.
BLOCKSUPPORT_EXPORT const char* dd_get_string(const char* key);
// Returns 0.
BLOCKSUPPORT_EXPORT int dd_get_int(const char* key);
// Returns 0.0.
BLOCKSUPPORT_EXPORT float dd_get_float(const char* key);
// Returns false.
BLOCKSUPPORT_EXPORT bool dd_get_bool(const char* key);
// Write nothing: `out` keeps its contents.
BLOCKSUPPORT_EXPORT void dd_get_int_vec(const char* key, int* out, size_t capacity);
BLOCKSUPPORT_EXPORT void dd_get_float_vec(const char* key, float* out, size_t capacity);
// Returns the static empty string of dd_get_string.
BLOCKSUPPORT_EXPORT const char* dd_get_type(const char* key);
// Returns 0.
BLOCKSUPPORT_EXPORT int dd_get_size(const char* key);
// Does nothing; no file is created or written.
BLOCKSUPPORT_EXPORT void dd_to_file(const char* path, int indent);

#ifdef __cplusplus
}
#endif

#endif  // BLOCKSUPPORT_DEBUG_DATA_H
