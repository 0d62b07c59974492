// Cost of publishing (`set`) while the recorder records, and what the recorder writes.
//
//   taskset -c 2-7 bench_recorder --benchmark_filter=Paced --benchmark_repetitions=5 (and, on the
//       same line)
//       --benchmark_enable_random_interleaving=true --benchmark_counters_tabular=true
//
// Modes, each a row: no websocket ("off"); a websocket that does nothing ("no_op_websocket": what
// the store itself spends once any component is attached); a websocket that copies each value's
// bytes into a preallocated slot, which a reader thread reads every 5 ms and discards
// ("floor_websocket": the floor of any recorder that writes on its own thread, the value's bytes
// moving between two cores, nothing allocated or freed); a recording into a temporary folder
// ("recording"); the same in ring mode, the last 30 s kept in memory and saved once at the end
// ("ring"); and the peer a user would otherwise pick, an MCAP writer called on the publisher's
// thread under a mutex, as the robotics SDKs do ("inline_writer").
//
// BM_SetLatencyPaced: one `set` of an int or of 1024 floats, from 1 and 4 threads, each call
// timed alone (the steady clock read around it), with about 50 us of other work between
// publications, as in a host that computes what it publishes; 20000 publications per thread.
// `median_ns` and `p999_ns` are of the single calls of every thread. Run with random interleaving
// and repetitions, so that the rows compared share the machine's state.
//
// BM_SetLatency: the same calls back to back: the publishers do nothing else, so they outrun any
// disk and the recording's queue refuses some. `recorded_ns` is the mean time of the calls whose
// publication was queued, `refused_ns` of those refused (counted on the publisher's own ring),
// `dropped` their share.
//
// A run reports an error unless its files' own statistics count at least every publication that
// was not dropped (the recording, the ring's file saved at the end of the run, which holds all of
// it, and the inline writer), or the floor websocket was told of each and its reader read each it
// placed, so a figure always stands for publications written. In BM_SetLatencyPaced any dropped
// publication is an error too: a paced host is the case where nothing may be dropped.
//
// BM_WriterRate: what the recorder's thread writes, values per second with none dropped: 400000
// ints or 20000 arrays of 1024 floats of noise (round 16 keys), or the demo's data (per frame: a
// frame count, two frequencies, three peaks and a 513-bin magnitude spectrum, as
// examples/block_demo.cpp publishes them), published through a store into a recording whose queue
// holds all of it while the recorder's thread is held; the time runs from its release until the
// file is closed, so that it is the writing alone. Each
// demo frame is a frame of its own, with noise as the demo's, so `ratio` (the size of the message
// records before compression over the size of the file, headers and summary included) is what
// such a recording gets. Noisy spectra leave zstd little to find: the chunks of a recording of
// examples/block_demo --live itself (the recorder preloaded) compress by about the same factor.
//
//   taskset -c 2-5 bench_recorder --benchmark_filter=WriterRate
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "blocksupport/recorder/recorder.h"
#include "blocksupport/testkit/temp_dir.h"
#include "debug_data_seam.h"
#include "debug_value_cdr.h"
#include "fft.h"
#include "mcap_writer.h"
#include "recording_impl.h"

namespace blocksupport::recorder {
// The recorder's thread takes this lock for each pass over its queue: BM_WriterRate holds it
// while it fills the queue, so that the time it takes is the writing alone.
struct RecordingTestAccess {
  static std::mutex& gate(Recording& recording) { return recording.impl->gate; }
};
}  // namespace blocksupport::recorder

namespace {

enum class Mode { off, no_op, floor, recording, ring, inline_writer };

// The floor of any recorder that writes on a thread of its own: each publication's bytes are
// copied (its bytes, not a reference) into the next slot of its thread's own ring of preallocated
// slots (a number into the slot, an array into the slot's own page), made visible by one release
// store, as a single-producer queue does, and the next slot's lines fetched owned (the write
// prefetch the recorder's queue makes too); a reader thread takes every filled slot every 5 ms
// (the recorder's poll), copies its bytes out and discards them, writing only its rings' heads.
// No allocation, no lock, no atomic read-modify-write, no memory freed on another thread than the
// one that allocated it; what the producer writes, what the reader writes and what neither writes
// after construction (where the rings' memory is) each on cache lines of their own. A publication
// that finds its ring full is counted as refused, as a recorder's queue would.
class FloorWebsocket : public NoOpWebsocket {
 public:
  FloorWebsocket()
      : generation_(next_generation_.fetch_add(1) + 1), thread_([this] {
          for (;;) {
            const bool last = stopping_.load(std::memory_order_acquire);
            for (Ring& ring : rings_) take(ring);
            if (last) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~FloorWebsocket() override { stop(); }
  void publish(const std::string&, const DebugValue& value, std::uint64_t) override {
    copy_in(value);
  }
  void publish_shared(const std::string&, std::shared_ptr<const DebugValue> value,
                      std::uint64_t) override {
    copy_in(*value);
  }
  // Stops the reader once it has taken every slot filled so far. The publishers are done.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true, std::memory_order_release);
    thread_.join();
  }
  // Returns the publications told, placed in a slot or refused, once the publishers are done.
  std::uint64_t told() const { return placed() + refused() + unplaced_.load(); }
  // Returns the publications refused because their ring was full, or placed in none.
  std::uint64_t refused() const {
    std::uint64_t total = unplaced_.load();
    for (const Ring& ring : rings_) total += ring.refused.load();
    return total;
  }
  // Returns the publications placed in a slot, and those the reader took, once it has stopped.
  std::uint64_t placed() const {
    std::uint64_t total = 0;
    for (const Ring& ring : rings_) total += ring.placed.load();
    return total;
  }
  std::uint64_t taken() const {
    std::uint64_t total = 0;
    for (const Ring& ring : rings_) total += ring.head.load();
    return total;
  }

 private:
  static constexpr std::size_t kRings = 4;  // publishing threads with a ring of their own
  static constexpr std::size_t kSlots = 1024;
  static constexpr std::size_t kArrayBytes = 4096;  // 1024 floats
  // One cache line per slot: a number's bytes in it, an array's in the ring's `arrays`.
  struct alignas(64) Slot {
    std::size_t size = 0;
    bool is_array = false;
    unsigned char bytes[32] = {};
  };
  struct Ring {
    // Written at construction only. Each slot's array on a page of its own (as the queue's data
    // blocks start a page), so that reading one array touches no line of the next.
    alignas(64) std::vector<Slot> slots = std::vector<Slot>(kSlots);
    std::vector<unsigned char> storage = std::vector<unsigned char>((kSlots + 1) * kArrayBytes);
    unsigned char* arrays =
        storage.data() +
        (kArrayBytes - reinterpret_cast<std::uintptr_t>(storage.data()) % kArrayBytes) %
            kArrayBytes;
    // The producer's line.
    alignas(64) std::atomic<std::uint64_t> tail{0};
    std::uint64_t head_seen = 0;                       // the reader's head, as last read
    std::atomic<std::uint64_t> placed{0}, refused{0};  // stored by the producer only
    // The reader's line.
    alignas(64) std::atomic<std::uint64_t> head{0};
    unsigned char taken[kArrayBytes];
  };
  static void bump(std::atomic<std::uint64_t>& count) {
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Reads every byte of the ring's filled slots and discards them.
  static void take(Ring& ring) {
    const std::uint64_t tail = ring.tail.load(std::memory_order_acquire);
    std::uint64_t head = ring.head.load(std::memory_order_relaxed);
    if (head == tail) return;
    for (; head < tail; ++head) {
      const Slot& slot = ring.slots[head % kSlots];
      const unsigned char* bytes =
          slot.is_array ? &ring.arrays[(head % kSlots) * kArrayBytes] : slot.bytes;
      // Copied out, as the recorder's queue does, and discarded.
      std::memcpy(ring.taken, bytes, slot.size);
      benchmark::DoNotOptimize(ring.taken);
    }
    ring.head.store(head, std::memory_order_release);
  }
  // Returns the calling thread's ring, claiming one the first time; null when none is left.
  Ring* own_ring() {
    thread_local std::uint64_t generation = 0;
    thread_local Ring* ring = nullptr;
    if (generation != generation_) {
      generation = generation_;
      const std::size_t claimed = claimed_.fetch_add(1);
      ring = claimed < kRings ? &rings_[claimed] : nullptr;
    }
    return ring;
  }
  void copy_in(const DebugValue& value) {
    Ring* ring = own_ring();
    if (ring == nullptr) {
      unplaced_.fetch_add(1);
      return;
    }
    const std::uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    // The reader's head is read only when the ring looks full from the copy last read.
    if (tail - ring->head_seen >= kSlots) {
      ring->head_seen = ring->head.load(std::memory_order_acquire);
    }
    if (tail - ring->head_seen >= kSlots) {
      bump(ring->refused);
      return;
    }
    Slot& slot = ring->slots[tail % kSlots];
    unsigned char* array = &ring->arrays[(tail % kSlots) * kArrayBytes];
    std::visit(
        [&slot, array](const auto& held) {
          using T = std::decay_t<decltype(held)>;
          if constexpr (std::is_same_v<T, std::vector<float>>) {
            slot.size = std::min(held.size() * sizeof(float), kArrayBytes);
            slot.is_array = true;
            std::memcpy(array, held.data(), slot.size);
          } else if constexpr (std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof slot.bytes) {
            slot.size = sizeof held;
            slot.is_array = false;
            std::memcpy(slot.bytes, &held, sizeof held);
          } else {
            slot.size = 0;
          }
        },
        value);
    ring->tail.store(tail + 1, std::memory_order_release);
    bump(ring->placed);
    const std::size_t next = (tail + 1) % kSlots;
    blocksupport::recorder::prefetch_owned(&ring->slots[next], sizeof(Slot));
    if (slot.is_array) {
      blocksupport::recorder::prefetch_owned(&ring->arrays[next * kArrayBytes], slot.size);
    }
  }

  static inline std::atomic<std::uint64_t> next_generation_{0};
  const std::uint64_t generation_;  // tells this websocket's rings from an earlier one's
  Ring rings_[kRings];
  alignas(64) std::atomic<std::size_t> claimed_{0};
  std::atomic<std::uint64_t> unplaced_{0};  // publications of threads beyond kRings
  alignas(64) std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Writes every publication with an MCAP writer on the publisher's thread, under a mutex: encoded,
// its channel looked up (and added on first use), the message appended to the open chunk, which
// is compressed and written when full, all before `set` returns.
class InlineWriterWebsocket : public NoOpWebsocket {
 public:
  explicit InlineWriterWebsocket(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)),
        writer_(fd_, {"ros2", "inline writer", std::size_t{1} << 20}) {
    writer_.start();
  }
  ~InlineWriterWebsocket() override {
    writer_.finish();
    ::close(fd_);
  }
  void publish(const std::string& key, const DebugValue& value, std::uint64_t timestamp) override {
    std::lock_guard<std::mutex> lock(mutex_);
    blocksupport::encoding::encode(value, cdr_);
    std::uint16_t& id = channels_[{key, value.index()}];
    if (id == 0) {
      std::uint16_t& schema = schemas_[value.index()];
      if (schema == 0) {
        const auto& type = blocksupport::encoding::value_type(value.index());
        schema = writer_.add_schema(type.name, "ros2msg", type.definition);
      }
      id = writer_.add_channel(schema, blocksupport::encoding::topic_for_key(key), "cdr", {});
    }
    writer_.add_message(id, timestamp * 1000000,
                        std::string_view(reinterpret_cast<const char*>(cdr_.data()), cdr_.size()));
  }
  void publish_shared(const std::string& key, std::shared_ptr<const DebugValue> value,
                      std::uint64_t timestamp) override {
    publish(key, *value, timestamp);
  }

 private:
  int fd_;
  std::mutex mutex_;
  blocksupport::recorder::McapWriter writer_;
  std::vector<std::uint8_t> cdr_;
  std::map<std::pair<std::string, std::size_t>, std::uint16_t> channels_;
  std::map<std::size_t, std::uint16_t> schemas_;
};

struct Run {
  std::unique_ptr<DebugDataInternal> store;
  blocksupport::recorder::Recording* recording = nullptr;
  std::shared_ptr<FloorWebsocket> floor;
  // Where the run writes files, if it does; removed with the run.
  blocksupport::testkit::TempDir dir{"bench-recorder"};
  std::string folder;
  std::vector<std::string> keys;
  bool ring = false;
  // Per thread: each call's time in ns, and whether the recording's queue refused it.
  std::vector<std::vector<std::uint32_t>> took;
  std::vector<std::vector<bool>> refused;
};
Run* run = nullptr;

DebugValue value_of(int kind, int i) {
  if (kind == 0) return i;
  return std::vector<float>(1024, static_cast<float>(i));
}

void set_up(Mode mode, int kind, int threads) {
  DebugData::enabled = true;
  run = new Run;
  run->store = std::make_unique<DebugDataInternal>();
  for (int t = 0; t < threads; ++t) {
    run->keys.push_back("bench/thread" + std::to_string(t));
    run->store->set(run->keys.back(), value_of(kind, 0));
  }
  run->took.resize(static_cast<std::size_t>(threads));
  run->refused.resize(static_cast<std::size_t>(threads));
  for (auto& took : run->took) took.reserve(1 << 20);
  if (mode == Mode::inline_writer) {
    run->folder = run->dir.path().string();
    DebugDataTestAccess::install_websocket(
        *run->store, std::make_shared<InlineWriterWebsocket>(run->folder + "/inline.mcap"));
  } else if (mode == Mode::no_op) {
    DebugDataTestAccess::install_websocket(*run->store, std::make_shared<NoOpWebsocket>());
  } else if (mode == Mode::floor) {
    run->floor = std::make_shared<FloorWebsocket>();
    DebugDataTestAccess::install_websocket(*run->store, run->floor);
  } else if (mode == Mode::recording || mode == Mode::ring) {
    blocksupport::recorder::Options options;
    run->folder = run->dir.path().string();
    options.folder = run->folder;
    if (mode == Mode::ring) options.ring_seconds = std::chrono::seconds(30);
    run->ring = mode == Mode::ring;
    std::shared_ptr<blocksupport::recorder::Recording> recording =
        blocksupport::recorder::Recording::open(options);
    run->recording = recording.get();
    DebugDataTestAccess::install_websocket(*run->store, std::move(recording));
  }
}

template <typename T>
T little_endian_at(const std::string& bytes, std::size_t at) {
  T value{};
  if (at + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// Returns the messages that the Statistics records of the complete MCAP files in `folder` count:
// each file's footer (opcode 0x02, before the closing magic) gives where its summary starts, and
// the summary's Statistics record (opcode 0x0B) opens with the message count.
std::uint64_t messages_in(const std::string& folder) {
  constexpr std::size_t kMagic = 8, kFooter = 1 + 8 + 20;
  std::uint64_t messages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 2 * kMagic + kFooter) continue;
    const std::size_t footer = bytes.size() - kMagic - kFooter;
    if (bytes[footer] != 0x02) continue;
    auto at = static_cast<std::size_t>(little_endian_at<std::uint64_t>(bytes, footer + 9));
    while (at != 0 && at + 9 <= footer) {
      const auto length = static_cast<std::size_t>(little_endian_at<std::uint64_t>(bytes, at + 1));
      if (bytes[at] == 0x0B) messages += little_endian_at<std::uint64_t>(bytes, at + 9);
      at += 9 + length;
    }
  }
  return messages;
}

// Closes the run. A recording must have written every publication it did not drop (the files'
// own statistics say so), or the benchmark measured nothing.
// Sets the per-call counters from the times that every thread kept.
void report_calls(benchmark::State& state) {
  std::vector<std::uint32_t> all;
  double recorded = 0, refused = 0;
  std::size_t recorded_count = 0, refused_count = 0;
  for (std::size_t t = 0; t < run->took.size(); ++t) {
    const auto& took = run->took[t];
    all.insert(all.end(), took.begin(), took.end());
    for (std::size_t i = 0; i < took.size(); ++i) {
      if (i < run->refused[t].size() && run->refused[t][i]) {
        refused += took[i];
        ++refused_count;
      } else {
        recorded += took[i];
        ++recorded_count;
      }
    }
  }
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  state.counters["median_ns"] = all[all.size() / 2];
  state.counters["p999_ns"] = all[std::min(all.size() - 1, all.size() * 999 / 1000)];
  state.counters["recorded_ns"] =
      recorded_count ? recorded / static_cast<double>(recorded_count) : 0;
  state.counters["refused_ns"] = refused_count ? refused / static_cast<double>(refused_count) : 0;
}

void finish(benchmark::State& state, int kind, bool paced) {
  state.SetLabel(kind == 0 ? "int" : "1024 floats");
  if (state.thread_index() != 0) return;
  report_calls(state);
  blocksupport::recorder::Recording* recording = run->recording;
  const auto published =
      static_cast<std::uint64_t>(state.iterations()) * static_cast<std::uint64_t>(state.threads());
  const std::uint64_t dropped = recording != nullptr ? recording->dropped() : 0;
  if (recording != nullptr) {
    state.counters["dropped"] = static_cast<double>(dropped) / static_cast<double>(published);
  }
  bool all_handed = true;
  if (run->floor) {
    run->floor->stop();
    const std::uint64_t refused = run->floor->refused();
    state.counters["dropped"] = static_cast<double>(refused) / static_cast<double>(published);
    all_handed = run->floor->told() == published && run->floor->taken() == published - refused;
    if (paced && refused > 0) state.SkipWithError("the floor websocket's rings were full");
  }
  // Ring mode writes nothing unless asked: the last 30 s, every publication of the run, saved.
  const std::string saved = run->ring ? blocksupport::recorder::save_ring() : std::string();
  run->floor.reset();  // the store destroys its websocket once nobody else holds it
  run->store.reset();  // closes the recording
  if (!all_handed) {
    state.SkipWithError("the floor websocket was not told of, or did not read, every publication");
  }
  if (paced && dropped > 0) {
    state.SkipWithError("the recording dropped publications that a paced host makes");
  }
  if (run->ring && saved.empty()) state.SkipWithError("the ring was not saved");
  if (!run->folder.empty() && messages_in(run->folder) < published - dropped) {
    state.SkipWithError("the files hold fewer messages than were published and not dropped");
  }

  delete run;
  run = nullptr;
}

void BM_SetLatency(benchmark::State& state, Mode mode) {
  const int kind = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) set_up(mode, kind, state.threads());
  const std::string* key = nullptr;
  std::vector<std::uint32_t>* took = nullptr;
  std::vector<bool>* refused = nullptr;
  int i = 0;
  std::uint64_t refusals = 0;
  for (auto _ : state) {
    if (key == nullptr) {
      const auto t = static_cast<std::size_t>(state.thread_index());
      key = &run->keys[t];
      took = &run->took[t];
      refused = &run->refused[t];
    }
    const auto start = std::chrono::steady_clock::now();
    run->store->set(*key, value_of(kind, ++i));
    const auto end = std::chrono::steady_clock::now();
    took->push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
    if (run->recording != nullptr) {
      const std::uint64_t now = run->recording->dropped_on_this_thread();
      refused->push_back(now != refusals);
      refusals = now;
    }
  }
  finish(state, kind, false);
}

// The same `set`, timed alone, in a host that does other work between publications (about 50 us
// here, still far more often than a block publishes): the recorder's thread keeps up and drops
// nothing, which is the case that matters on a device.
void BM_SetLatencyPaced(benchmark::State& state, Mode mode) {
  const int kind = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) set_up(mode, kind, state.threads());
  const std::string* key = nullptr;
  std::vector<std::uint32_t>* took = nullptr;
  int i = 0;
  for (auto _ : state) {
    if (key == nullptr) {
      key = &run->keys[static_cast<std::size_t>(state.thread_index())];
      took = &run->took[static_cast<std::size_t>(state.thread_index())];
    }
    DebugValue value = value_of(kind, ++i);
    const auto start = std::chrono::steady_clock::now();
    run->store->set(*key, std::move(value));
    const auto end = std::chrono::steady_clock::now();
    took->push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    while (std::chrono::steady_clock::now() - end < std::chrono::microseconds(50)) {
    }
  }
  finish(state, kind, true);
}

// Both `set` benchmarks in every mode, for an int and for 1024 floats, from 1 and 4 threads.
const bool registered = [] {
  const std::pair<const char*, Mode> modes[] = {{"off", Mode::off},
                                                {"no_op_websocket", Mode::no_op},
                                                {"floor_websocket", Mode::floor},
                                                {"recording", Mode::recording},
                                                {"ring", Mode::ring},
                                                {"inline_writer", Mode::inline_writer}};
  for (const auto& [name, mode] : modes) {
    benchmark::RegisterBenchmark((std::string("BM_SetLatency/") + name).c_str(), BM_SetLatency,
                                 mode)
        ->Arg(0)
        ->Arg(1)
        ->Threads(1)
        ->Threads(4)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("BM_SetLatencyPaced/") + name).c_str(),
                                 BM_SetLatencyPaced, mode)
        ->Arg(0)
        ->Arg(1)
        ->Threads(1)
        ->Threads(4)
        ->UseManualTime()
        ->Iterations(20000);
  }
  return true;
}();

// One frame of the demo's values: three tones and noise, transformed as the demo's block does.
struct DemoFrames {
  std::vector<std::vector<float>> magnitudes;
  std::vector<float> dominant;

  explicit DemoFrames(int count) {
    const std::size_t samples = 1000, length = 1024;
    FFT fft(length);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (int frame = 0; frame < count; ++frame) {
      std::vector<float> padded(length, 0.0f);
      for (std::size_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(frame * 1000 + static_cast<int>(n)) / 8000.0;
        padded[n] =
            static_cast<float>(std::sin(2 * M_PI * 440 * t) + 0.6 * std::sin(2 * M_PI * 1250 * t) +
                               0.35 * std::sin(2 * M_PI * 2600 * t)) +
            noise(random);
      }
      const std::vector<std::complex<float>> spectrum = fft.fft(padded);
      std::vector<float> magnitude(length / 2 + 1);
      for (std::size_t k = 0; k < magnitude.size(); ++k) {
        magnitude[k] = std::abs(spectrum[k]) * 2.0f / static_cast<float>(samples);
      }
      magnitudes.push_back(std::move(magnitude));
      dominant.push_back(440.0f + noise(random));
    }
  }
};

std::uint64_t folder_bytes(const std::string& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) total += entry.file_size();
  return total;
}

// Publishes the demo's frames into `store` (or, with null, only adds up their message records: 31
// bytes of header and the CDR bytes each) and returns the bytes of their message records.
std::uint64_t publish_demo(const DemoFrames& demo, DebugDataInternal* store) {
  std::uint64_t bytes = 0;
  std::vector<std::uint8_t> cdr;
  auto publish = [&](const char* key, DebugValue value) {
    if (store != nullptr) {
      store->set(key, std::move(value));
      return;
    }
    blocksupport::encoding::encode(value, cdr);
    bytes += 31 + cdr.size();
  };
  for (std::size_t frame = 0; frame < demo.magnitudes.size(); ++frame) {
    publish("spectrum.frame", static_cast<int>(frame));
    publish("spectrum.dominant_hz", demo.dominant[frame]);
    publish("spectrum.smoothed_hz", demo.dominant[frame] * 0.5f + 220.0f);
    publish("spectrum.peaks_hz", std::vector<float>{437.5f, 1250.0f, 2601.5f});
    publish("spectrum.magnitude", demo.magnitudes[frame]);
  }
  return bytes;
}

// What BM_WriterRate publishes: ints, 1024-float arrays of noise, or the demo's frames.
enum class Load { ints, arrays, demo };

// Publishes `load` into `store` (or, with null, only adds up its message records: 31 bytes of
// header and the CDR bytes each) and returns the bytes of its message records. Ints and arrays go
// round 16 keys, so that each message finds its channel among several.
std::uint64_t publish_load(Load load, const DemoFrames& demo, DebugDataInternal* store,
                           std::uint64_t& publications) {
  if (load == Load::demo) {
    publications = demo.magnitudes.size() * 5;
    return publish_demo(demo, store);
  }
  static const std::vector<std::vector<float>> noise = [] {
    std::mt19937 random(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // 2 MiB of them: none repeats within a chunk.
    std::vector<std::vector<float>> arrays(512, std::vector<float>(1024));
    for (auto& array : arrays) {
      for (float& x : array) x = normal(random);
    }
    return arrays;
  }();
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> names;
    for (int k = 0; k < 16; ++k) names.push_back("writer/key" + std::to_string(k));
    return names;
  }();
  const int count = load == Load::ints ? 400000 : 20000;
  publications = static_cast<std::uint64_t>(count);
  std::uint64_t bytes = 0;
  std::vector<std::uint8_t> cdr;
  for (int i = 0; i < count; ++i) {
    DebugValue value = load == Load::ints
                           ? DebugValue(i % 65536 * 7919)
                           : DebugValue(noise[static_cast<std::size_t>(i) % noise.size()]);
    const std::string& key = keys[static_cast<std::size_t>(i) % keys.size()];
    if (store != nullptr) {
      store->set(key, std::move(value));
    } else {
      blocksupport::encoding::encode(value, cdr);
      bytes += 31 + cdr.size();
    }
  }
  return bytes;
}

// Values that the recorder's thread writes per second, none dropped: the load published through a
// store into a recording whose queue holds all of it while the recorder's thread is held; the
// time runs from its release until the file is closed.
void BM_WriterRate(benchmark::State& state, Load load) {
  DebugData::enabled = true;
  // Every frame its own: repeated frames would let zstd find them again and overstate the ratio.
  static const DemoFrames demo(5000);
  std::uint64_t publications = 0;
  const std::uint64_t record_bytes = publish_load(load, demo, nullptr, publications);
  std::uint64_t written = 0;
  double ratio = 0;
  for (auto _ : state) {
    std::optional<blocksupport::testkit::TempDir> dir(std::in_place, "bench-recorder");
    const std::string folder = dir->path().string();
    std::uint64_t dropped = 0;
    blocksupport::recorder::Options options;
    options.folder = folder;
    options.queue_bytes = std::size_t{512} << 20;  // room for every publication: none is dropped
    options.file_bytes = options.folder_bytes = std::uint64_t{4} << 30;
    std::chrono::steady_clock::time_point released;
    {
      DebugDataInternal store;
      std::shared_ptr<blocksupport::recorder::Recording> recording =
          blocksupport::recorder::Recording::open(options);
      blocksupport::recorder::Recording& counts = *recording;
      std::unique_lock<std::mutex> hold(blocksupport::recorder::RecordingTestAccess::gate(counts));
      DebugDataTestAccess::install_websocket(store, std::move(recording));
      publish_load(load, demo, &store, publications);
      dropped = counts.dropped();
      written += publications - dropped;
      released = std::chrono::steady_clock::now();
      hold.unlock();
    }  // waits until the recorder's thread has written everything and closed the file
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count());
    const bool complete = messages_in(folder) >= publications - dropped;
    ratio = static_cast<double>(record_bytes) / static_cast<double>(folder_bytes(folder));
    dir.reset();  // removes the folder, untimed
    if (!complete) {
      state.SkipWithError("the file holds fewer messages than were published and not dropped");
      break;
    }
    if (dropped > 0) {
      state.SkipWithError("the recording dropped publications: the rate is not one without drops");
      break;
    }
  }
  state.counters["values_per_s"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
  state.counters["ratio"] = ratio;
}

BENCHMARK_CAPTURE(BM_WriterRate, ints, Load::ints)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_WriterRate, arrays, Load::arrays)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_WriterRate, demo, Load::demo)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
