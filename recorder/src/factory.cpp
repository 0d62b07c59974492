// The recorder's factory, registered with the core library when this library is loaded and by
// `blocksupport::recorder::install()`, and the recorder's settings from the environment.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "blocksupport/recorder/recorder.h"
#include "quenvar.h"

namespace blocksupport::recorder {

namespace {

// Returns the bytes of "123", "64M", "8K" or "1G" (with `suffix` false, only a whole number), or
// nothing when `text` is not such a size or the size does not fit in 64 bits.
std::optional<std::uint64_t> parse_size(const std::string& text, bool suffix) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || text.size() > digits + 1) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (text.size() == digits + 1) {
    if (!suffix) return std::nullopt;
    int shift = 0;
    switch (text.back()) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      default:
        return std::nullopt;
    }
    if (value > (UINT64_MAX >> shift)) return std::nullopt;
    value <<= shift;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// Reads the setting `name` (a size, or with `suffix` false a whole number of `unit`) of at most
// `most` into `out`; false after one log line naming it when it is empty, malformed or too large.
bool read_setting(const char* name, std::uint64_t& out, std::uint64_t most, const char* bound,
                  bool suffix = true, const char* unit = "seconds") {
  const char* setting = std::getenv(name);
  if (setting == nullptr) return true;
  const std::optional<std::uint64_t> value = parse_size(setting, suffix);
  if (!value || *value > most) {
    Quenvar::ilog(2) << "Recorder: " << name << " must be "
                     << (suffix ? "a size in bytes (a whole number, optionally followed by K, M "
                                  "or G)"
                                : std::string("a whole number of ") + unit)
                     << (*bound != '\0' ? " of at most " + std::to_string(most) + bound : "")
                     << ", not '" << setting << "'; not recording";
    return false;
  }
  out = *value;
  return true;
}

// --- ring mode ---
// Reads the ring mode's settings into `options`, refusing them as the others are (`memory` is
// the machine's, the most the ring's chunks may take); false after a log line naming the one
// that is empty, malformed or too large.
bool read_ring_settings(Options& options, std::uint64_t memory) {
  std::uint64_t seconds = 0, bytes = options.ring_bytes,
                chunk_ms = static_cast<std::uint64_t>(options.ring_chunk_interval.count());
  // Both are compared with the monotonic clock's nanoseconds, which they must fit.
  if (!read_setting("BLOCKSUPPORT_RECORD_RING", seconds, INT64_MAX / 1000000000, "", false) ||
      !read_setting("BLOCKSUPPORT_RECORD_RING_SIZE", bytes,
                    std::min<std::uint64_t>(memory, SIZE_MAX), " (this machine's memory)") ||
      !read_setting("BLOCKSUPPORT_RECORD_RING_CHUNK_MS", chunk_ms, INT64_MAX / 1000000, "", false,
                    "milliseconds")) {
    return false;
  }
  if (const char* text = std::getenv("BLOCKSUPPORT_RECORD_RING_SIGNAL")) {
    const std::string name = text;
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (name == "off") {
      options.ring_signal = 0;
    } else if (name == "USR1" || name == "SIGUSR1") {
      options.ring_signal = SIGUSR1;
    } else if (name == "USR2" || name == "SIGUSR2") {
      options.ring_signal = SIGUSR2;
    } else if (*end == '\0' && number >= SIGRTMIN && number <= SIGRTMAX) {
      options.ring_signal = static_cast<int>(number);
    } else {
      Quenvar::ilog(2) << "Recorder: BLOCKSUPPORT_RECORD_RING_SIGNAL must be USR1, USR2, off or a "
                          "real-time signal's number, not '"
                       << name << "'; not recording";
      return false;
    }
  }
  options.ring_seconds = std::chrono::seconds(seconds);
  options.ring_bytes = static_cast<std::size_t>(bytes);
  options.ring_chunk_interval = std::chrono::milliseconds(chunk_ms);
  return true;
}
// --- end ring mode ---

// The options given by `install(options)`, which take the environment's place.
std::mutex configured_mutex;
std::optional<Options> configured;

std::unique_ptr<DebugDataWebsocket> make_recording(std::shared_ptr<DebugDataState> state,
                                                   DebugDataInternal& /*store*/) {
  std::optional<Options> options;
  {
    std::lock_guard<std::mutex> lock(configured_mutex);
    options = configured;
  }
  // Nothing is said while nobody asks for a recording.
  const char* folder = std::getenv("BLOCKSUPPORT_RECORD");
  if (!options && (folder == nullptr || *folder == '\0')) return nullptr;
  if (!DebugData::enabled) {
    // A production device never records.
    Quenvar::ilog(4) << "Recorder: debug data is off on this device; not recording";
    return nullptr;
  }
  if (!options) options = options_from_environment();
  if (!options) return nullptr;
  return Recording::open(*options, std::move(state));
}

// Registers the factory as soon as the library is loaded; `install()` is the same for hosts that
// say it (and keeps a linker that drops unreferenced libraries from dropping this one).
__attribute__((constructor)) void register_at_load() {
  add_debugdata_websocket_factory(&make_recording);
}

__attribute__((destructor)) void unregister_at_unload() {
  remove_debugdata_websocket_factory(&make_recording);
}

}  // namespace

std::optional<Options> options_from_environment() {
  const char* folder = std::getenv("BLOCKSUPPORT_RECORD");
  if (folder == nullptr || *folder == '\0') return std::nullopt;
  Options options;
  options.folder = folder;
  std::uint64_t queue = options.queue_bytes;
  std::uint64_t sync_seconds = 5;
  const std::uint64_t memory = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                               static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // A sync interval is compared with the monotonic clock's nanoseconds, which it must fit.
  const std::uint64_t most_seconds = INT64_MAX / 1000000000;
  if (!read_setting("BLOCKSUPPORT_RECORD_FILE_SIZE", options.file_bytes, UINT64_MAX, "") ||
      !read_setting("BLOCKSUPPORT_RECORD_BUDGET", options.folder_bytes, UINT64_MAX, "") ||
      !read_setting("BLOCKSUPPORT_RECORD_QUEUE", queue, std::min<std::uint64_t>(memory, SIZE_MAX),
                    " (this machine's memory)") ||
      !read_setting("BLOCKSUPPORT_RECORD_SYNC_SECONDS", sync_seconds, most_seconds, "", false)) {
    return std::nullopt;
  }
  if (!read_ring_settings(options, memory)) return std::nullopt;
  options.queue_bytes = static_cast<std::size_t>(queue);
  options.sync_interval = std::chrono::seconds(sync_seconds);
  return options;
}

bool install() { return add_debugdata_websocket_factory(&make_recording); }

bool install(const Options& options) {
  {
    std::lock_guard<std::mutex> lock(configured_mutex);
    configured = options;
  }
  return install();
}

}  // namespace blocksupport::recorder
