/*
 * Names, creates and cleans up the files of a recordings folder. A name starts with a fixed-width
 * UTC time, so plain text order puts the oldest first, which the budget relies on to choose what
 * to delete. The sign that a file is in use is an flock on it: creation takes the lock, while the
 * budget and the cleanup of partial files try it without waiting and leave a file whose lock they
 * can't get. Sequence numbers come from one atomic counter shared by the whole process.
 */
#include "folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "forked_child_release.h"

namespace blocksupport::recorder {

namespace {

// The name formatter spells out this prefix and the suffix itself, so a change here must be made
// there too, or new files stop counting as recordings.
constexpr const char kPrefix[] = "debugdata-";
constexpr const char kSuffix[] = ".mcap";

}  // namespace

namespace {

std::atomic<unsigned> g_sequence{0};
// With a lock inside the atomic, a handler that interrupted the lock's holder would wait forever.
static_assert(std::atomic<unsigned>::is_always_lock_free, "taken in a signal handler");

}  // namespace

unsigned next_recording_sequence() { return g_sequence.fetch_add(1) + 1; }

// Only ever raises the counter: with it at 3, noting 7 makes the next number 8, while noting 2
// changes nothing. A failed exchange reloads `seen`, so the loop also ends once another thread has
// passed `sequence`.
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
    // The length test comes first so that the subtraction below can't wrap around.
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

std::size_t format_recording_name(char* out, std::size_t size, std::int64_t unix_ms, long pid,
                                  unsigned sequence, bool crash) {
  if (unix_ms < 0) return 0;
  // The civil date of a day count (days since 1970-01-01), for the proleptic Gregorian calendar.
  const std::int64_t days = unix_ms / 86400000;
  const std::int64_t ms_of_day = unix_ms % 86400000;
  // Counts days from 1 March of year 0, which puts a leap day at the end of its year. For
  // 1970-01-01, z is 719468, era 4, year_of_era 369, day_of_year 306 and mp 10, giving day 1,
  // month 1 and year 369 + 1600 + 1.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  char text[128];
  std::size_t at = 0;
  const auto put = [&](const char* part) {
    while (*part != '\0' && at < sizeof text) text[at++] = *part++;
  };
  // `width` digits at least, as %0Nd does.
  const auto number = [&](std::int64_t value, int width) {
    char digits[24];
    // Digits are collected lowest first and copied out backwards: 7 at width 4 is stored as 7, 0,
    // 0, 0 and written as 0007.
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && count < 24);
    while (count < width && count < 24) digits[count++] = '0';
    while (count > 0 && at < sizeof text) text[at++] = digits[--count];
  };
  put("debugdata-");
  number(year, 4);
  number(month, 2);
  number(day, 2);
  put("T");
  number(ms_of_day / 3600000, 2);
  number(ms_of_day / 60000 % 60, 2);
  number(ms_of_day / 1000 % 60, 2);
  put(".");
  number(ms_of_day % 1000, 3);
  put("Z-pid");
  number(pid < 0 ? 0 : pid, 1);
  put("-");
  number(sequence, 4);
  put(crash ? "-crash.mcap" : ".mcap");
  // A full buffer may mean a cut name, so it counts as a failure; `out` is still untouched then.
  if (at >= size || at >= sizeof text) return 0;
  for (std::size_t i = 0; i < at; ++i) out[i] = text[i];
  out[at] = '\0';
  return at;
}

std::string recording_name(std::int64_t unix_ms, long pid, unsigned sequence, bool crash) {
  char text[128];
  if (format_recording_name(text, sizeof text, unix_ms, pid, sequence, crash) == 0) return "";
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
      // The loop's own step moves `sequence` on to the next number.
      if (errno == EEXIST) continue;
      return -errno;
    }
    // A budget that found the file before it was locked may have deleted it: the lock is taken
    // (it waits only for such a budget, which holds it for an unlink), then the name checked.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        // Saved first, since close and unlink may overwrite errno.
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return -error;
      }
    }
    // Device and inode show whether the path still leads to the locked file; if not, the next
    // number is tried.
    struct stat opened, named;
    if (::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      // Locked: a forked child must not keep the lock (see release_in_forked_child).
      blocksupport::encoding::release_in_forked_child(fd);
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
  // Pairs compare by name first, so the oldest start time leads.
  std::sort(recordings.begin(), recordings.end());
  // A plain unsigned subtraction would wrap to a huge allowance when the reserve exceeds the
  // budget; 0 instead makes every unlocked recording a candidate.
  result.allowed = budget > reserve ? budget - reserve : 0;
  for (const auto& recording : recordings) {
    // With recordings of 40, 30 and 50 bytes and 80 allowed, deleting the first brings 120 down to
    // 80 and the loop stops.
    if (result.bytes <= result.allowed) break;
    const std::string path = folder + "/" + recording.first;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Held while unlinking: a recording locks its file as long as it is open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // A held file's bytes stay in the total, so newer recordings may go in its place and the
      // result can still exceed `allowed`.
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
