// A host that records debug data for the Node tests, which open its files with the MCAP and ROS 2
// readers of other projects.
//
//   recorder_host values DIR N CHUNK_BYTES   every alternative N times, a block registered and
//                                            unregistered, with the live view running too where
//                                            it is built; prints the store's timestamps as JSON
//   recorder_host rotate DIR N               small files and budget: many rotations
//   recorder_host full-disk DIR              records into a 256 KiB tmpfs at DIR/tmpfs (a private
//                                            mount namespace) until it is full, then copies the
//                                            files to DIR/out; exits 77 where no namespace can be
//                                            made
//   recorder_host writer DIR N               the MCAP writer alone, with test messages
//   recorder_host environment DIR on|off     one publication, the folder from BLOCKSUPPORT_RECORD
//                                            (set by the caller), publishing on or off
//   recorder_host ring-save DIR N            ring mode from the environment (set by the caller):
//                                            every alternative N times, 5 ms apart, a block
//                                            registered, then save_ring(); prints the path, the
//                                            store's timestamps and the times around the call
//   recorder_host ring-crash DIR HOW ring|plain [measure]
//                                            records in ring mode (or not at all) and crashes:
//                                            HOW is segv (a null write), abort, overflow (of the
//                                            main thread's stack), worker-overflow (publishing and
//                                            overflowing on a thread of its own), or handler (a
//                                            null write in a host with its own SIGSEGV handler);
//                                            prints the timestamps of "step" first. Without
//                                            `measure`, it publishes 300 steps and "fence", waits
//                                            until they are in complete chunks and publishes 50
//                                            more steps before the crash; with it, it publishes
//                                            every ms until it crashes
//   recorder_host ring-off DIR               ring mode from the environment with publishing off;
//                                            prints whether any signal disposition changed
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "blocksupport/recorder/recorder.h"
#include "debug_data.h"
#include "mcap_writer.h"
#include "quenvar.h"
#include "recording_impl.h"
#ifdef RECORDER_HOST_WITH_LIVE_VIEW
#include "blocksupport/liveview/live_view.h"
#endif

namespace blocksupport::recorder {

struct RecordingTestAccess {
  static const FlightRing* ring(Recording& recording) {
    return &dynamic_cast<RingDestination&>(*recording.impl->destination).ring();
  }
};

}  // namespace blocksupport::recorder

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer, the host's faults go to the handlers that the host and the recorder
// install, and then end the process by the signal, as without it: AddressSanitizer would report
// them and exit with a status instead.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
}
#endif

namespace {

// The value of `key` at step `i`; the Node test computes the same.
DebugValue value_at(const std::string& key, int i, int n) {
  if (key == "text") return std::string("value ") + std::to_string(i);
  if (key == "count") return i * 7 - 100;
  if (key == "fps.mean") return static_cast<float>(i) * 0.25f - 3.0f;
  if (key == "flag") return i % 3 == 0;
  if (key == "ints") return std::vector<int>{i, -i, i * 1000};
  if (key == "rows") return std::vector<std::vector<int>>{{i}, {}, {i, i + 1}};
  if (key == "cam/spectrum") return std::vector<float>{static_cast<float>(i) * 0.5f, -1.5f};
  if (key == "plots") return DebugFormats::MultiPlot();
  if (key == "xy") return DebugFormats::XYdata(4);
  if (key == "bw") return DebugFormats::BWImage(2, 3);
  if (key == "rgb") return DebugFormats::RGBImage(2, 3);
  // "mode" changes its alternative halfway.
  if (i < n / 2) return i;
  return std::string("mode ") + std::to_string(i);
}

const std::vector<std::string> kKeys = {"text", "count", "fps.mean",     "flag",
                                        "ints", "rows",  "cam/spectrum", "plots",
                                        "xy",   "bw",    "rgb",          "mode"};

// Prints the timestamps of every key as the JSON member "timestamps": {key: [ms, ...]}.
void print_timestamps(const std::map<std::string, std::vector<std::uint64_t>>& timestamps) {
  std::cout << "\"timestamps\":{";
  const char* separator = "";
  for (const auto& key : timestamps) {
    std::cout << separator << "\"" << key.first << "\":[";
    for (std::size_t i = 0; i < key.second.size(); ++i) {
      std::cout << (i ? "," : "") << key.second[i];
    }
    std::cout << "]";
    separator = ",";
  }
  std::cout << "}";
}

int record_values(const std::string& dir, int n, std::size_t chunk_bytes) {
  blocksupport::recorder::Options options;
  options.folder = dir;
  options.chunk_bytes = chunk_bytes;
  blocksupport::recorder::install(options);
#ifdef RECORDER_HOST_WITH_LIVE_VIEW
  blocksupport::liveview::install();
#endif
  DebugDataInternal& store = debug_data();
  store.start_websocket();

  Quenvar::Block block("spectrum_block");
  Quenvar::BlockConfiguration first, second;
  first.set("gain", 2.5);
  first.set("name", std::string("abc"));
  second.set("ids", std::vector<int>{1, 2});
  store.register_block(block, first, second);

  std::map<std::string, std::vector<std::uint64_t>> timestamps;
  for (int i = 0; i < n; ++i) {
    for (const auto& key : kKeys) {
      store.set(key, value_at(key, i, n));
      timestamps[key].push_back(store.get_with_timestamp(key).second);
    }
  }
  store.unregister_block(block);
  store.stop_websocket();
#ifdef RECORDER_HOST_WITH_LIVE_VIEW
  const bool live_view = true;
#else
  const bool live_view = false;
#endif
  std::cout << "{\"live_view\":" << (live_view ? "true" : "false") << ",";
  print_timestamps(timestamps);
  std::cout << "}\n";
  return 0;
}

int record_rotating(const std::string& dir, int n) {
  blocksupport::recorder::Options options;
  options.folder = dir;
  options.file_bytes = 48 << 10;
  options.folder_bytes = 160 << 10;
  options.chunk_bytes = 4 << 10;
  blocksupport::recorder::install(options);
  DebugDataInternal& store = debug_data();
  store.start_websocket();
  std::uint32_t noise = 1;
  for (int i = 0; i < n; ++i) {
    std::vector<float> samples(64);
    for (float& sample : samples) {
      noise = noise * 1664525u + 1013904223u;
      sample = static_cast<float>(noise >> 8);
    }
    store.set("step", i);
    store.set("samples", std::move(samples));
  }
  store.stop_websocket();
  return 0;
}

int record_until_full(const std::string& dir) {
  // Before any thread exists: a process that shares its file-system state cannot unshare.
  if (::unshare(CLONE_NEWNS) != 0) {
    std::cout << "SKIP: no private mount namespace: " << std::strerror(errno) << "\n";
    return 77;
  }
  const std::string disk = dir + "/tmpfs", out = dir + "/out";
  ::mkdir(disk.c_str(), 0755);
  ::mkdir(out.c_str(), 0755);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) {
    std::cout << "SKIP: cannot mount a tmpfs: " << std::strerror(errno) << "\n";
    return 77;
  }
  blocksupport::recorder::Options options;
  options.folder = disk;
  options.chunk_bytes = 8 << 10;
  blocksupport::recorder::install(options);
  DebugDataInternal& store = debug_data();
  store.start_websocket();
  std::uint32_t noise = 7;
  for (int i = 0; i < 3000; ++i) {
    std::vector<float> samples(256);
    for (float& sample : samples) {
      noise = noise * 1664525u + 1013904223u;
      sample = static_cast<float>(noise);
    }
    store.set("samples", std::move(samples));
    store.set("step", i);
  }
  store.stop_websocket();
  for (const auto& entry : std::filesystem::directory_iterator(disk)) {
    std::filesystem::copy_file(entry.path(), out / entry.path().filename());
  }
  std::cout << "{\"published\":3000}\n";
  return 0;
}

// Test messages of the type "uint32 index, float32[] samples, string label", in CDR by hand.
int write_test_messages(const std::string& dir, int n) {
  const std::string path = dir + "/test.mcap";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  blocksupport::recorder::McapWriter writer(fd, {"ros2", "recorder test", 2048});
  if (writer.start() != 0) return 1;
  const std::uint16_t schema = writer.add_schema("test_msgs/msg/Sample", "ros2msg",
                                                 "uint32 index\nfloat32[] samples\nstring label\n");
  const std::uint16_t channels[] = {writer.add_channel(schema, "/a", "cdr", {}),
                                    writer.add_channel(schema, "/b", "cdr", {{"k", "v"}})};
  if (writer.add_metadata("test", {{"one", "1"}, {"two", "2"}}) != 0) return 1;
  for (int i = 0; i < n; ++i) {
    std::string cdr("\x00\x01\x00\x00", 4);
    auto put = [&cdr](const void* data, std::size_t size) {
      cdr.append(static_cast<const char*>(data), size);
    };
    const auto index = static_cast<std::uint32_t>(i);
    put(&index, 4);
    const std::uint32_t count = static_cast<std::uint32_t>(i % 5);
    put(&count, 4);
    for (std::uint32_t s = 0; s < count; ++s) {
      const float sample = static_cast<float>(i) + static_cast<float>(s) * 0.5f;
      put(&sample, 4);
    }
    const std::string label = "label " + std::to_string(i);
    const auto length = static_cast<std::uint32_t>(label.size() + 1);
    put(&length, 4);
    cdr.append(label);
    cdr.push_back('\0');
    if (writer.add_message(channels[i % 2], 1000000000ull + static_cast<std::uint64_t>(i) * 1000,
                           cdr) != 0) {
      return 1;
    }
  }
  const int error = writer.finish();
  ::close(fd);
  return error == 0 ? 0 : 1;
}

// Records as a host that leaves everything to the environment: the library registered itself
// when it was loaded.
int record_from_environment(bool publishing) {
  DebugData::enabled = publishing;
  DebugDataInternal& store = debug_data();
  store.start_websocket();
  store.set("frame", 42);
  store.stop_websocket();
  return 0;
}

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

int ring_save(int n) {
  DebugDataInternal& store = debug_data();
  store.start_websocket();
  Quenvar::Block block("ring_block");
  Quenvar::BlockConfiguration first, second;
  first.set("gain", 0.5);
  store.register_block(block, first, second);
  std::map<std::string, std::vector<std::uint64_t>> timestamps;
  for (int i = 0; i < n; ++i) {
    for (const auto& key : kKeys) {
      store.set(key, value_at(key, i, n));
      timestamps[key].push_back(store.get_with_timestamp(key).second);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::uint64_t before = steady_ms();
  const std::string path = blocksupport::recorder::save_ring();
  const std::uint64_t after = steady_ms();
  // Recording goes on after the file is written; the stop writes nothing more.
  for (const auto& key : kKeys) store.set(key, value_at(key, 0, n));
  store.unregister_block(block);
  store.stop_websocket();
  std::cout << "{\"path\":\"" << path << "\",\"before\":" << before << ",\"after\":" << after
            << ",";
  print_timestamps(timestamps);
  std::cout << "}\n";
  return 0;
}

void host_on_segv(int signal) {
  const char text[] = "host handler called\n";
  if (::write(2, text, sizeof text - 1) < 0) return;
  ::signal(signal, SIG_DFL);
}

// Recurses until the stack overflows (the bound is never reached).
volatile long deepest = 1L << 40;
long recurse(long depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth < deepest) return recurse(depth + 1) + frame[0];
  return frame[0];
}

// Not checked by UBSan's null check, which would stop the host at the store (its report and
// abort) before the fault that the test is about.
[[noreturn]] __attribute__((no_sanitize("null"))) void crash(const std::string& how) {
  std::cout.flush();
  if (how == "abort") std::abort();
  if (how == "overflow") recurse(0);
  // Volatile on both sides: an optimiser may neither fold the address nor drop the store.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
  std::abort();  // not reached
}

int ring_crash(const std::string& dir, const std::string& how, bool ring, bool measure) {
  // No core files from the tests; the signal and the exit status stay as they are.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (how == "handler") ::signal(SIGSEGV, &host_on_segv);
  std::unique_ptr<blocksupport::recorder::Recording> recording;
  if (ring) {
    blocksupport::recorder::Options options;
    options.folder = dir;
    options.ring_seconds = std::chrono::seconds(30);
    recording = blocksupport::recorder::Recording::open(options);
    if (!recording) return 1;
  }
  // "worker-overflow": the publications and the overflow on a thread of the host's own.
  const auto run = [&] {
    std::vector<std::uint64_t> steps;
    int step = 0;
    const auto publish = [&] {
      const std::uint64_t now = steady_ms();
      if (recording) {
        recording->publish("step", DebugValue(step), now);
        recording->publish("samples", DebugValue(std::vector<float>(64, static_cast<float>(step))),
                           now);
      }
      steps.push_back(now);
      ++step;
    };
    if (measure) {
      const std::uint64_t until = steady_ms() + 1500 + static_cast<std::uint64_t>(::getpid() % 500);
      while (steady_ms() < until) {
        publish();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else {
      for (int i = 0; i < 300; ++i) {
        publish();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // A publication later than every step so far, alone in its millisecond; then wait until it is
      // in a complete chunk (a chunk closes 250 ms after it opens), and so every step before it.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const std::uint64_t fence = steady_ms();
      if (recording) recording->publish("fence", DebugValue(step), fence);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      for (int waited = 0; recording && waited < 60000; ++waited) {
        if (blocksupport::recorder::RecordingTestAccess::ring(*recording)->published_end_ms() >=
            fence)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      for (int i = 0; i < 50; ++i) publish();
    }
    std::cout << "{\"steps\":[";
    for (std::size_t i = 0; i < steps.size(); ++i) std::cout << (i ? "," : "") << steps[i];
    std::cout << "],\"crash_ms\":" << steady_ms() << "}\n";
    crash(how == "worker-overflow" ? std::string("overflow") : how);
  };
  if (how == "worker-overflow") {
    std::thread worker(run);
    worker.join();
  }
  run();
  return 1;  // not reached
}

// Returns the dispositions of the signals that ring mode may take.
std::vector<std::pair<void*, int>> dispositions() {
  std::vector<std::pair<void*, int>> out;
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGUSR1, SIGUSR2}) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    out.emplace_back(reinterpret_cast<void*>(current.sa_handler), current.sa_flags);
  }
  return out;
}

int ring_off() {
  DebugData::enabled = false;
  const auto before = dispositions();
  DebugDataInternal& store = debug_data();
  store.start_websocket();
  store.set("frame", 42);
  const auto during = dispositions();
  store.stop_websocket();
  std::cout << "{\"unchanged\":" << (before == during ? "true" : "false") << "}\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: recorder_host values|rotate|full-disk|writer DIR [N [CHUNK_BYTES]]\n";
    return 2;
  }
  const std::string scenario = argv[1], dir = argv[2];
  const int n = argc > 3 ? std::atoi(argv[3]) : 100;
  DebugData::enabled = true;
  if (scenario == "values") {
    return record_values(dir, n, argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1 << 20);
  }
  if (scenario == "rotate") return record_rotating(dir, n);
  if (scenario == "full-disk") return record_until_full(dir);
  if (scenario == "writer") return write_test_messages(dir, n);
  if (scenario == "ring-save") return ring_save(n);
  if (scenario == "ring-crash" && argc > 4) {
    return ring_crash(dir, argv[3], argv[4] == std::string("ring"),
                      argc > 5 && argv[5] == std::string("measure"));
  }
  if (scenario == "ring-off") return ring_off();
  if (scenario == "environment") {
    return record_from_environment(argc > 3 && argv[3] == std::string("on"));
  }
  std::cerr << "unknown scenario " << scenario << "\n";
  return 2;
}
