// Publishing into and reading from the debug-data store, next to a baseline that does only what a
// publication must: read the steady clock, lock, find or insert the key in a std::map, assign.
// Every benchmark checks what it timed (the values stored, the values read) and fails its run
// otherwise.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "debug_data.h"
#include "debug_data_seam.h"

namespace {

std::vector<std::string> make_keys(std::size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  char name[32];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "block.key%06zu", i);
    keys.emplace_back(name);
  }
  return keys;
}

DebugValue sample_value(int kind) {
  switch (kind) {
    case 0:
      return 42;
    case 1:
      return std::vector<float>(16, 0.5f);
    case 3:
      return std::vector<float>(1024, 0.5f);
    default:
      return std::string("status ok");
  }
}

// The reference for an enabled publication.
struct BaselineStore {
  void set(std::string key, DebugValue value) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto stamp = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000000);
    std::lock_guard<std::mutex> lock(mutex);
    auto& entry = entries[key];
    entry.first = std::move(value);
    entry.second = stamp;
  }
  // Returns the key's value, for the checks.
  DebugValue value_of(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = entries.find(key);
    return found == entries.end() ? DebugValue{} : found->second.first;
  }
  std::map<std::string, std::pair<DebugValue, std::uint64_t>> entries;
  std::mutex mutex;
};

// Returns whether `a` and `b` hold the same alternative with the same contents; the structured
// types, which hold nothing, are equal when of one alternative.
bool same_value(const DebugValue& a, const DebugValue& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, int> ||
                      std::is_same_v<T, float> || std::is_same_v<T, bool> ||
                      std::is_same_v<T, std::vector<int>> ||
                      std::is_same_v<T, std::vector<std::vector<int>>> ||
                      std::is_same_v<T, std::vector<float>>) {
          return held == std::get<T>(b);
        } else {
          return true;
        }
      },
      a);
}

DebugValue value_in(DebugDataInternal& store, const std::string& key) {
  return store.get_with_timestamp(key).first;
}
DebugValue value_in(BaselineStore& store, const std::string& key) { return store.value_of(key); }

// Stores shared by the threads of one benchmark run, prefilled with `keys` entries.
template <typename Store>
struct Shared {
  std::unique_ptr<Store> store;
  std::vector<std::string> keys;
};

template <typename Store>
Shared<Store>& shared_store(std::size_t key_count) {
  static std::map<std::size_t, Shared<Store>> stores;
  Shared<Store>& shared = stores[key_count];
  if (!shared.store) {
    shared.store = std::make_unique<Store>();
    shared.keys = make_keys(key_count);
    for (const std::string& key : shared.keys) shared.store->set(key, 0);
  }
  return shared;
}

// Arguments: number of keys in the store, value kind (0 int, 1 16 floats, 2 short string, 3 1024
// floats). items_per_second is the total over all threads, so at 4, 8 and 14 threads it shows how
// much of one thread's rate a single lock keeps, and the store's figure against the baseline's
// shows what the store does under its lock beyond a bare map assignment.
template <typename Store>
void BM_Set(benchmark::State& state) {
  DebugData::enabled = true;
  static Shared<Store>* shared = nullptr;
  if (state.thread_index() == 0)
    shared = &shared_store<Store>(static_cast<std::size_t>(state.range(0)));
  const DebugValue value = sample_value(static_cast<int>(state.range(1)));
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const std::string& key = shared->keys[next++ % shared->keys.size()];
    shared->store->set(key, value);
  }
  // The last key this thread set holds the value (every thread sets the same one).
  const std::string& last = shared->keys[(next - 1) % shared->keys.size()];
  if (!same_value(value_in(*shared->store, last), value))
    state.SkipWithError("a set value is not stored");
  state.SetItemsProcessed(state.iterations());
}

void set_arguments(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"keys", "kind"});
  for (const int keys : {10, 1000, 100000}) {
    for (const int kind : {0, 1, 2, 3}) bench->Args({keys, kind});
  }
  bench->Threads(1)->Threads(4)->Threads(8)->Threads(14)->UseRealTime();
}

BENCHMARK_TEMPLATE(BM_Set, DebugDataInternal)->Apply(set_arguments);
BENCHMARK_TEMPLATE(BM_Set, BaselineStore)->Apply(set_arguments);

// Pins the calling thread to one processor, so that a run's threads keep their cores (on a busy
// machine they still share them with others).
void pin_to(unsigned processor) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor % std::max(1u, std::thread::hardware_concurrency()), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Total throughput under contention: range(0) threads, each pinned to a processor of its own,
// set a key of their own (DebugValue(int)) back to back for 300 ms on a private store that holds
// 1000 keys, as many as the threads' keys among them. sets_per_s is the total over all threads.
// Run with --benchmark_enable_random_interleaving and repetitions to compare the store with the
// bare one on a busy machine: the ratio of the medians is the figure.
template <typename Store>
void BM_SetOwnKeyThroughput(benchmark::State& state) {
  DebugData::enabled = true;
  static std::unique_ptr<Store> store;
  static std::vector<std::string> keys;
  const auto index = static_cast<std::size_t>(state.thread_index());
  if (index == 0) {
    store = std::make_unique<Store>();
    keys = make_keys(1000);
    for (const std::string& key : keys) store->set(key, 0);
  }
  pin_to(static_cast<unsigned>(index));
  std::int64_t sets = 0;
  int last = 0;
  for (auto _ : state) {
    // The threads' keys were made one after the other, as one block's keys are.
    const std::string& key = keys[index];
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(300);
    do {
      for (int i = 0; i < 64; ++i) store->set(key, ++last);
      sets += 64;
    } while (std::chrono::steady_clock::now() < end);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!same_value(value_in(*store, key), DebugValue(last)))
      state.SkipWithError("a set value is not stored");
  }
  state.counters["sets_per_s"] = benchmark::Counter(static_cast<double>(sets) / 0.3);
  state.SetItemsProcessed(sets);
  if (index == 0) {
    // The other threads are past the loop's closing barrier, and no longer use the store.
    store.reset();
  }
}
BENCHMARK_TEMPLATE(BM_SetOwnKeyThroughput, DebugDataInternal)
    ->Threads(14)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetOwnKeyThroughput, BaselineStore)
    ->Threads(14)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SetWhileDisabled(benchmark::State& state) {
  DebugDataInternal& store = debug_data();
  DebugData::enabled = false;
  for (auto _ : state) store.set("frame", 42);
  DebugData::enabled = true;
  if (store.has("frame")) state.SkipWithError("a set while disabled stored its value");
}
BENCHMARK(BM_SetWhileDisabled);

// The floor for any implementation of `set`'s signature: a virtual call that takes the key and
// the value by value and does nothing. Against it, BM_SetWhileDisabled shows what the flag test
// itself adds.
struct EmptyPublisher {
  virtual ~EmptyPublisher() = default;
  virtual void set(std::string key, DebugValue value);
};
// Not inlined, and opaque to the optimiser, so that the arguments are really built and passed.
__attribute__((noinline)) void EmptyPublisher::set(std::string key, DebugValue value) {
  benchmark::DoNotOptimize(key);
  benchmark::DoNotOptimize(value);
}

void BM_SetSignatureFloor(benchmark::State& state) {
  auto publisher = std::make_unique<EmptyPublisher>();
  EmptyPublisher* volatile target = publisher.get();  // keeps the call indirect
  for (auto _ : state) target->set("frame", 42);
}
BENCHMARK(BM_SetSignatureFloor);

// The seam's cost: one thread's int `set` of one key into a store with no live view and into one
// with a no-op websocket pushed to, interleaved: each iteration times a block of sets on each
// store, the one timed first alternating, so that both see the same machine and the same cache
// state (one key each, both stores alive throughout). Counters per set: none_ns, websocket_ns,
// and their ratio; the repetitions' median ratio is the figure.
void BM_SetIntWithWebsocket(benchmark::State& state) {
  DebugData::enabled = true;
  DebugDataInternal none;
  DebugDataInternal pushed;
  DebugDataTestAccess::install_websocket(pushed, std::make_shared<NoOpWebsocket>());
  constexpr int kBlock = 1000;
  int i = 0;
  const auto time_block = [&i](DebugDataInternal& store) {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kBlock; ++n) store.set("frame", ++i);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
        .count();
  };
  double none_ns = 0;
  double pushed_ns = 0;
  int none_last = 0;
  int pushed_last = 0;
  bool none_first = true;
  for (auto _ : state) {
    if (none_first) {
      none_ns += time_block(none);
      none_last = i;
      pushed_ns += time_block(pushed);
      pushed_last = i;
    } else {
      pushed_ns += time_block(pushed);
      pushed_last = i;
      none_ns += time_block(none);
      none_last = i;
    }
    none_first = !none_first;
  }
  if (none.get<int>("frame") != none_last || pushed.get<int>("frame") != pushed_last) {
    state.SkipWithError("a set value is not stored");
  }
  const double sets = static_cast<double>(state.iterations()) * kBlock;
  state.counters["none_ns"] = none_ns / sets;
  state.counters["websocket_ns"] = pushed_ns / sets;
  state.counters["ratio"] = pushed_ns / none_ns;
  state.SetItemsProcessed(state.iterations() * 2 * kBlock);
}
BENCHMARK(BM_SetIntWithWebsocket)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_GetInt(benchmark::State& state) {
  DebugData::enabled = true;
  Shared<DebugDataInternal>& shared =
      shared_store<DebugDataInternal>(static_cast<std::size_t>(state.range(0)));
  std::size_t next = 0;
  int sum = 0;
  for (auto _ : state) {
    const int read = shared.store->get<int>(shared.keys[next++ % shared.keys.size()]);
    benchmark::DoNotOptimize(read);
    sum |= read + 1;
  }
  // Every key holds a 0 (BM_Set of ints may have run before it, and sets 42): each read gave one.
  if (sum != 1 && sum != 43) state.SkipWithError("a read did not give the stored value");
}
BENCHMARK(BM_GetInt)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
