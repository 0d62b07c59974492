#include "status_cache.h"

#include <statuscache.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <utility>

std::int64_t StatusCache::n_instances = 0;

namespace {

// Guards `n_instances` together with the release of the store's memory, so that blocks may create
// and destroy objects from their own threads: the count is exact, and the memory is released only
// when no object lives and none is being constructed (a construction holds it from creating its
// group to being counted, so a release cannot drop a group that a new object is setting up).
std::mutex& count_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

StatusCache::StatusCache(std::string group, std::string entry, int length)
    : group_name(std::move(group)), entry_name(std::move(entry)), max_length(length) {
  if (max_length < 0) {
    throw std::invalid_argument("Negative max_length for scache group: " + group_name);
  }
  const std::lock_guard<std::mutex> lock(count_mutex());
  // Sizes are computed in 64 bits so that a max_length near INT_MAX cannot overflow.
  const auto length64 = static_cast<std::int64_t>(max_length);
  const std::int64_t group_size = static_cast<std::int64_t>(group_name.size()) +
                                  static_cast<std::int64_t>(entry_name.size()) + length64 + 2;
  if (sc_create_group(group_name.c_str(), group_size, 0, length64 + 2) < 0 && errno != EEXIST) {
    throw std::runtime_error("Failed to create scache group: " + group_name);
  }
  set(std::string(static_cast<std::size_t>(max_length), ' '), true);
  // Counted only once the object is fully set up: a throwing constructor leaves no object.
  ++n_instances;
}

StatusCache::StatusCache(const StatusCache& other)
    : group_name(other.group_name),
      entry_name(other.entry_name),
      last_value(other.last_value),
      max_length(other.max_length) {
  const std::lock_guard<std::mutex> lock(count_mutex());
  ++n_instances;
}

// The moved-from object is still destroyed, and its destructor counts it out, so it is counted in
// here.
StatusCache::StatusCache(StatusCache&& other) noexcept
    : group_name(std::move(other.group_name)),
      entry_name(std::move(other.entry_name)),
      last_value(std::move(other.last_value)),
      max_length(other.max_length) {
  const std::lock_guard<std::mutex> lock(count_mutex());
  ++n_instances;
}

StatusCache::~StatusCache() {
  const std::lock_guard<std::mutex> lock(count_mutex());
  if (--n_instances == 0) sc_release_memory();
}

void StatusCache::set(std::string value, bool flag) {
  const auto length = static_cast<std::size_t>(max_length);
  if (value.size() > length) value.resize(length);
  if (value == last_value) return;

  sc_entry entry{entry_name.c_str(), static_cast<std::int64_t>(value.size()) + 1, value.data(),
                 SC_KIND_TEXT};
  sc_entry* const entries[] = {&entry, nullptr};
  if (sc_set_group(group_name.c_str(), entries, flag ? SC_SET_INITIAL : 0) < 0) {
    throw std::runtime_error("Failed to set scache for group: " + group_name);
  }
  last_value = std::move(value);
}

void StatusCache::set(std::string value) { set(std::move(value), false); }

std::string StatusCache::get() {
  const auto length = static_cast<std::size_t>(max_length);
  std::string text(length + 1, '\0');
  sc_entry entry{entry_name.c_str(), static_cast<std::int64_t>(length) + 1, text.data(),
                 SC_KIND_TEXT};
  sc_entry* const entries[] = {&entry, nullptr};
  if (sc_get_group(group_name.c_str(), entries, 0) != 1) {
    throw std::runtime_error("Failed to get scache for group: " + group_name);
  }
  // The store may fill the whole buffer; only the first max_length bytes are the text.
  std::size_t end = length;
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0) {
      end = i;
      break;
    }
    if (byte < 0x20 || byte > 0x7F) text[i] = '.';
  }
  text.resize(end);
  return text;
}
