// The live view at 1000, 10000 and 100000 keys, and what one collection from the store costs.
//
//   bench_live_view_scale
//
// BM_Collect/K: one collection of K changed keys (ints) from a store of 100000 keys, with the
// store's lock held for the copies; it should grow with K, not with the keys in the store.
//
// BM_LiveViewScale/N, one run each, with the live view running and one client connected:
//   advertise_ms  from the first of N new keys published at once until the client has all N
//                 channels advertised (it subscribes to each batch as it comes)
//   streaming_ms  until it has received a frame of every one of them
//   stop_ms       how long stopping the live view then takes
//   install_lock_ms  how long installing a pulling websocket into the store of N keys takes (it
//                 marks every key changed under the store's lock)
//   idle_cpu_pct  the service thread's CPU time over 10 s with no key changing, in percent of a
//                 core, the client subscribed to all N and reading
//   cpu_pct_changed_10, _1000: the same over 2 s while 10 or 1000 keys change 30 times a second
//   per_key_hz_all_changing: frames per key and second the client receives while every key
//                 changes as fast as one publisher sets them, over 3 s
// The run reports an error unless the client got every advertisement and every frame, no frame
// while nothing changed, and frames of the changing keys.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "debug_data_seam.h"
#include "live_view.h"
#include "ws_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string key_name(int i) { return "scale.key" + std::to_string(i); }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_Collect(benchmark::State& state) {
  DebugData::enabled = true;
  const int changed = static_cast<int>(state.range(0));
  DebugDataInternal store;
  for (int i = 0; i < 100000; ++i) store.set(key_name(i), i);
  auto websocket = std::make_shared<PullingWebsocket>();
  DebugDataTestAccess::install_websocket(store, websocket);
  DebugDataChanges changes;
  while (websocket->collect(store, 1u << 20, changes) && changes.more) {
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int i = 0; i < changed; ++i) store.set(key_name(i), round);
    state.ResumeTiming();
    websocket->collect(store, static_cast<std::size_t>(changed), changes);
    benchmark::DoNotOptimize(changes.changed.data());
  }
  if (changes.changed.size() != static_cast<std::size_t>(changed)) {
    state.SkipWithError("a collection did not hand over every changed key");
  }
  state.counters["ns_per_key"] = benchmark::Counter(
      static_cast<double>(changed),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  DebugDataTestAccess::install_websocket(store, nullptr);
}
BENCHMARK(BM_Collect)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

std::set<pid_t> thread_ids() {
  std::set<pid_t> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::stoi(entry->d_name)));
    }
    closedir(dir);
  }
  return ids;
}

// CPU time of a thread of this process, by the kernel's per-thread CPU clock of its id.
double thread_cpu_us(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
  timespec time{};
  if (clock_gettime(clock, &time) != 0) return -1;
  return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_nsec) / 1e3;
}

// The client's view: the channels of the new keys, subscribed to as they are advertised, and
// which have sent a frame.
struct Client {
  explicit Client(int port) : ws(port) {}
  WsClient ws;
  std::unordered_map<std::uint32_t, std::uint32_t> subscription_of_channel;
  std::vector<bool> received;  // by subscription id
  std::size_t received_count = 0;
  std::atomic<std::size_t> frames{0};  // key frames of every kind
  std::uint32_t next_subscription = 1;

  // Reads one frame: subscribes to advertised key channels, counts first frames.
  void read_one(std::chrono::milliseconds timeout) {
    const auto frame = ws.next_frame(timeout);
    if (!frame) return;
    if (frame->opcode == 1) {
      const auto message = nlohmann::json::parse(frame->payload, nullptr, false);
      if (!message.is_object() || message.value("op", "") != "advertise") return;
      nlohmann::json list = nlohmann::json::array();
      for (const auto& channel : message["channels"]) {
        if (channel["topic"].get<std::string>().rfind("/scale/", 0) != 0) continue;
        const std::uint32_t id = next_subscription++;
        subscription_of_channel[channel["id"].get<std::uint32_t>()] = id;
        list.push_back({{"id", id}, {"channelId", channel["id"]}});
      }
      if (!list.empty()) ws.send_json({{"op", "subscribe"}, {"subscriptions", list}});
      return;
    }
    const auto data = decode_data(*frame);
    if (!data) return;
    ++frames;
    if (received.size() <= data->subscription) received.resize(data->subscription + 1024);
    if (!received[data->subscription]) {
      received[data->subscription] = true;
      ++received_count;
    }
  }
};

void BM_LiveViewScale(benchmark::State& state) {
  DebugData::enabled = true;
  const int keys = static_cast<int>(state.range(0));
  for (auto _ : state) {
    DebugDataInternal store;
    blocksupport::liveview::Options options;
    options.port = 0;
    const std::set<pid_t> before = thread_ids();
    auto server =
        blocksupport::liveview::Server::open(std::make_shared<DebugDataState>(), options, &store);
    if (!server) return state.SkipWithError("no live view");
    pid_t service = 0;
    for (pid_t id : thread_ids()) {
      if (!before.count(id)) service = id;
    }
    const int port = server->port();
    DebugDataTestAccess::install_websocket(store,
                                           std::shared_ptr<DebugDataWebsocket>(std::move(server)));
    Client client(port);
    if (!client.ws.next_op("advertise")) return state.SkipWithError("no first advertise");

    const auto start = Clock::now();
    for (int i = 0; i < keys; ++i) store.set(key_name(i), i);
    double advertise_ms = 0;
    const auto give_up = start + std::chrono::seconds(60);
    while (client.received_count < static_cast<std::size_t>(keys) && Clock::now() < give_up) {
      client.read_one(100ms);
      if (advertise_ms == 0 &&
          client.subscription_of_channel.size() == static_cast<std::size_t>(keys)) {
        advertise_ms = ms_since(start);
      }
    }
    const double streaming_ms = ms_since(start);
    if (client.received_count < static_cast<std::size_t>(keys)) {
      return state.SkipWithError("the client did not get a frame of every key within 60 s");
    }

    // The service thread's CPU while `changed` keys change 30 times a second.
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      while (reading) client.read_one(20ms);
    });
    const auto period = std::chrono::milliseconds(1000 / options.max_rate_hz);
    std::this_thread::sleep_for(1500ms);  // the last frames of the start out, the thread idle
    for (const int changed : {0, 10, 1000}) {
      const int per_round = std::min(changed, keys);
      const std::size_t frames_before = client.frames;
      const double cpu_before = thread_cpu_us(service);
      const auto measure_start = Clock::now();
      const auto length = changed == 0 ? 10s : 2s;
      int round = 0;
      while (Clock::now() - measure_start < length) {
        ++round;
        for (int i = 0; i < per_round; ++i) store.set(key_name(i), keys + round);
        std::this_thread::sleep_until(measure_start + round * period);
      }
      const double cpu_pct =
          (thread_cpu_us(service) - cpu_before) / (ms_since(measure_start) * 1000.0) * 100.0;
      if (changed == 0) {
        state.counters["idle_cpu_pct"] = cpu_pct;
        if (client.frames != frames_before) {
          reading = false;
          reader.join();
          return state.SkipWithError("frames were sent while no key changed");
        }
      } else {
        state.counters["cpu_pct_changed_" + std::to_string(changed)] = cpu_pct;
      }
    }
    // Every key changing: one publisher sets them all, round after round.
    {
      std::atomic<bool> publishing{true};
      std::thread publisher([&] {
        for (int round = 1; publishing; ++round) {
          for (int i = 0; i < keys && publishing; ++i) store.set(key_name(i), 2 * keys + round);
        }
      });
      std::this_thread::sleep_for(1s);
      const std::size_t frames_before = client.frames;
      const auto measure_start = Clock::now();
      std::this_thread::sleep_for(3s);
      const double seconds = ms_since(measure_start) / 1000.0;
      const std::size_t frames = client.frames - frames_before;
      publishing = false;
      publisher.join();
      state.counters["per_key_hz_all_changing"] = static_cast<double>(frames) / keys / seconds;
      if (frames == 0) {
        reading = false;
        reader.join();
        return state.SkipWithError("no frame while every key changed");
      }
    }
    reading = false;
    reader.join();

    const auto stop_start = Clock::now();
    store.stop_websocket();
    const double stop_ms = ms_since(stop_start);
    // Installing a websocket that pulls into the store now holding N keys: every key is marked
    // changed under the store's lock, the longest a publisher can wait on a start.
    const auto install_start = Clock::now();
    DebugDataTestAccess::install_websocket(store, std::make_shared<PullingWebsocket>());
    state.counters["install_lock_ms"] = ms_since(install_start);
    DebugDataTestAccess::install_websocket(store, nullptr);
    state.SetIterationTime(streaming_ms / 1000.0);
    state.counters["advertise_ms"] = advertise_ms;
    state.counters["streaming_ms"] = streaming_ms;
    state.counters["stop_ms"] = stop_ms;
  }
}
BENCHMARK(BM_LiveViewScale)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
