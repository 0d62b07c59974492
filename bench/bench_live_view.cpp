// Cost of publishing (`set`) while the live view streams: without a live view ("off"), with four
// clients that subscribe to every channel and read, and with one client that subscribes to every
// channel and then stops reading beside one that reads. At 1 and 4 publisher threads, each setting
// its own key, for an int and for 1024 floats. The live view pulls, so the three should be close.
//
//   bench_live_view --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
//
// A run reports an error unless every reading client received, after subscribing, frames carrying
// values set during the timed loop (every value set there is non-zero; the values set before the
// live view starts are 0), for every key being set, and unless the stalled client stayed
// connected: once it reads again, it gets values set after the stall, of every key, and no close.
// "Time" is the wall time divided by the number of `set` calls of all threads; p99_ns is the 99th
// percentile of single calls timed with the steady clock, averaged over the threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blocksupport/liveview/live_view.h"
#include "debug_data_seam.h"
#include "ws_test_client.h"

namespace {

enum class Viewers { off, four_live, one_stalled };

// A client subscribed to every key's channel, and what it has received of them.
struct Viewer {
  std::unique_ptr<WsClient> ws;
  bool reads = true;
  // Per key (by subscription id - 1): frames with a value set in the timed loop.
  std::vector<std::atomic<int>> fresh_frames;
};

struct Run {
  std::unique_ptr<DebugDataInternal> store;
  std::vector<std::unique_ptr<Viewer>> viewers;
  std::vector<std::thread> readers;
  std::atomic<bool> reading{true};
  std::vector<std::string> keys;
  std::string error;
};

Run* run = nullptr;

DebugValue value_of(int kind, int i) {
  if (kind == 0) return i;
  return std::vector<float>(1024, static_cast<float>(i));
}

// Whether a message of the key's type carries a value set in the timed loop (non-zero).
bool fresh(const std::string& cdr, int kind) {
  // After the 4-byte encapsulation header: an int32, or a sequence length and the floats.
  const std::size_t at = kind == 0 ? 4 : 8;
  if (cdr.size() < at + 4) return false;
  if (kind == 0) {
    std::int32_t value = 0;
    std::memcpy(&value, cdr.data() + at, 4);
    return value != 0;
  }
  float value = 0;
  std::memcpy(&value, cdr.data() + at, 4);
  return value != 0.0f;
}

// Connects a client and subscribes it to the channel of every key (subscription i + 1 for key i).
std::unique_ptr<Viewer> subscribed_viewer(int port, const std::vector<std::string>& keys,
                                          bool reads) {
  auto viewer = std::make_unique<Viewer>();
  viewer->reads = reads;
  viewer->fresh_frames = std::vector<std::atomic<int>>(keys.size());
  viewer->ws =
      std::make_unique<WsClient>(port, "/ws", "", "foxglove.websocket.v1", reads ? 0 : 4096);
  std::map<std::string, std::uint32_t> wanted;
  for (std::size_t i = 0; i < keys.size(); ++i)
    wanted["/" + keys[i]] = static_cast<std::uint32_t>(i);
  nlohmann::json list = nlohmann::json::array();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (list.size() < keys.size() && std::chrono::steady_clock::now() < deadline) {
    const auto advertised = viewer->ws->next_op("advertise", 1s);
    if (!advertised) continue;
    for (const auto& channel : (*advertised)["channels"]) {
      const auto key = wanted.find(channel["topic"].get<std::string>());
      if (key != wanted.end())
        list.push_back({{"id", key->second + 1}, {"channelId", channel["id"]}});
    }
  }
  viewer->ws->send_json({{"op", "subscribe"}, {"subscriptions", list}});
  return viewer;
}

void read_frames(Viewer& viewer, int kind) {
  while (run->reading) {
    const auto frame = viewer.ws->next_frame(50ms);
    if (!frame) continue;
    const auto data = decode_data(*frame);
    if (!data || data->subscription == 0 || data->subscription > viewer.fresh_frames.size()) {
      continue;
    }
    if (fresh(data->payload, kind)) ++viewer.fresh_frames[data->subscription - 1];
  }
}

void set_up(Viewers viewers, int kind, int threads) {
  DebugData::enabled = true;
  run = new Run;
  run->store = std::make_unique<DebugDataInternal>();
  for (int t = 0; t < threads; ++t) {
    run->keys.push_back("bench_thread" + std::to_string(t));  // the topic is "/" + key
    run->store->set(run->keys.back(), value_of(kind, 0));
  }
  if (viewers == Viewers::off) return;
  blocksupport::liveview::Options options;
  options.port = 0;
  options.stall_timeout = std::chrono::hours(1);  // the stalled client stays for the whole run
  auto server = blocksupport::liveview::Server::open(std::make_shared<DebugDataState>(), options,
                                                     run->store.get());
  const int port = server->port();
  DebugDataTestAccess::install_websocket(*run->store,
                                         std::shared_ptr<DebugDataWebsocket>(std::move(server)));
  if (viewers == Viewers::one_stalled) {
    run->viewers.push_back(subscribed_viewer(port, run->keys, false));  // never read again
  }
  const int live = viewers == Viewers::four_live ? 4 : 1;
  for (int c = 0; c < live; ++c) run->viewers.push_back(subscribed_viewer(port, run->keys, true));
  for (auto& viewer : run->viewers) {
    if (!viewer->reads) continue;
    Viewer* reader = viewer.get();
    run->readers.emplace_back([reader, kind] { read_frames(*reader, kind); });
  }
}

// The first number of a message of the key's type.
float first_number(const std::string& cdr, int kind) {
  const std::size_t at = kind == 0 ? 4 : 8;
  if (cdr.size() < at + 4) return 0;
  if (kind == 0) {
    std::int32_t value = 0;
    std::memcpy(&value, cdr.data() + at, 4);
    return static_cast<float>(value);
  }
  float value = 0;
  std::memcpy(&value, cdr.data() + at, 4);
  return value;
}

// Returns an error unless the stalled client is still connected: values set now, after the
// stall, reach it once it reads again (one that was dropped would only read what was sent
// before, then the end), and no close frame comes.
std::string check_stalled_stayed(Viewer& viewer, int kind) {
  constexpr int kAfterTheStall = -7;
  for (const std::string& key : run->keys) run->store->set(key, value_of(kind, kAfterTheStall));
  std::vector<bool> seen(viewer.fresh_frames.size(), false);
  std::size_t seen_count = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen_count < seen.size() && std::chrono::steady_clock::now() < deadline) {
    const auto frame = viewer.ws->next_frame(1s);
    if (!frame) continue;
    if (frame->opcode == 8) return "the stalled client was closed";
    const auto data = decode_data(*frame);
    if (!data || data->subscription == 0 || data->subscription > seen.size()) continue;
    if (first_number(data->payload, kind) == kAfterTheStall && !seen[data->subscription - 1]) {
      seen[data->subscription - 1] = true;
      ++seen_count;
    }
  }
  if (seen_count < seen.size()) {
    return "the stalled client, reading again, got no value set after the stall: it was dropped";
  }
  return {};
}

// Returns an error unless every reading client got frames of every key with values of the timed
// loop, waiting for the live view's next ticks to send the last of them, and the stalled one
// stayed connected.
std::string check_frames(int kind) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (const auto& viewer : run->viewers) {
    if (!viewer->reads) {
      const std::string error = check_stalled_stayed(*viewer, kind);
      if (!error.empty()) return error;
      continue;
    }
    for (std::size_t k = 0; k < viewer->fresh_frames.size(); ++k) {
      while (viewer->fresh_frames[k] == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      if (viewer->fresh_frames[k] == 0) {
        return "a reading client received no frame of " + run->keys[k] + " set in the timed loop";
      }
    }
  }
  return {};
}

void tear_down() {
  run->reading = false;
  for (auto& reader : run->readers) reader.join();
  run->store.reset();  // stops the live view first
  run->viewers.clear();
  delete run;
  run = nullptr;
}

void BM_SetLatency(benchmark::State& state, Viewers viewers) {
  const int kind = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) set_up(viewers, kind, state.threads());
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
  if (state.thread_index() == 0) {
    const std::string error = check_frames(kind);
    if (!error.empty()) state.SkipWithError(error.c_str());
    tear_down();
  }
}

void cases(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();
}

BENCHMARK_CAPTURE(BM_SetLatency, off, Viewers::off)->Apply(cases);
BENCHMARK_CAPTURE(BM_SetLatency, four_live_clients, Viewers::four_live)->Apply(cases);
BENCHMARK_CAPTURE(BM_SetLatency, one_stalled_client, Viewers::one_stalled)->Apply(cases);

}  // namespace

BENCHMARK_MAIN();
