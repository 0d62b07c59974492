#include "folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

namespace blocksupport::recorder {

namespace {

constexpr const char kPrefix[] = "debugdata-";
constexpr const char kSuffix[] = ".mcap";

}  // namespace

namespace {

std::atomic<unsigned> g_sequence{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "taken in a signal handler");

}  // namespace

unsigned next_recording_sequence() { return g_sequence.fetch_add(1) + 1; }

void note_recording_sequence(unsigned sequence) {
  unsigned seen = g_sequence.load();
  while (seen < sequence && !g_sequence.compare_exchange_weak(seen, sequence)) {
  }
}

int remove_stale_partials(const std::string& folder) {
  int removed = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const std::string prefix = std::string(".") + kPrefix, suffix = ".partial";
    if (name.size() <= prefix.size() + suffix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // A living process holds its file locked; the lock went with a process gone.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0) ++removed;
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

std::string recording_name(std::int64_t unix_ms, long pid, unsigned sequence, bool crash) {
  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%s%04d%02d%02dT%02d%02d%02d.%03dZ-pid%ld-%04u%s%s", kPrefix,
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                utc.tm_sec, static_cast<int>(unix_ms % 1000), pid, sequence, crash ? "-crash" : "",
                kSuffix);
  return text;
}

bool is_recording_name(const std::string& name) {
  const std::size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
  return name.size() > prefix + suffix && name.compare(0, prefix, kPrefix) == 0 &&
         name.compare(name.size() - suffix, suffix, kSuffix) == 0;
}

int create_recording(const std::string& folder, std::int64_t unix_ms, long pid, unsigned& sequence,
                     std::string& path) {
  // Bounded, so that a folder that refuses every name in some odd way cannot hold the caller.
  for (int attempt = 0; attempt < 100000; ++attempt, ++sequence) {
    path = folder + "/" + recording_name(unix_ms, pid, sequence);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -errno;
    }
    // A budget that found the file before it was locked may have deleted it: the lock is taken
    // (it waits only for such a budget, which holds it for an unlink), then the name checked.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return -error;
      }
    }
    struct stat opened, named;
    if (::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  return -EEXIST;
}

BudgetResult enforce_budget(const std::string& folder, std::uint64_t budget,
                            std::uint64_t reserve) {
  std::vector<std::pair<std::string, std::uint64_t>> recordings;
  BudgetResult result;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (!is_recording_name(name)) continue;
      struct stat status;
      if (::stat((folder + "/" + name).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        continue;
      }
      recordings.emplace_back(name, static_cast<std::uint64_t>(status.st_size));
      result.bytes += static_cast<std::uint64_t>(status.st_size);
    }
    ::closedir(dir);
  }
  std::sort(recordings.begin(), recordings.end());
  result.allowed = budget > reserve ? budget - reserve : 0;
  for (const auto& recording : recordings) {
    if (result.bytes <= result.allowed) break;
    const std::string path = folder + "/" + recording.first;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Held while unlinking: a recording locks its file as long as it is open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) ++result.held;
    } else if (::unlink(path.c_str()) == 0) {
      result.bytes -= recording.second;
      ++result.deleted;
    }
    ::close(fd);
  }
  return result;
}

}  // namespace blocksupport::recorder
