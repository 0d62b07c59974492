// Latency of publishing (`set`) from 4 threads while the live view runs: without a live view,
// with 4 clients subscribed to every key and reading, and with one client that subscribed and then
// stopped reading. Publishing must not wait for the network, so the three should be close.
//
//   bench_live_view --benchmark_counters_tabular=true
//
// "Time" is the wall time divided by the number of `set` calls of all 4 threads, "CPU" the CPU time
// per call (about the time one call takes on its thread, since the threads never sleep); p99_ns is
// the 99th percentile of single calls timed with the steady clock, averaged over the threads. The
// no_op_websocket rows show what the store itself spends once any live view is installed (the copy
// it hands over, the call).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "debug_data_seam.h"
#include "live_view.h"
#include "ws_test_client.h"

namespace {

enum class Viewers { off, no_op, four_live, one_stalled };

struct Run {
  std::unique_ptr<DebugDataInternal> store;
  int port = 0;
  std::vector<std::unique_ptr<WsClient>> clients;
  std::vector<std::thread> readers;
  std::atomic<bool> reading{true};
  std::vector<std::string> keys;
};

Run* run = nullptr;

class NoOpWebsocket : public DebugDataWebsocket {
 public:
  void publish(const std::string&, const DebugValue&, std::uint64_t) override {}
  RegisteredBlock register_block(Quenvar::Block& block, const Quenvar::BlockConfiguration&,
                                 const Quenvar::BlockConfiguration&) override {
    return RegisteredBlock(block);
  }
  void unregister_block(std::string) noexcept override {}
};

DebugValue value_of(int kind, int i) {
  if (kind == 0) return i;
  return std::vector<float>(1024, static_cast<float>(i));
}

// Connects a client that subscribes to every channel advertised so far.
std::unique_ptr<WsClient> subscribed_client(int port, int receive_buffer) {
  auto ws = std::make_unique<WsClient>(port, "/ws", "", "foxglove.websocket.v1", receive_buffer);
  const auto advertised = ws->next_op("advertise");
  if (!advertised) return ws;
  nlohmann::json list = nlohmann::json::array();
  std::uint32_t id = 1;
  for (const auto& channel : (*advertised)["channels"]) {
    list.push_back({{"id", id++}, {"channelId", channel["id"]}});
  }
  ws->send_json({{"op", "subscribe"}, {"subscriptions", list}});
  return ws;
}

void set_up(Viewers viewers, int kind) {
  DebugData::enabled = true;
  run = new Run;
  run->store = std::make_unique<DebugDataInternal>();
  for (int t = 0; t < 4; ++t) {
    run->keys.push_back("bench/thread" + std::to_string(t));
    run->store->set(run->keys.back(), value_of(kind, 0));
  }
  if (viewers == Viewers::off) return;
  if (viewers == Viewers::no_op) {
    // What the store itself spends on a live view: the copy it hands over and the call.
    DebugDataTestAccess::install_websocket(*run->store, std::make_shared<NoOpWebsocket>());
    return;
  }
  LiveView::Options options;
  options.port = 0;
  options.stall_timeout = std::chrono::hours(1);  // the stalled client stays for the whole run
  auto server =
      LiveView::Server::open(std::make_shared<DebugDataState>(), options, run->store.get());
  run->port = server->port();
  DebugDataTestAccess::install_websocket(*run->store,
                                         std::shared_ptr<DebugDataWebsocket>(std::move(server)));
  if (viewers == Viewers::one_stalled) {
    run->clients.push_back(subscribed_client(run->port, 4096));  // never read again
    return;
  }
  for (int c = 0; c < 4; ++c) {
    run->clients.push_back(subscribed_client(run->port, 0));
    WsClient* client = run->clients.back().get();
    run->readers.emplace_back([client] {
      while (run->reading) client->next_frame(50ms);
    });
  }
}

void tear_down() {
  run->reading = false;
  for (auto& reader : run->readers) reader.join();
  run->store.reset();  // stops the live view first
  run->clients.clear();
  delete run;
  run = nullptr;
}

void BM_SetLatency(benchmark::State& state, Viewers viewers) {
  const int kind = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) set_up(viewers, kind);
  // `run` is read only inside the loop, whose start waits for every thread (and so for set_up).
  const std::string* key = nullptr;
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 20);
  int i = 0;
  for (auto _ : state) {
    if (key == nullptr) key = &run->keys[static_cast<std::size_t>(state.thread_index())];
    DebugValue value = value_of(kind, ++i);
    const auto start = std::chrono::steady_clock::now();
    run->store->set(*key, std::move(value));
    const auto took = std::chrono::steady_clock::now() - start;
    if (samples.size() < samples.capacity()) samples.push_back(took.count());
  }
  std::sort(samples.begin(), samples.end());
  const double p99 =
      samples.empty() ? 0.0 : static_cast<double>(samples[samples.size() * 99 / 100]);
  state.counters["p99_ns"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
  state.SetLabel(kind == 0 ? "int" : "1024 floats");
  if (state.thread_index() == 0) tear_down();
}

BENCHMARK_CAPTURE(BM_SetLatency, off, Viewers::off)->Arg(0)->Arg(1)->Threads(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_SetLatency, no_op_websocket, Viewers::no_op)
    ->Arg(0)
    ->Arg(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SetLatency, four_live_clients, Viewers::four_live)
    ->Arg(0)
    ->Arg(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SetLatency, one_stalled_client, Viewers::one_stalled)
    ->Arg(0)
    ->Arg(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
