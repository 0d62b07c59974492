// Publishing into and reading from the debug-data store, next to a baseline that does only what a
// publication must: read the steady clock, lock, find or insert the key in a std::map, assign.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "debug_data.h"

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
  std::map<std::string, std::pair<DebugValue, std::uint64_t>> entries;
  std::mutex mutex;
};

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

void BM_SetWhileDisabled(benchmark::State& state) {
  DebugDataInternal& store = debug_data();
  DebugData::enabled = false;
  for (auto _ : state) store.set("frame", 42);
  DebugData::enabled = true;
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

void BM_GetInt(benchmark::State& state) {
  DebugData::enabled = true;
  Shared<DebugDataInternal>& shared =
      shared_store<DebugDataInternal>(static_cast<std::size_t>(state.range(0)));
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shared.store->get<int>(shared.keys[next++ % shared.keys.size()]));
  }
}
BENCHMARK(BM_GetInt)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
