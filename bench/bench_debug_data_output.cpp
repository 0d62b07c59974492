// Cost of the debug-data store's output: the JSON export and the snapshot file for stores of 10,
// 1 000 and 100 000 keys holding 16-element float vectors, set against a deep copy of such a map
// and against nlohmann::json::dump of the same document built directly; the latency of a `set`
// from another thread while exports run; and the longest wait of a publisher during back-to-back
// exports as a share of one export's duration.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "debug_data.h"

namespace {

using EntryMap = std::map<std::string, DebugEntry>;

std::string key_of(std::int64_t index) {
  char key[32];
  std::snprintf(key, sizeof key, "key%06lld", static_cast<long long>(index));
  return key;
}

DebugValue sixteen_floats() { return std::vector<float>(16, 0.25f); }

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
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = store->to_json(-1);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToJson)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_ToFile(benchmark::State& state) {
  const auto store = make_store(state.range(0));
  std::string dir = (std::filesystem::temp_directory_path() / "bench-debug-data-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string path = dir + "/snapshot.json";
  for (auto _ : state) store->to_file(path, -1);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ToFile)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A deep copy of a map of the same entries, for scale: what copying whole entries costs.
void BM_DeepCopy(benchmark::State& state) {
  const EntryMap entries = make_entries(state.range(0));
  for (auto _ : state) {
    EntryMap copy = entries;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopy)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The reference for the serialisation: dump alone of a document that already exists.
void BM_DumpOfDocumentBuiltDirectly(benchmark::State& state) {
  const nlohmann::json document = make_document(state.range(0));
  for (auto _ : state) {
    const std::string text = document.dump(-1);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_DumpOfDocumentBuiltDirectly)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The reference including the document's construction.
void BM_BuildAndDumpDirectly(benchmark::State& state) {
  for (auto _ : state) {
    const std::string text = make_document(state.range(0)).dump(-1);
    benchmark::DoNotOptimize(text.data());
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
  std::thread exporter;
  if (exporting) {
    exporter = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        benchmark::DoNotOptimize(store->to_json(-1).size());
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

// The longest time one `set` of 16 floats takes while another thread runs `to_json(-1)`
// (range(1) = 0) or `to_file` (range(1) = 1) back to back on a store of range(0) keys, with a new
// key added before each export when range(2) = 1 (the worst case, keys changing all the time),
// against the median duration of one export. The publisher publishes a key that is already in the
// store, as a block does frame after frame, with a short untimed spin between sets so that the sets
// sample every phase of the exports. One iteration is a fixed number of exports; the counters
// are those of the last iteration: max_wait_us, export_us (median), wait_share_pct (the first
// over the second, in percent), p999_us of the sets, and sets.
void BM_LongestWaitDuringExports(benchmark::State& state) {
  const std::int64_t keys = state.range(0);
  const bool to_file = state.range(1) != 0;
  const auto store = make_store(keys);
  store->set("live", sixteen_floats());
  std::string dir = (std::filesystem::temp_directory_path() / "bench-debug-data-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string path = dir + "/snapshot.json";
  const int exports_per_iteration = keys >= 100000 ? 12 : 60;
  // One export before the clock runs, as in a running system: an export after keys have come or
  // gone copies the new key order under the lock once, which the rows with new_key:1 measure.
  store->to_file(path, -1);
  const bool new_key_each_export = state.range(2) != 0;
  const DebugValue value = sixteen_floats();

  for (auto _ : state) {
    std::atomic<bool> exporting{true};
    std::vector<double> export_us;
    std::thread exporter([&] {
      for (int i = 0; i < exports_per_iteration; ++i) {
        if (new_key_each_export) store->set(key_of(keys + i), sixteen_floats());
        const auto start = std::chrono::steady_clock::now();
        if (to_file) {
          store->to_file(path, -1);
        } else {
          benchmark::DoNotOptimize(store->to_json(-1).size());
        }
        export_us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
      }
      exporting = false;
    });
    std::vector<double> set_us;
    set_us.reserve(1 << 20);
    while (exporting.load(std::memory_order_relaxed)) {
      const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
      while (std::chrono::steady_clock::now() < spin_until) {
      }
      const auto start = std::chrono::steady_clock::now();
      store->set("live", value);
      set_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
    exporter.join();

    std::sort(export_us.begin(), export_us.end());
    std::sort(set_us.begin(), set_us.end());
    const double median_export = export_us[export_us.size() / 2];
    const double longest = set_us.empty() ? 0.0 : set_us.back();
    state.counters["max_wait_us"] = longest;
    state.counters["export_us"] = median_export;
    state.counters["wait_share_pct"] = 100.0 * longest / median_export;
    state.counters["p999_us"] =
        set_us.empty()
            ? 0.0
            : set_us[static_cast<std::size_t>(0.999 * static_cast<double>(set_us.size() - 1))];
    state.counters["sets"] = static_cast<double>(set_us.size());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LongestWaitDuringExports)
    ->ArgNames({"keys", "to_file", "new_key"})
    ->Args({10000, 0, 0})
    ->Args({10000, 1, 0})
    ->Args({100000, 0, 0})
    ->Args({100000, 1, 0})
    ->Args({10000, 0, 1})
    ->Args({100000, 0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
