#include "folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

namespace Recorder {

namespace {

constexpr const char kPrefix[] = "debugdata-";
constexpr const char kSuffix[] = ".mcap";

}  // namespace

std::string recording_name(std::int64_t unix_ms, long pid, unsigned sequence) {
  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%s%04d%02d%02dT%02d%02d%02d.%03dZ-pid%ld-%04u%s", kPrefix,
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                utc.tm_sec, static_cast<int>(unix_ms % 1000), pid, sequence, kSuffix);
  return text;
}

bool is_recording_name(const std::string& name) {
  const std::size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
  return name.size() > prefix + suffix && name.compare(0, prefix, kPrefix) == 0 &&
         name.compare(name.size() - suffix, suffix, kSuffix) == 0;
}

int enforce_budget(const std::string& folder, std::uint64_t budget, std::uint64_t reserve,
                   const std::string& keep) {
  std::vector<std::pair<std::string, std::uint64_t>> recordings;
  std::uint64_t total = 0;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (!is_recording_name(name)) continue;
      struct stat status;
      if (::stat((folder + "/" + name).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        continue;
      }
      recordings.emplace_back(name, static_cast<std::uint64_t>(status.st_size));
      total += static_cast<std::uint64_t>(status.st_size);
    }
    ::closedir(dir);
  }
  std::sort(recordings.begin(), recordings.end());
  const std::uint64_t allowed = budget > reserve ? budget - reserve : 0;
  int deleted = 0;
  for (const auto& recording : recordings) {
    if (total <= allowed) break;
    if (recording.first == keep) continue;
    if (::unlink((folder + "/" + recording.first).c_str()) == 0) {
      total -= recording.second;
      ++deleted;
    }
  }
  return deleted;
}

}  // namespace Recorder
