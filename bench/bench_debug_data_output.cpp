// Cost of the debug-data store's output: the JSON export and the snapshot file for stores of 10,
// 1 000 and 100 000 keys holding 16-element float vectors, set against a deep copy of such a map
// and against nlohmann::json::dump of the same document built directly; the latency of a `set`
// from another thread while exports run; and the tails of a publisher's waits during
// back-to-back exports against the same publisher without exports. Every benchmark checks what it
// timed (an export's members, a parse of the text or file, the copy's size) and fails its run
// otherwise.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "blocksupport/testkit/temp_dir.h"
#include "debug_data.h"
#include "debug_data_seam.h"

namespace {

using EntryMap = std::map<std::string, DebugEntry>;

std::string key_of(std::int64_t index) {
  char key[32];
  std::snprintf(key, sizeof key, "key%06lld", static_cast<long long>(index));
  return key;
}

DebugValue sixteen_floats() { return std::vector<float>(16, 0.25f); }

// Pins the calling thread to one processor (modulo the processors there are), so that the
// publisher and the exporter never share one: sharing a processor would make the publisher's
// waits the scheduler's time slices.
void pin_to(unsigned processor) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor % std::max(1u, std::thread::hardware_concurrency()), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Returns the number of members of a timestamped export: each has one "timestamp" member. No key
// of these benchmarks holds that text.
std::int64_t count_members(const std::string& text) {
  std::int64_t count = 0;
  for (std::size_t at = text.find("\"timestamp\":"); at != std::string::npos;
       at = text.find("\"timestamp\":", at + 1)) {
    ++count;
  }
  return count;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Returns whether `text` parses to an object of `members` members, each a timestamped null value.
bool is_export_of(const std::string& text, std::int64_t members) {
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object() || document.size() != static_cast<std::size_t>(members)) return false;
  for (const auto& member : document) {
    if (!member.is_object() || member.size() != 2 || !member.contains("timestamp") ||
        !member.at("timestamp").is_number_unsigned() || !member.contains("value") ||
        !member.at("value").is_null()) {
      return false;
    }
  }
  return true;
}

std::unique_ptr<DebugDataInternal> make_store(std::int64_t keys) {
  DebugData::enabled = true;
  auto store = std::make_unique<DebugDataInternal>();
  for (std::int64_t i = 0; i < keys; ++i) store->set(key_of(i), sixteen_floats());
  return store;
}

// The same entries as the store's map, for timing the deep copy on its own.
EntryMap make_entries(std::int64_t keys) {
  EntryMap entries;
  for (std::int64_t i = 0; i < keys; ++i) {
    entries.emplace(key_of(i),
                    DebugEntry(sixteen_floats(), 1000000u + static_cast<std::uint64_t>(i)));
  }
  return entries;
}

// The timestamped document, built directly with the JSON library's plain member access.
nlohmann::json make_document(std::int64_t keys) {
  nlohmann::json document;
  for (std::int64_t i = 0; i < keys; ++i) {
    nlohmann::json& member = document[key_of(i)];
    member["value"] = nullptr;
    member["timestamp"] = 1000000u + static_cast<std::uint64_t>(i);
  }
  return document;
}

void BM_ToJson(benchmark::State& state) {
  const auto store = make_store(state.range(0));
  // Nothing is set meanwhile, so every export has the first one's size.
  const std::size_t bytes = store->to_json(-1).size();
  if (!is_export_of(store->to_json(-1), state.range(0))) {
    state.SkipWithError("the export does not parse to the store's keys");
    return;
  }
  for (auto _ : state) {
    const std::string text = store->to_json(-1);
    benchmark::DoNotOptimize(text.data());
    if (text.size() != bytes) {
      state.SkipWithError("an export changed size");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToJson)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_ToFile(benchmark::State& state) {
  const auto store = make_store(state.range(0));
  const blocksupport::testkit::TempDir dir("bench-debug-data");
  const std::string path = (dir.path() / "snapshot.json").string();
  for (auto _ : state) store->to_file(path, -1);
  if (!is_export_of(read_file(path), state.range(0))) {
    state.SkipWithError("the snapshot does not parse to the store's keys");
  }
}
BENCHMARK(BM_ToFile)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A deep copy of a map of the same entries, for scale: what copying whole entries costs.
void BM_DeepCopy(benchmark::State& state) {
  const EntryMap entries = make_entries(state.range(0));
  for (auto _ : state) {
    EntryMap copy = entries;
    benchmark::DoNotOptimize(copy);
    if (copy.size() != entries.size()) {
      state.SkipWithError("the copy lacks entries");
      break;
    }
  }
}
BENCHMARK(BM_DeepCopy)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The reference for the serialisation: dump alone of a document that already exists.
void BM_DumpOfDocumentBuiltDirectly(benchmark::State& state) {
  const nlohmann::json document = make_document(state.range(0));
  const std::string first = document.dump(-1);
  if (!is_export_of(first, state.range(0))) {
    state.SkipWithError("the document does not parse back");
    return;
  }
  for (auto _ : state) {
    const std::string text = document.dump(-1);
    benchmark::DoNotOptimize(text.data());
    if (text.size() != first.size()) {
      state.SkipWithError("a dump changed size");
      break;
    }
  }
}
BENCHMARK(BM_DumpOfDocumentBuiltDirectly)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The reference including the document's construction.
void BM_BuildAndDumpDirectly(benchmark::State& state) {
  const std::size_t bytes = make_document(state.range(0)).dump(-1).size();
  for (auto _ : state) {
    const std::string text = make_document(state.range(0)).dump(-1);
    benchmark::DoNotOptimize(text.data());
    if (text.size() != bytes) {
      state.SkipWithError("a dump changed size");
      break;
    }
  }
}
BENCHMARK(BM_BuildAndDumpDirectly)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Latency of one `set` of a 16-element float vector while another thread exports a store of
// range(0) keys back to back (range(1) = 1) or while nothing else runs (range(1) = 0). Each
// iteration's time is that one call; the sets are spread out by a short spin, not timed, so that
// they sample every phase of the exports. Reports the median, the 99th percentile and the maximum,
// and how many sets waited longer than 100 us (for the lock, held while an export copies the map)
// with their mean wait. A set that waits is a single sample however long it waits, so the
// percentiles mostly show the sets that did not; the maximum shows the longest wait.
void BM_SetLatency(benchmark::State& state) {
  const auto store = make_store(state.range(0));
  const bool exporting = state.range(1) != 0;
  std::atomic<bool> stop{false};
  std::atomic<int> exports{0};
  std::atomic<bool> short_export{false};
  std::thread exporter;
  if (exporting) {
    const std::int64_t members = state.range(0) + 1;  // the keys and "live"
    store->set("live", sixteen_floats());
    exporter = std::thread([&, members] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (count_members(store->to_json(-1)) != members) short_export = true;
        exports.fetch_add(1, std::memory_order_relaxed);
      }
    });
    while (exports.load() == 0) std::this_thread::yield();  // first export done: all warmed up
  }
  const DebugValue value = sixteen_floats();
  std::vector<double> latencies_us;
  for (auto _ : state) {
    const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < spin_until) {
    }
    const auto start = std::chrono::steady_clock::now();
    store->set("live", value);
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    latencies_us.push_back(seconds * 1e6);
  }
  const int exports_before_stop = exports.load();
  stop = true;
  if (exporter.joinable()) exporter.join();
  if (short_export) state.SkipWithError("an export lacks keys");
  if (store->get<std::vector<float>>("live") != std::get<std::vector<float>>(value)) {
    state.SkipWithError("the published value is not stored");
  }

  std::sort(latencies_us.begin(), latencies_us.end());
  const auto at = [&](double quantile) {
    return latencies_us[static_cast<std::size_t>(quantile *
                                                 static_cast<double>(latencies_us.size() - 1))];
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = latencies_us.back();
  state.counters["exports"] = exporting ? exports_before_stop - 1 : 0;
  const auto first_waiting = std::upper_bound(latencies_us.begin(), latencies_us.end(), 100.0);
  double waited_us = 0;
  for (auto it = first_waiting; it != latencies_us.end(); ++it) waited_us += *it;
  const auto waiting = latencies_us.end() - first_waiting;
  state.counters["waited"] = static_cast<double>(waiting);
  state.counters["waited_mean_us"] = waiting > 0 ? waited_us / static_cast<double>(waiting) : 0.0;
}
BENCHMARK(BM_SetLatency)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(50000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The waits of a publisher while another thread exports back to back, against the same publisher
// with no export: every call's time, so that the tails show what an export adds to what the
// machine does to a publisher anyway (a preemption). For range(0) keys, range(1) selects the
// exporter: 0 none (the control row), 1 `to_json(-1)`, 2 `to_file`; range(2) = 1 adds a new key
// before each export (the worst case, keys changing all the time). The publisher sets a key that
// is already in the store, as a block does frame after frame, with a short untimed spin between
// sets so that the sets sample every phase of the exports; each row runs for 2 s. The publisher
// and the exporter are pinned to processors of their own (1 and 2).
//
// The exporter alternates rounds of 100 ms: one exporting back to back, one idle; each set counts
// for the round it ran in (a set that saw both counts as exporting). So each row holds its own
// control, measured in the same seconds as its exports: max_us, p999_us, p99_us, median_us and
// over_50us (sets longer than 50 us) over the sets of the export rounds, and the same prefixed
// idle_ over the sets of the idle rounds; sets; and for the exporter:
// exports, export_us (median). The control row is all idle rounds.
//
// A set is attributed to the exporter when it found the store's lock taken right before it waited
// for it (seen through the store's test seam; nothing else takes the lock): held_sets counts
// those, held_max_us is the longest of them, the longest wait attributable to exports, and
// held_over_50us counts those longer than 50 us. In the rows with new keys, the sets that found
// the lock taken while the exporter was adding its new key (a publication, not an export) are
// counted apart, as key_held_sets and key_held_max_us. A preemption of the publisher while the
// lock is free is thereby told from a wait for an export, which the plain maximum cannot do on a
// busy machine. Each export is checked: its text holds one member per key (counted), and the last
// text or file parses with that many members.
void BM_SetWaitDuringExports(benchmark::State& state) {
  const std::int64_t keys = state.range(0);
  const int exporter_kind = static_cast<int>(state.range(1));
  const bool new_key_each_export = state.range(2) != 0;
  const auto store = make_store(keys);
  store->set("live", sixteen_floats());
  const blocksupport::testkit::TempDir dir("bench-debug-data");
  const std::string path = (dir.path() / "snapshot.json").string();
  // One export before the clock runs, as in a running system.
  store->to_file(path, -1);
  const DebugValue value = sixteen_floats();
  const auto run_for = std::chrono::milliseconds(2000);
  const auto round = std::chrono::milliseconds(100);

  for (auto _ : state) {
    std::atomic<bool> running{true};
    std::atomic<bool> export_round{false};
    std::vector<double> export_us;
    std::string failure;
    std::int64_t present = keys + 1;  // the keys and "live"
    // Installed before the exporter starts: its new keys' sets run the hook too.
    double held_max_us = 0;
    std::int64_t held_sets = 0;
    std::int64_t held_over_50us = 0;
    double new_key_held_max_us = 0;
    std::int64_t new_key_held_sets = 0;
    bool held = false;             // the publisher's: whether its current set found the lock taken
    bool held_by_new_key = false;  // ... while the exporter was adding its new key
    std::atomic<bool> adding_key{false};
    const std::thread::id publisher = std::this_thread::get_id();
    blocksupport_internal::Mutex& lock = DebugDataTestAccess::lock_of(*store);
    DebugDataTestAccess::before_publisher_locks(*store, [&] {
      if (std::this_thread::get_id() != publisher) return;
      if (lock.try_lock()) {
        lock.unlock();
      } else if (adding_key.load()) {
        held_by_new_key = true;
      } else {
        held = true;
      }
    });
    std::thread exporter([&] {
      if (exporter_kind == 0) return;  // the control row: the publisher alone
      pin_to(2);
      std::string text;
      while (running.load(std::memory_order_relaxed)) {
        const auto round_start = std::chrono::steady_clock::now();
        export_round = true;
        while (running.load(std::memory_order_relaxed) &&
               std::chrono::steady_clock::now() < round_start + round) {
          if (new_key_each_export) {
            DebugValue fresh_value = sixteen_floats();
            std::string fresh_key = key_of(keys + static_cast<std::int64_t>(export_us.size()));
            adding_key = true;
            store->set(std::move(fresh_key), std::move(fresh_value));
            adding_key = false;
            ++present;
          }
          const auto start = std::chrono::steady_clock::now();
          if (exporter_kind == 2) {
            store->to_file(path, -1);
          } else {
            text = store->to_json(-1);
          }
          export_us.push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                  .count());
          if (exporter_kind == 1 && count_members(text) != present) {
            failure = "an export lacks keys";
          }
        }
        export_round = false;
        const auto idle_until = round_start + 2 * round;
        while (running.load(std::memory_order_relaxed) &&
               std::chrono::steady_clock::now() < idle_until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      if (exporter_kind == 2) text = read_file(path);
      if (failure.empty() && !is_export_of(text, present)) {
        failure = "the last export does not parse to the store's keys";
      }
    });
    std::vector<double> set_us;
    std::vector<double> idle_set_us;
    set_us.reserve(1 << 20);
    idle_set_us.reserve(1 << 20);
    pin_to(1);
    // Untimed sets on the publisher's processor first, as in a running system: the first set
    // after the setup (a store made, an export, the move to this processor) took 0.5-0.8 ms at
    // 100000 keys in the control row, with nothing else running, and was the row's maximum.
    for (int warm = 0; warm < 100; ++warm) store->set("live", value);
    const auto stop_at = std::chrono::steady_clock::now() + run_for;
    while (std::chrono::steady_clock::now() < stop_at) {
      const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
      while (std::chrono::steady_clock::now() < spin_until) {
      }
      held = false;
      held_by_new_key = false;
      bool exporting = export_round.load();
      const auto start = std::chrono::steady_clock::now();
      store->set("live", value);
      const double took =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count();
      exporting = exporting || export_round.load();
      (exporting ? set_us : idle_set_us).push_back(took);
      if (held) {
        ++held_sets;
        held_max_us = std::max(held_max_us, took);
        if (took > 50.0) ++held_over_50us;
      }
      if (held_by_new_key) {
        ++new_key_held_sets;
        new_key_held_max_us = std::max(new_key_held_max_us, took);
      }
    }
    running = false;
    exporter.join();
    DebugDataTestAccess::before_publisher_locks(*store, nullptr);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    if (exporter_kind != 0 && (export_us.empty() || set_us.empty())) {
      state.SkipWithError("no export finished");
      break;
    }
    if (store->get<std::vector<float>>("live") != std::get<std::vector<float>>(value)) {
      state.SkipWithError("the publisher's value is not stored");
      break;
    }

    std::sort(export_us.begin(), export_us.end());
    // Sets the counters named `prefix`max_us and so on for `sets_us`; none for no sets.
    const auto report = [&state](std::vector<double>& sets_us, const std::string& prefix) {
      if (sets_us.empty()) return;
      std::sort(sets_us.begin(), sets_us.end());
      const auto at = [&sets_us](double quantile) {
        return sets_us[static_cast<std::size_t>(quantile *
                                                static_cast<double>(sets_us.size() - 1))];
      };
      state.counters[prefix + "max_us"] = sets_us.back();
      state.counters[prefix + "p999_us"] = at(0.999);
      state.counters[prefix + "over_50us"] = static_cast<double>(
          sets_us.end() - std::upper_bound(sets_us.begin(), sets_us.end(), 50.0));
      state.counters[prefix + "p99_us"] = at(0.99);
      state.counters[prefix + "median_us"] = at(0.5);
    };
    report(set_us, "");
    report(idle_set_us, "idle_");
    state.counters["sets"] = static_cast<double>(set_us.size() + idle_set_us.size());
    state.counters["held_sets"] = static_cast<double>(held_sets);
    state.counters["held_max_us"] = held_max_us;
    state.counters["held_over_50us"] = static_cast<double>(held_over_50us);
    if (new_key_each_export) {
      state.counters["key_held_sets"] = static_cast<double>(new_key_held_sets);
      state.counters["key_held_max_us"] = new_key_held_max_us;
    }
    state.counters["exports"] = static_cast<double>(export_us.size());
    state.counters["export_us"] = export_us.empty() ? 0.0 : export_us[export_us.size() / 2];
  }
}
BENCHMARK(BM_SetWaitDuringExports)
    ->ArgNames({"keys", "exporter", "new_key"})
    ->Args({10000, 0, 0})
    ->Args({10000, 1, 0})
    ->Args({10000, 2, 0})
    ->Args({10000, 1, 1})
    ->Args({100000, 0, 0})
    ->Args({100000, 1, 0})
    ->Args({100000, 2, 0})
    ->Args({100000, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
