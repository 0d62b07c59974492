#include "statuscache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

static_assert(sizeof(sc_entry) == 32, "an entry record is four 64-bit fields");

namespace {

struct Entry {
  std::vector<unsigned char> bytes;
  int64_t kind;
};

// The sizes given when a group is created are what the device's store reserves up front; this
// stand-in allocates each entry as it is written, so a group holds any number of entries, each of
// its own size.
struct Group {
  std::map<std::string, Entry> entries;
};

struct Store {
  std::mutex mutex;
  std::map<std::string, Group> groups;
};

// Never destroyed, so that objects released during static destruction can still call in.
Store& store() {
  static Store* const instance = new Store;
  return *instance;
}

int fail(int error) {
  errno = error;
  return -1;
}

// Returns 0 when an entry record is usable for reading or writing, else an errno value.
int check_record(const sc_entry& entry) {
  if (entry.name == nullptr || entry.size < 0) return EINVAL;
  if (entry.data == nullptr && entry.size > 0) return EINVAL;
  return 0;
}

}  // namespace

extern "C" int sc_create_group(const char* group, int64_t size, int flags, int64_t value_size) {
  if (group == nullptr || *group == '\0' || flags != 0 || size < 0 || value_size < 0) {
    return fail(EINVAL);
  }
  Store& s = store();
  const std::lock_guard<std::mutex> lock(s.mutex);
  const bool created = s.groups.try_emplace(group).second;
  return created ? 0 : fail(EEXIST);
}

extern "C" int sc_set_group(const char* group, sc_entry* const* entries, int flags) {
  if (group == nullptr || entries == nullptr || (flags != 0 && flags != SC_SET_INITIAL)) {
    return fail(EINVAL);
  }
  Store& s = store();
  const std::lock_guard<std::mutex> lock(s.mutex);
  const auto found = s.groups.find(group);
  if (found == s.groups.end()) return fail(ENOENT);

  // Written into a copy first, so that a failing entry leaves the group unchanged.
  Group updated = found->second;
  int written = 0;
  for (; entries[written] != nullptr; ++written) {
    const sc_entry& entry = *entries[written];
    if (const int error = check_record(entry)) return fail(error);
    const auto* data = static_cast<const unsigned char*>(entry.data);
    updated.entries[entry.name] =
        Entry{std::vector<unsigned char>(data, data + entry.size), entry.kind};
  }
  found->second = std::move(updated);
  return written;
}

extern "C" int sc_get_group(const char* group, sc_entry* const* entries, int flags) {
  if (group == nullptr || entries == nullptr || flags != 0) return fail(EINVAL);
  Store& s = store();
  const std::lock_guard<std::mutex> lock(s.mutex);
  const auto found = s.groups.find(group);
  if (found == s.groups.end()) return fail(ENOENT);

  int read = 0;
  for (; entries[read] != nullptr; ++read) {
    const sc_entry& entry = *entries[read];
    if (const int error = check_record(entry)) return fail(error);
    const auto stored = found->second.entries.find(entry.name);
    if (stored == found->second.entries.end()) return fail(ENOENT);
    if (stored->second.kind != entry.kind) return fail(EINVAL);
    const std::vector<unsigned char>& bytes = stored->second.bytes;
    const std::size_t count = std::min(bytes.size(), static_cast<std::size_t>(entry.size));
    if (count > 0) std::memcpy(entry.data, bytes.data(), count);
  }
  return read;
}

extern "C" void sc_release_memory(void) {
  Store& s = store();
  const std::lock_guard<std::mutex> lock(s.mutex);
  s.groups.clear();
}
