// The debug-data store: value model, publishing and reading, block registration and the live-view
// hook.
#include "debug_data.h"

#include <chrono>
#include <new>
#include <type_traits>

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
  return debug_data_detail::switch_files_present("/run/zelq-features/devel",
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
    case 0: return "string";
    case 1: return "int";
    case 2: return "float";
    case 3: return "bool";
    case 4: return "IntVector";
    case 6: return "FloatVector";
    default: return "unknown";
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

DebugDataInternal::DebugDataInternal() : impl(std::make_shared<Impl>()) {}

DebugDataInternal::~DebugDataInternal() { stop_websocket(); }

// ---------------------------------------------------------------------------------------------
// Publishing and reading

void DebugDataInternal::set(std::string key, DebugValue value) {
  if (!DebugData::enabled) return;
  const std::uint64_t timestamp = now_ms();

  // The caller's value is needed after storing only when a live view is to be told; otherwise it
  // is moved into the store. The copy is made before the lock is taken so that publishers hold
  // the lock for the map work alone, and so that a failed copy leaves the entries untouched.
  const bool notify = impl->may_have_websocket();
  DebugValue stored = notify ? value : std::move(value);
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    DebugEntry& entry = impl->entries.try_emplace(key).first->second;
    entry.first = std::move(stored);
    entry.second = timestamp;
  }
  if (!notify) return;
  if (const auto websocket = impl->current_websocket()) {
    websocket->publish(key, value, timestamp);
  }
}

void DebugDataInternal::erase(std::string key) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->entries.erase(key);
}

std::vector<std::string> DebugDataInternal::get_keys() {
  std::lock_guard<std::mutex> lock(impl->mutex);
  std::vector<std::string> keys;
  keys.reserve(impl->entries.size());
  for (const auto& entry : impl->entries) keys.push_back(entry.first);
  return keys;
}

DebugEntry DebugDataInternal::get_with_timestamp(std::string key) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  const auto found = impl->entries.find(key);
  if (found == impl->entries.end()) return DebugEntry{};
  return found->second;
}

bool DebugDataInternal::has(std::string key) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->entries.count(key) != 0;
}

std::string DebugDataInternal::get_type(std::string key) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  const auto found = impl->entries.find(key);
  if (found == impl->entries.end()) return std::string();
  return type_name(found->second.first);
}

int DebugDataInternal::get_size(std::string key) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  const auto found = impl->entries.find(key);
  if (found == impl->entries.end()) return 0;
  return element_count(found->second.first);
}

template <typename T>
T DebugDataInternal::get(std::string key) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  const auto found = impl->entries.find(key);
  if (found == impl->entries.end()) return T{};
  if (const T* held = std::get_if<T>(&found->second.first)) return *held;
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

std::string DebugDataInternal::to_json(int /*indent*/) {
  // Placeholder until the JSON export lands: the document of an empty store.
  return "{}";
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

std::unique_ptr<DebugDataWebsocket> create_debugdata_websocket(
    std::shared_ptr<DebugDataState> /*state*/) {
  return nullptr;
}

RegisteredBlock DebugDataInternal::register_block(
    Quenvar::Block& block, const Quenvar::BlockConfiguration& first_config,
    const Quenvar::BlockConfiguration& second_config) {
  if (const auto websocket = impl->current_websocket()) {
    return websocket->register_block(block, first_config, second_config);
  }
  Quenvar::ilog(4) << "DebugData: Failed to register block: " << block.get_name()
                   << ". Websocket is null.";
  return RegisteredBlock();
}

void DebugDataInternal::unregister_block(std::string name) noexcept {
  const auto websocket = impl->current_websocket();
  if (!websocket) return;
  std::string copy;
  try {
    copy = name;
  } catch (const std::bad_alloc&) {
    return;  // The websocket is not told; unregistration never throws.
  }
  websocket->unregister_block(std::move(copy));
}

void DebugDataInternal::unregister_block(Quenvar::Block& block) noexcept {
  unregister_block(std::string(block.get_name()));
}

void DebugDataInternal::start_websocket() {
  std::shared_ptr<DebugDataWebsocket> created;
  try {
    created = create_debugdata_websocket(impl->state);
  } catch (...) {
    Quenvar::ilog(2) << "Failed to open websocket.";
    return;
  }
  // The replaced websocket is destroyed here, outside the lock (or by the last publisher still
  // using it).
  impl->replace_websocket(std::move(created));
}

void DebugDataInternal::stop_websocket() { impl->replace_websocket(nullptr); }
