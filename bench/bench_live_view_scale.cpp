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
//
// BM_OneClientThroughput/keys:N/test_client:C/max_rate_hz:R: N int keys set round after round by
// one publisher, one client subscribed to all of them that reads as fast as it can and decodes each
// frame (Viewer), reading in place from one large buffer (C 0, FrameReader) or taking each frame
// out as a string as the tests' client does (C 1, WsClient), beside a plain writer: a loopback
// server that makes and writes the frames of the same N keys (23 bytes, the same layout) to the
// same client code, in writes of the live view's size. The two streams are read in turns, 3
// times 1 s each (the publisher runs only in the live view's turns). A frame is counted only if
// its value is one that was set and newer than the last of its key; any other makes the run an
// error. The live view runs with max_rate_hz R: the default (30), or 1000, which binds it less
// than its own speed does.
//   updates_per_s        frames the client received per second from the live view
//   plain_updates_per_s  from the plain writer, which no rate limit binds
//   ratio                the first over the second
//   service_us_per_update  the live view's service thread CPU per frame received
//   service_cpu_pct      that thread's CPU time in its turns, in percent of a core
//   published_per_s      values the publisher set per second in the live view's turns (the live
//                        view sends at most these, each key's latest)
//   rate_limit_per_s     the most the live view sends: each key at most max_rate_hz a second
//   advertise_messages   advertise messages the client got for the N channels
//
// BM_SlowKeysBesideManyKeys/N: N keys all set once a second (in one burst), a key set 20 times a
// second and one set 200 times a second, one client subscribed to all, over 10 s:
//   slow_share     values of the 20 Hz key received, of those set (1: every value)
//   slow_share_after_1s  the same of the values set after the first second that stood at least
//                  1/30 s before the next (after the quiet start the live view wakes only 4
//                  times a second until a change comes; a late publisher sets two at once)
//   fast_hz        frames of the 200 Hz key per second (the rate limit is 30)
//   burst_share    frames of the N keys received, of those set
//
// BM_LargestSubscribe/N: the largest subscribe a client may send at N keys, made of entries that
// name nothing (`{}`), sent 6 times, each answered with a status before the next:
//   answer_ms        from sending one until its status arrived (the service thread reads it)
//   peak_growth_mib  the growth of the process's peak memory over the 6, the message buffers of
//                    the client and the server included
//   other_slow_share of the values a 20 Hz key was set to meanwhile, those another viewer got
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "blocksupport/liveview/live_view.h"
#include "debug_data_seam.h"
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

// A live view of `store` with `options` on a free port, installed there; returns its port and
// service thread.
std::pair<int, pid_t> start_live_view(DebugDataInternal& store,
                                      blocksupport::liveview::Options options = {}) {
  options.port = 0;
  const std::set<pid_t> before = thread_ids();
  auto server =
      blocksupport::liveview::Server::open(std::make_shared<DebugDataState>(), options, &store);
  if (!server) return {0, 0};
  pid_t service = 0;
  for (pid_t id : thread_ids()) {
    if (!before.count(id)) service = id;
  }
  const int port = server->port();
  DebugDataTestAccess::install_websocket(store,
                                         std::shared_ptr<DebugDataWebsocket>(std::move(server)));
  return {port, service};
}

void BM_LiveViewScale(benchmark::State& state) {
  DebugData::enabled = true;
  const int keys = static_cast<int>(state.range(0));
  for (auto _ : state) {
    DebugDataInternal store;
    const blocksupport::liveview::Options options;
    const auto [port, service] = start_live_view(store, options);
    if (port == 0) return state.SkipWithError("no live view");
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

// A WebSocket reader that takes frames in place from one large buffer, so that it can keep up with
// a fast server: it answers pings, and counts or hands over the frames.
class FrameReader {
 public:
  explicit FrameReader(int port) : connection_(port) {
    connection_.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                     "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n");
    const auto give_up = Clock::now() + 5s;
    while (buffer_.find("\r\n\r\n") == std::string::npos && Clock::now() < give_up) {
      if (!connection_.receive(buffer_, 100ms)) break;
    }
    const auto end = buffer_.find("\r\n\r\n");
    upgraded_ = buffer_.rfind("HTTP/1.1 101", 0) == 0 && end != std::string::npos;
    at_ = upgraded_ ? end + 4 : buffer_.size();
  }
  bool upgraded() const { return upgraded_; }

  // Sends a masked text frame (a zero mask: the payload as it is).
  void send_text(const std::string& text) { send_frame(0x81, text); }

  // Reads what arrives within `timeout` and calls `on_frame(opcode, payload)` for each whole frame.
  template <typename OnFrame>
  bool pump(OnFrame&& on_frame, std::chrono::milliseconds timeout) {
    if (at_ > (1u << 20)) {
      buffer_.erase(0, at_);
      at_ = 0;
    }
    const bool open = connection_.receive(buffer_, timeout);
    while (buffer_.size() - at_ >= 2) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data() + at_);
      std::size_t size = bytes[1] & 0x7f, header = 2;
      if (size == 126) {
        if (buffer_.size() - at_ < 4) break;
        size = (std::size_t{bytes[2]} << 8) | bytes[3];
        header = 4;
      } else if (size == 127) {
        if (buffer_.size() - at_ < 10) break;
        size = 0;
        for (int i = 0; i < 8; ++i) size = (size << 8) | bytes[2 + i];
        header = 10;
      }
      if (buffer_.size() - at_ < header + size) break;
      const std::string_view payload(buffer_.data() + at_ + header, size);
      const int opcode = bytes[0] & 0x0f;
      at_ += header + size;
      if (opcode == 9) {
        send_frame(0x8a, std::string(payload));
      } else {
        on_frame(opcode, payload);
      }
    }
    return open;
  }

 private:
  void send_frame(unsigned char first, const std::string& payload) {
    std::string frame(1, static_cast<char>(first));
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) frame += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    }
    frame.append(4, '\0');
    frame += payload;
    connection_.send(frame);
  }

  TcpConnection connection_;
  std::string buffer_;
  std::size_t at_ = 0;
  bool upgraded_ = false;
};

// The tests' WebSocket client (WsClient) with FrameReader's calls: it takes each frame out of
// its buffer as a string of its own, as a simple viewer would.
class TestClientReader {
 public:
  explicit TestClientReader(int port) : client_(port) {}
  bool upgraded() const { return client_.status() == 101; }
  void send_text(const std::string& text) { client_.send_text(text); }
  template <typename OnFrame>
  bool pump(OnFrame&& on_frame, std::chrono::milliseconds timeout) {
    for (auto frame = client_.next_frame(timeout); frame; frame = client_.next_frame(0ms)) {
      on_frame(frame->opcode, std::string_view(frame->payload));
    }
    return true;
  }

 private:
  WsClient client_;
};

// Reads advertise messages until `channels` channels are known and subscribes to each (the
// subscription id is the channel id); returns the topic of each channel and counts the messages.
template <typename Reader>
std::unordered_map<std::uint32_t, std::string> subscribe_all(Reader& reader,
                                                             std::size_t channels,
                                                             int* advertisements) {
  std::unordered_map<std::uint32_t, std::string> topics;
  const auto give_up = Clock::now() + 60s;
  while (topics.size() < channels && Clock::now() < give_up) {
    reader.pump(
        [&](int opcode, std::string_view payload) {
          if (opcode != 1) return;
          const auto message = nlohmann::json::parse(payload, nullptr, false);
          if (!message.is_object() || message.value("op", "") != "advertise") return;
          ++*advertisements;
          nlohmann::json list = nlohmann::json::array();
          for (const auto& channel : message["channels"]) {
            const std::uint32_t id = channel["id"];
            topics[id] = channel["topic"];
            list.push_back({{"id", id}, {"channelId", id}});
          }
          reader.send_text(nlohmann::json{{"op", "subscribe"}, {"subscriptions", list}}.dump());
        },
        100ms);
  }
  return topics;
}

// What a viewer does with each data frame it receives: reads the subscription, the time and the
// int value (CDR: a 4-byte header, then the value) and keeps the latest of each key. Each stream
// of BM_OneClientThroughput is read with one of its own, which also checks what it counts: a
// frame counts only if it is a whole int message of a key's subscription whose value is newer
// than the last one of that key (each key is set to the round number, round after round) and no
// newer than the round being written (`newest`); any other data frame is counted as bad. Frames of
// other channels (the registered blocks) are left out.
struct Viewer {
  static constexpr int kOther = -1;
  std::vector<int> key_of;             // by subscription id: the key, or kOther
  std::vector<std::int32_t> last;      // by key
  std::vector<std::uint64_t> time_ns;  // by key: of the last value
  const std::atomic<std::int32_t>* newest = nullptr;
  std::size_t frames = 0;
  std::size_t bad = 0;

  Viewer(std::vector<int> keys_by_subscription, int keys,
         const std::atomic<std::int32_t>& newest_round)
      : key_of(std::move(keys_by_subscription)),
        last(static_cast<std::size_t>(keys), -1),
        time_ns(static_cast<std::size_t>(keys)),
        newest(&newest_round) {}

  void operator()(int opcode, std::string_view payload) {
    if (opcode != 2) return;
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    std::uint32_t subscription = 0;
    if (payload.size() >= 5) {
      for (int i = 3; i >= 0; --i) subscription = (subscription << 8) | p[1 + i];
    }
    if (subscription < key_of.size() && key_of[subscription] == kOther) return;
    static constexpr unsigned char kCdrHeader[4] = {0x00, 0x01, 0x00, 0x00};
    if (payload.size() != 21 || p[0] != 1 || subscription >= key_of.size() ||
        std::memcmp(p + 13, kCdrHeader, 4) != 0) {
      ++bad;
      return;
    }
    const auto key = static_cast<std::size_t>(key_of[subscription]);
    std::int32_t value = 0;
    for (int i = 3; i >= 0; --i) value = static_cast<std::int32_t>((value << 8) | p[17 + i]);
    if (value <= last[key] || value > newest->load(std::memory_order_relaxed)) {
      ++bad;
      return;
    }
    last[key] = value;
    std::uint64_t time = 0;
    for (int i = 7; i >= 0; --i) time = (time << 8) | p[5 + i];
    time_ns[key] = time;
    ++frames;
  }
};

// Counts the frames `viewer` takes from `reader` over `length`, after `warm` of reading (which
// also drains what queued while it did not read); returns the frames and the seconds counted.
template <typename Reader>
std::pair<double, double> read_for(Reader& reader, Viewer& viewer,
                                   std::chrono::milliseconds warm,
                                   std::chrono::milliseconds length) {
  const auto warm_end = Clock::now() + warm;
  while (Clock::now() < warm_end) reader.pump(std::ref(viewer), 50ms);
  viewer.frames = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < length) reader.pump(std::ref(viewer), 50ms);
  return {static_cast<double>(viewer.frames), ms_since(start) / 1000.0};
}

// A plain loopback writer of the frames the live view sends for `keys` int keys: each frame made
// for its update as the live view makes it (the key's subscription id, the time, the value in
// CDR), 23 bytes, round after round over the keys (key k's subscription is kFirstSubscription +
// k, its value the round), in writes of the live view's size (256 KiB). It writes while `writing`
// is set and stops when the reader goes; `round` is the round being written.
class PlainWriter {
 public:
  explicit PlainWriter(int keys) : keys_(keys) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    socklen_t address_length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &address_length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainWriter() {
    stopped_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  std::atomic<bool> writing{false};
  std::atomic<std::int32_t> round{0};
  static constexpr std::uint32_t kFirstSubscription = 2;

 private:
  void serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    char head[4096];
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, head, sizeof head, 0);
      if (n <= 0) break;
      request.append(head, static_cast<std::size_t>(n));
    }
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    std::vector<unsigned char> frames;
    std::int32_t written = 0;
    int key = 0;
    while (!stopped_) {
      if (!writing) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      frames.clear();
      const auto time_ns = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
      while (frames.size() < 256 * 1024) {
        const std::size_t at = frames.size();
        frames.resize(at + 23);
        unsigned char* p = frames.data() + at;
        p[0] = 0x82;
        p[1] = 21;
        p[2] = 0x01;  // message data
        const auto subscription = static_cast<std::uint32_t>(kFirstSubscription + key);
        for (int i = 0; i < 4; ++i) p[3 + i] = static_cast<unsigned char>(subscription >> (8 * i));
        for (int i = 0; i < 8; ++i) p[7 + i] = static_cast<unsigned char>(time_ns >> (8 * i));
        const unsigned char cdr[4] = {0x00, 0x01, 0x00, 0x00};  // little-endian CDR
        std::memcpy(p + 15, cdr, sizeof cdr);
        for (int i = 0; i < 4; ++i) {
          p[19 + i] = static_cast<unsigned char>(static_cast<std::uint32_t>(written) >> (8 * i));
        }
        if (++key == keys_) {
          key = 0;
          round.store(++written, std::memory_order_relaxed);
        }
      }
      std::size_t sent = 0;
      while (sent < frames.size() && !stopped_) {
        const ssize_t n = send(fd, frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          stopped_ = true;
          break;
        }
        sent += static_cast<std::size_t>(n);
      }
    }
    close(fd);
  }

  int keys_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

template <typename Reader>
void one_client_throughput(benchmark::State& state) {
  DebugData::enabled = true;
  const int keys = static_cast<int>(state.range(0));
  constexpr int kPhases = 3;
  constexpr auto kPhase = 1000ms;
  constexpr auto kWarm = 300ms;
  for (auto _ : state) {
    DebugDataInternal store;
    for (int i = 0; i < keys; ++i) store.set(key_name(i), 0);
    blocksupport::liveview::Options options;
    options.max_rate_hz = static_cast<int>(state.range(2));
    const auto [port, service] = start_live_view(store, options);
    if (port == 0) return state.SkipWithError("no live view");
    Reader live(port);
    if (!live.upgraded()) return state.SkipWithError("no upgrade");
    int advertisements = 0;
    const auto topics = subscribe_all(live, static_cast<std::size_t>(keys) + 1, &advertisements);
    if (topics.size() < static_cast<std::size_t>(keys) + 1) {
      return state.SkipWithError("not every channel advertised");
    }
    // The live view's subscription ids are its channel ids (subscribe_all); the keys' topics are
    // /scale/keyI.
    std::vector<int> live_keys(topics.size() + 2, Viewer::kOther);
    for (const auto& [id, topic] : topics) {
      const std::string prefix = "/scale/key";
      if (id >= live_keys.size()) live_keys.resize(id + 1, Viewer::kOther);
      if (topic.rfind(prefix, 0) == 0) live_keys[id] = std::stoi(topic.substr(prefix.size()));
    }
    PlainWriter writer(keys);
    Reader plain(writer.port());
    std::vector<int> plain_keys(PlainWriter::kFirstSubscription + static_cast<std::size_t>(keys));
    for (int i = 0; i < keys; ++i) plain_keys[PlainWriter::kFirstSubscription + i] = i;
    // The publisher sets keys only while the live view's stream is read.
    std::atomic<bool> publishing{false}, ending{false};
    std::atomic<std::int32_t> published_round{0};
    std::atomic<std::uint64_t> sets{0};
    std::thread publisher([&] {
      for (std::int32_t round = 1; !ending; ++round) {
        if (!publishing) std::this_thread::sleep_for(1ms);
        published_round.store(round, std::memory_order_relaxed);
        int i = 0;
        for (; i < keys && publishing; ++i) store.set(key_name(i), round);
        sets.fetch_add(static_cast<std::uint64_t>(i), std::memory_order_relaxed);
      }
    });
    Viewer live_viewer(std::move(live_keys), keys, published_round);
    Viewer plain_viewer(std::move(plain_keys), keys, writer.round);
    double live_seconds = 0, live_frames = 0, plain_seconds = 0, plain_frames = 0, cpu_us = 0;
    double published = 0;
    for (int phase = 0; phase < kPhases; ++phase) {
      publishing = true;
      const auto warm_end = Clock::now() + kWarm;
      while (Clock::now() < warm_end) live.pump(std::ref(live_viewer), 50ms);
      const double cpu_before = thread_cpu_us(service);
      const auto sets_before = sets.load();
      const auto [frames, seconds] = read_for(live, live_viewer, 0ms, kPhase);
      cpu_us += thread_cpu_us(service) - cpu_before;
      published += static_cast<double>(sets.load() - sets_before);
      live_frames += frames;
      live_seconds += seconds;
      publishing = false;
      writer.writing = true;
      const auto [frames_plain, seconds_plain] = read_for(plain, plain_viewer, kWarm, kPhase);
      writer.writing = false;
      plain_frames += frames_plain;
      plain_seconds += seconds_plain;
      // What the plain writer had queued is read before the live view's turn.
      read_for(plain, plain_viewer, 100ms, 0ms);
    }
    ending = true;
    publisher.join();
    store.stop_websocket();
    if (live_viewer.bad + plain_viewer.bad > 0) {
      return state.SkipWithError(("frames not as sent: " + std::to_string(live_viewer.bad) +
                                  " of the live view, " + std::to_string(plain_viewer.bad) +
                                  " of the plain writer")
                                     .c_str());
    }
    const double rate = live_frames / live_seconds;
    const double plain_rate = plain_frames / plain_seconds;
    state.SetIterationTime(live_seconds + plain_seconds);
    state.counters["updates_per_s"] = rate;
    state.counters["plain_updates_per_s"] = plain_rate;
    state.counters["ratio"] = rate / plain_rate;
    state.counters["service_us_per_update"] = live_frames > 0 ? cpu_us / live_frames : 0;
    state.counters["service_cpu_pct"] = cpu_us / live_seconds / 1e4;
    state.counters["published_per_s"] = published / live_seconds;
    state.counters["advertise_messages"] = advertisements;
    state.counters["rate_limit_per_s"] = keys * options.max_rate_hz;
  }
}
void BM_OneClientThroughput(benchmark::State& state) {
  if (state.range(1) == 0) {
    one_client_throughput<FrameReader>(state);
  } else {
    one_client_throughput<TestClientReader>(state);
  }
}
BENCHMARK(BM_OneClientThroughput)
    ->ArgNames({"keys", "test_client", "max_rate_hz"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}, {30}})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}, {1000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SlowKeysBesideManyKeys(benchmark::State& state) {
  DebugData::enabled = true;
  const int keys = static_cast<int>(state.range(0));
  for (auto _ : state) {
    DebugDataInternal store;
    for (int i = 0; i < keys; ++i) store.set(key_name(i), 0);
    store.set("slow", 0);
    store.set("fast", 0);
    const auto [port, service] = start_live_view(store);
    if (port == 0) return state.SkipWithError("no live view");
    FrameReader reader(port);
    int advertisements = 0;
    const auto topics = subscribe_all(reader, static_cast<std::size_t>(keys) + 3, &advertisements);
    if (topics.size() < static_cast<std::size_t>(keys) + 3) {
      return state.SkipWithError("not every channel advertised");
    }
    std::uint32_t slow_channel = 0, fast_channel = 0;
    for (const auto& [id, topic] : topics) {
      if (topic == "/slow") slow_channel = id;
      if (topic == "/fast") fast_channel = id;
    }
    // The first values of every subscription out of the way.
    std::size_t burst_frames = 0, fast_frames = 0;
    std::set<int> slow_values;
    bool counting = false;
    const auto take = [&](int opcode, std::string_view payload) {
      if (opcode != 2 || payload.size() < 13 + 8 || !counting) return;
      std::uint32_t subscription = 0;
      std::memcpy(&subscription, payload.data() + 1, 4);
      int value = 0;
      std::memcpy(&value, payload.data() + 13 + 4, 4);
      if (subscription == slow_channel) {
        slow_values.insert(value);
      } else if (subscription == fast_channel) {
        ++fast_frames;
      } else {
        ++burst_frames;
      }
    };
    const auto settle = Clock::now() + 2s;
    while (Clock::now() < settle) reader.pump(take, 50ms);
    counting = true;
    std::atomic<bool> publishing{true};
    constexpr auto kLength = 10s;
    std::atomic<int> slow_set{0}, bursts{0};
    std::vector<Clock::time_point> slow_times;  // when value i + 1 was set
    // The burst on a thread of its own, so that the other keys are set on time.
    const auto begin = Clock::now();
    std::thread bursting([&] {
      for (; publishing && bursts < 10; ++bursts) {
        std::this_thread::sleep_until(begin + bursts.load() * std::chrono::seconds(1));
        for (int i = 0; i < keys; ++i) store.set(key_name(i), bursts.load() + 1);
      }
    });
    std::thread publisher([&] {
      int fast = 0;
      for (auto next = begin; publishing && next - begin < kLength; next += 5ms) {
        std::this_thread::sleep_until(next);
        if (next - begin >= slow_set.load() * 50ms) {
          store.set("slow", ++slow_set);
          slow_times.push_back(Clock::now());
        }
        store.set("fast", ++fast);
      }
    });
    const auto start = Clock::now();
    while (Clock::now() - start < kLength + 2s) reader.pump(take, 50ms);
    publishing = false;
    publisher.join();
    bursting.join();
    store.stop_websocket();
    state.SetIterationTime(ms_since(start) / 1000.0);
    state.counters["slow_share"] =
        static_cast<double>(slow_values.size()) / static_cast<double>(slow_set.load());
    // The values set after the first second (the live view wakes 4 times a second after a quiet
    // second, so the first values after the quiet start coalesce) that stood for a flush
    // interval (1/30 s) before the next replaced them (a late publisher sets two at once, of
    // which the store keeps the second).
    std::size_t owed = 0, owed_received = 0;
    for (std::size_t i = 0; i < slow_times.size(); ++i) {
      if (slow_times[i] - begin < 1s) continue;
      if (i + 1 < slow_times.size() && slow_times[i + 1] - slow_times[i] < 34ms) continue;
      ++owed;
      owed_received += slow_values.count(static_cast<int>(i + 1));
    }
    state.counters["slow_share_after_1s"] =
        static_cast<double>(owed_received) / static_cast<double>(std::max<std::size_t>(owed, 1));
    state.counters["fast_hz"] = static_cast<double>(fast_frames) / 10.0;
    state.counters["burst_share"] =
        static_cast<double>(burst_frames) / (static_cast<double>(keys) * bursts.load());
  }
}
BENCHMARK(BM_SlowKeysBesideManyKeys)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

long status_kib(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  const std::size_t length = std::strlen(field);
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, field, length) == 0) kib = std::atol(line + length);
  }
  if (status) std::fclose(status);
  return kib;
}

void BM_LargestSubscribe(benchmark::State& state) {
  DebugData::enabled = true;
  const int keys = static_cast<int>(state.range(0));
  for (auto _ : state) {
    DebugDataInternal store;
    for (int i = 0; i < keys; ++i) store.set(key_name(i), i);
    store.set("slow", 0);
    const auto [port, service] = start_live_view(store);
    if (port == 0) return state.SkipWithError("no live view");
    FrameReader reader(port), other(port);
    int advertisements = 0;
    subscribe_all(reader, static_cast<std::size_t>(keys) + 2, &advertisements);
    std::uint32_t slow_channel = 0;
    for (const auto& [id, topic] : subscribe_all(other, static_cast<std::size_t>(keys) + 2,
                                                 &advertisements)) {
      if (topic == "/slow") slow_channel = id;
    }
    // The other viewer reads on its own thread; the 20 Hz key is set from before the messages on.
    std::atomic<bool> running{true};
    std::atomic<int> first_counted{1 << 30};
    std::set<int> slow_values;
    std::thread viewer([&] {
      while (running) {
        other.pump(
            [&](int opcode, std::string_view payload) {
              if (opcode != 2 || payload.size() < 21) return;
              std::uint32_t subscription = 0;
              std::memcpy(&subscription, payload.data() + 1, 4);
              int value = 0;
              std::memcpy(&value, payload.data() + 17, 4);
              if (subscription == slow_channel && value >= first_counted) slow_values.insert(value);
            },
            50ms);
      }
    });
    std::atomic<int> slow_set{0};
    std::thread publisher([&] {
      for (auto next = Clock::now(); running; next += 50ms) {
        std::this_thread::sleep_until(next);
        store.set("slow", ++slow_set);
      }
    });
    // The first values out of the way, the live view out of its quiet wake-ups.
    const auto settle = Clock::now() + 2s;
    while (Clock::now() < settle) reader.pump([](int, std::string_view) {}, 50ms);
    first_counted = slow_set + 1;
    const std::size_t limit = 64 * 1024 + (static_cast<std::size_t>(keys) + 1) * 128;
    std::string message = R"({"op":"subscribe","subscriptions":[)";
    while (message.size() + 4 < limit - 2) message += "{},";
    message.back() = ']';
    message += '}';
    const long peak_before = status_kib("VmHWM:");
    double answer_ms = 0;
    constexpr int kMessages = 6;
    for (int round = 0; round < kMessages; ++round) {
      const auto sent = Clock::now();
      reader.send_text(message);
      bool answered = false;
      while (!answered && Clock::now() - sent < 60s) {
        reader.pump(
            [&](int opcode, std::string_view payload) {
              answered = answered || (opcode == 1 && payload.find("\"status\"") != payload.npos);
            },
            50ms);
      }
      if (!answered) return state.SkipWithError("a subscribe was not answered");
      answer_ms += ms_since(sent);
    }
    const int last_counted = slow_set;
    std::this_thread::sleep_for(500ms);  // the last values on their way
    running = false;
    publisher.join();
    viewer.join();
    std::size_t received = 0;
    for (int value : slow_values) received += value <= last_counted;
    state.counters["other_slow_share"] =
        static_cast<double>(received) / std::max(1, last_counted - first_counted + 1);
    state.counters["answer_ms"] = answer_ms / kMessages;
    state.counters["peak_growth_mib"] =
        static_cast<double>(status_kib("VmHWM:") - peak_before) / 1024.0;
    state.counters["message_mb"] = static_cast<double>(message.size()) / 1e6;
    store.stop_websocket();
  }
}
BENCHMARK(BM_LargestSubscribe)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
