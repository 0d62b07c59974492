// Tests of the live view over real loopback connections: the page server, the Foxglove protocol,
// and the refusals that keep it safe.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <map>
#include <optional>
#include <set>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <thread>

#include "blocksupport/liveview/live_view.h"
#include "blocksupport/testkit/debug_data_test.h"
#include "blocksupport/testkit/scoped_env.h"
#include "blocksupport/testkit/temp_dir.h"
#include "debug_data_seam.h"
#include "debug_value_cdr.h"
#include "quenvar.h"
#include "ws_test_client.h"

using blocksupport::testkit::ScopedEnv;

using nlohmann::json;
namespace Enc = blocksupport::encoding;

namespace {

// The bytes the live view sends for `value`: its CDR encoding (the encoding's own tests and the
// Node tests check those bytes against the viewers' readers).
std::string cdr(const DebugValue& value) {
  std::vector<std::uint8_t> bytes;
  Enc::encode(value, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The number in a message of one int or one float: after the 4-byte encapsulation header.
template <typename T>
T cdr_scalar(const std::string& payload) {
  T value{};
  if (payload.size() == 4 + sizeof value) std::memcpy(&value, payload.data() + 4, sizeof value);
  return value;
}

// A listening socket that holds a port.
class PortHolder {
 public:
  PortHolder() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~PortHolder() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// Returns whether a server could listen on the port now (closed connections of an earlier
// server may linger in TIME_WAIT, which servers pass over with SO_REUSEADDR).
bool can_listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound =
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
  close(fd);
  return bound;
}

class LiveViewTest : public blocksupport::testkit::DebugDataTest {
 protected:
  // Opens a live view on a free port for `store` and installs it there, as start_websocket does.
  blocksupport::liveview::Server& open(blocksupport::liveview::Options options = {}) {
    options.port = 0;
    auto server = blocksupport::liveview::Server::open(state, options, &store);
    if (!server) throw std::runtime_error("the live view did not open");
    blocksupport::liveview::Server& raw = *server;
    DebugDataTestAccess::install_websocket(store,
                                           std::shared_ptr<DebugDataWebsocket>(std::move(server)));
    return raw;
  }

  // Connects a protocol client and reads its server info and first advertisement.
  std::unique_ptr<WsClient> client(int port, json* advertised = nullptr, int receive_buffer = 0) {
    auto ws = std::make_unique<WsClient>(port, "/ws", "", "foxglove.websocket.v1", receive_buffer);
    EXPECT_EQ(ws->status(), 101);
    EXPECT_TRUE(ws->next_op("serverInfo"));
    if (advertised) {
      auto message = ws->next_op("advertise");
      EXPECT_TRUE(message);
      if (message) *advertised = (*message)["channels"];
    }
    return ws;
  }

  // Returns the channel of `topic` among advertised channels, waiting for it to be advertised.
  static json channel_of(WsClient& ws, json& channels, const std::string& topic) {
    for (int round = 0; round < 20; ++round) {
      for (const json& channel : channels) {
        if (channel["topic"] == topic) return channel;
      }
      auto more = ws.next_op("advertise", 500ms);
      if (more)
        channels.insert(channels.end(), (*more)["channels"].begin(), (*more)["channels"].end());
    }
    return nullptr;
  }

  // Subscribes to `topic` under `id` and returns the first message of that subscription.
  static std::optional<DataMessage> subscribe(WsClient& ws, json& channels,
                                              const std::string& topic, std::uint32_t id) {
    const json channel = channel_of(ws, channels, topic);
    if (channel.is_null()) return std::nullopt;
    ws.send_json(
        {{"op", "subscribe"}, {"subscriptions", {{{"id", id}, {"channelId", channel["id"]}}}}});
    return next_data(ws, id);
  }

  static std::optional<DataMessage> next_data(WsClient& ws, std::uint32_t id,
                                              std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = ws.next_frame(100ms);
      if (!frame) continue;
      auto data = decode_data(*frame);
      if (data && data->subscription == id) return data;
    }
    return std::nullopt;
  }

  // Starts the live view through the factory, as a host does, on a free port of 127.0.0.1, and
  // returns its port, read from the start line of the log.
  int start_through_factory() {
    ScopedEnv env("BLOCKSUPPORT_LIVE_VIEW", "127.0.0.1:0");
    clear_captured_logs();
    store.start_websocket();
    if (!DebugDataTestAccess::has_websocket(store)) return 0;
    const std::string prefix = "Live view: http://127.0.0.1:";
    for (const LogRecord& record : captured_logs()) {
      if (record.text.rfind(prefix, 0) == 0) return std::atoi(record.text.c_str() + prefix.size());
    }
    return 0;
  }

  DebugDataInternal store;
  std::shared_ptr<DebugDataState> state = std::make_shared<DebugDataState>();
};

// Returns the status an upgrade request gets from `address`:`port` with these headers.
int upgrade_status(int port, const std::string& host, const std::string& origin = "",
                   const std::string& address = "127.0.0.1",
                   const std::string& subprotocol = "foxglove.websocket.v1") {
  std::string request = "GET /ws HTTP/1.1\r\nHost: " + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
                        subprotocol + "\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  return http_exchange(port, request + "\r\n", address).status;
}

// ---------------------------------------------------------------------------------------------
// Starting and stopping through the store

TEST_F(LiveViewTest, StartStopStartServesAndFreesThePort) {
  const int port = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ScopedEnv env("BLOCKSUPPORT_LIVE_VIEW", address.c_str());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    clear_captured_logs();
    store.start_websocket();
    EXPECT_TRUE(DebugDataTestAccess::has_websocket(store));
    const std::string url = "http://" + address;
    EXPECT_EQ(captured_logs(),
              (std::vector<LogRecord>{
                  {4, "Live view: " + url + "/ (Foxglove WebSocket at ws://" + address + "/ws)"}}));
    const HttpResponse page = http_get(port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>"), std::string::npos);
    store.stop_websocket();
    EXPECT_FALSE(port_accepts(port));
    EXPECT_TRUE(can_listen(port));
  }
}

TEST_F(LiveViewTest, APrivateStoresLiveViewFollowsThatStore) {
  // Started through the factory by a store of its own: the live view withdraws the keys that
  // store erases and keeps the ones it holds (the process-wide store holds none of them).
  const int port = start_through_factory();
  ASSERT_GT(port, 0);
  store.set("kept", 1);
  store.set("erased", 2);
  store.set("erased_later", 3);
  json channels;
  auto ws = client(port, &channels);
  const json kept = channel_of(*ws, channels, "/kept");
  const json erased = channel_of(*ws, channels, "/erased");
  const json erased_later = channel_of(*ws, channels, "/erased_later");
  ASSERT_FALSE(kept.is_null());
  ASSERT_FALSE(erased.is_null());
  ASSERT_FALSE(erased_later.is_null());
  // Two withdrawals, each seen by the next once-a-second comparison with the store: each names
  // only the erased key.
  store.erase("erased");
  auto withdrawn = ws->next_op("unadvertise", 5s);
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ((*withdrawn)["channelIds"], json::array({erased["id"]}));
  store.erase("erased_later");
  withdrawn = ws->next_op("unadvertise", 5s);
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ((*withdrawn)["channelIds"], json::array({erased_later["id"]}));
  // "kept" is on the channel it had from the start.
  json fresh;
  auto late = client(port, &fresh);
  EXPECT_EQ(channel_of(*late, fresh, "/kept")["id"], kept["id"]);
  store.stop_websocket();
}

// Turns LeakSanitizer off for its lifetime, where the tests run under it.
struct LeakCheckOff {
#if defined(__SANITIZE_ADDRESS__)
  LeakCheckOff() { __lsan_disable(); }
  ~LeakCheckOff() { __lsan_enable(); }
#else
  ~LeakCheckOff() {}  // not trivial: the guard is not an unused variable
#endif
};

// Installs a locale whose decimal separator is a comma (and whose numbers are grouped) as the
// process's global locale, for the lifetime of the object; made with localedef when none is
// installed. `ok()` says whether one could be had.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() : previous_(std::locale()) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
      if (try_install(name)) return;
    }
    // None installed: make one in a temporary folder, where glibc looks when LOCPATH says so.
    const std::string folder = folder_.emplace("live_view_locale").path().string();
    const std::string command =
        "localedef -c -i de_DE -f UTF-8 " + folder + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    locpath_.emplace("LOCPATH", folder.c_str());
    try_install("de_DE.UTF-8");
  }
  // Then LOCPATH is put back and the made locale's folder removed.
  ~CommaDecimalLocale() {
    std::locale::global(previous_);
    std::setlocale(LC_ALL, "C");
  }
  bool ok() const { return ok_; }

 private:
  bool try_install(const char* name) {
    try {
      // glibc keeps the LOCPATH search list it builds here; that is not this library's leak.
      LeakCheckOff leak_check_off;
      std::locale::global(std::locale(name));
    } catch (const std::runtime_error&) {
      return false;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 0.5);
    ok_ = std::string(text) == "0,5";
    return ok_;
  }

  std::locale previous_;
  std::optional<blocksupport::testkit::TempDir> folder_;
  std::optional<ScopedEnv> locpath_;
  bool ok_ = false;
};

TEST_F(LiveViewTest, NumbersDoNotDependOnTheLocale) {
  CommaDecimalLocale locale;
  if (!locale.ok()) GTEST_SKIP() << "no comma-decimal locale is installed and none could be made";
  // The port and address are read, and the log line and URLs written, as under any locale: a
  // port above 999 would read "8.420" if written through the locale.
  const int port = free_port();
  ASSERT_GT(port, 999);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ScopedEnv env("BLOCKSUPPORT_LIVE_VIEW", address.c_str());
  store.start_websocket();
  ASSERT_TRUE(DebugDataTestAccess::has_websocket(store));
  EXPECT_EQ(captured_logs(),
            (std::vector<LogRecord>{{4, "Live view: http://" + address +
                                            "/ (Foxglove WebSocket at ws://" + address + "/ws)"}}));
  store.set("float", 0.1f);
  store.set("floats", std::vector<float>{1.5f, -2.25f});
  json channels;
  auto ws = client(port, &channels);
  auto message = subscribe(*ws, channels, "/float", 1);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, cdr(0.1f));
  EXPECT_EQ(cdr_scalar<float>(message->payload), 0.1f);
  message = subscribe(*ws, channels, "/floats", 2);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, cdr(std::vector<float>{1.5f, -2.25f}));
  store.stop_websocket();
}

// Returns whether the live view on `port` serves its page within `timeout`.
bool serves_within(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (port_accepts(port) && http_get(port, "/").status == 200) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(LiveViewTest, KeysPresentAtTheStartAreAdvertisedAtTheStartAndAfterARestart) {
  for (int i = 0; i < 40; ++i) store.set("early.k" + std::to_string(i), i);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "start" : "restart");
    const int port = start_through_factory();
    ASSERT_NE(port, 0);
    json channels;
    auto ws = client(port, &channels);
    // Without publishing anything again: each key's channel, and its value on subscribing.
    for (int i = 0; i < 40; i += 13) {
      const std::string key = "early.k" + std::to_string(i);
      const auto data =
          subscribe(*ws, channels, Enc::topic_for_key(key), static_cast<std::uint32_t>(i + 1));
      ASSERT_TRUE(data) << key;
      EXPECT_EQ(data->payload, cdr(DebugValue(i)));
    }
    EXPECT_FALSE(channel_of(*ws, channels, "/early/k39").is_null());
    store.stop_websocket();
  }
}

TEST_F(LiveViewTest, RestartsOnAFixedPortUnderLoadAlwaysGiveALiveView) {
  const int port = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ScopedEnv env("BLOCKSUPPORT_LIVE_VIEW", address.c_str());
  std::atomic<bool> publishing{true};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 8; ++t) {
    publishers.emplace_back([&, t] {
      const std::string key = "load" + std::to_string(t);
      for (int i = 0; publishing; ++i) store.set(key, i);
    });
  }
  store.start_websocket();
  int served = 0;
  // A start right after a stop: the stop has freed the port, so the start binds at once.
  for (int cycle = 0; cycle < 100; ++cycle) {
    store.stop_websocket();
    store.start_websocket();
    if (DebugDataTestAccess::has_websocket(store) && http_get(port, "/").status == 200) ++served;
  }
  EXPECT_EQ(served, 100);
  // A start while one runs: the new live view takes the port once the old one has let it go.
  served = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    store.start_websocket();
    if (DebugDataTestAccess::has_websocket(store) && serves_within(port, 5s)) ++served;
  }
  EXPECT_EQ(served, 20);
  publishing = false;
  for (auto& thread : publishers) thread.join();
  for (const LogRecord& record : captured_logs()) {
    EXPECT_EQ(record.text.find("cannot listen"), std::string::npos) << record.text;
  }
  store.stop_websocket();
  EXPECT_TRUE(can_listen(port));
}

TEST_F(LiveViewTest, WithPublishingOffMakesNoneAndOpensNoPort) {
  const int port = free_port();
  ScopedEnv env("BLOCKSUPPORT_LIVE_VIEW", ("127.0.0.1:" + std::to_string(port)).c_str());
  DebugData::enabled = false;
  store.start_websocket();
  EXPECT_FALSE(DebugDataTestAccess::has_websocket(store));
  EXPECT_FALSE(port_accepts(port));
  EXPECT_EQ(
      captured_logs(),
      (std::vector<LogRecord>{{4, "Live view: debug data is off on this device; no live view"}}));
}

TEST_F(LiveViewTest, PortInUseLogsOneLineAndPublishingGoesOn) {
  PortHolder holder;
  const std::string address = "127.0.0.1:" + std::to_string(holder.port());
  ScopedEnv env("BLOCKSUPPORT_LIVE_VIEW", address.c_str());
  store.start_websocket();
  EXPECT_FALSE(DebugDataTestAccess::has_websocket(store));
  // libwebsockets' own account goes to the host's log too, at level 4 (not to standard error).
  const std::vector<LogRecord> logs = captured_logs();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs.back(), (LogRecord{2, "Live view: cannot listen on " + address +
                                           " (in use or not an address of this host); no live "
                                           "view"}));
  for (std::size_t i = 0; i + 1 < logs.size(); ++i) {
    SCOPED_TRACE(logs[i].text);
    EXPECT_EQ(logs[i].level, 4);
    EXPECT_EQ(logs[i].text.rfind("libwebsockets: ", 0), 0u);
  }
  store.set("k", 3);
  EXPECT_EQ(store.get<int>("k"), 3);
}

// An address that is not this host's: libwebsockets makes a vhost without a listening socket (it
// would bind later); the live view sees that none listens and says so.
TEST_F(LiveViewTest, AnAddressNotOfThisHostLogsCannotListenAndMakesNone) {
  for (const char* setting :
       {"1.2.3.4:18421", "[fe80::1]:18421", "203.0.113.9:0", "[2001:db8::1]:0"}) {
    SCOPED_TRACE(setting);
    clear_captured_logs();
    ScopedEnv env("BLOCKSUPPORT_LIVE_VIEW", setting);
    store.start_websocket();
    EXPECT_FALSE(DebugDataTestAccess::has_websocket(store));
    const std::vector<LogRecord> logs = captured_logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), (LogRecord{2, std::string("Live view: cannot listen on ") + setting +
                                             " (in use or not an address of this host); no live "
                                             "view"}));
    for (const LogRecord& record : logs) {
      EXPECT_EQ(record.text.find("Live view: http"), std::string::npos) << record.text;
    }
  }
}

TEST_F(LiveViewTest, EnvironmentSetting) {
  struct Case {
    const char* value;
    std::optional<std::pair<std::string, int>> expected;
  };
  const Case cases[] = {
      {nullptr, std::pair<std::string, int>{"127.0.0.1", 8420}},
      {"0.0.0.0:9000", std::pair<std::string, int>{"0.0.0.0", 9000}},
      {"[::1]:8421", std::pair<std::string, int>{"::1", 8421}},
      {"127.0.0.1:0", std::pair<std::string, int>{"127.0.0.1", 0}},
      {"", std::nullopt},
      {"8420", std::nullopt},
      {"localhost:8420", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:80x", std::nullopt},
      {"::1:8420", std::nullopt},
      {"eth0:8420", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    clear_captured_logs();
    ScopedEnv env("BLOCKSUPPORT_LIVE_VIEW", c.value);
    const auto options = blocksupport::liveview::options_from_environment();
    ASSERT_EQ(options.has_value(), c.expected.has_value());
    if (options) {
      EXPECT_EQ(options->address, c.expected->first);
      EXPECT_EQ(options->port, c.expected->second);
      EXPECT_TRUE(captured_logs().empty());
    } else {
      ASSERT_EQ(captured_logs().size(), 1u);
      EXPECT_EQ(captured_logs()[0].level, 2);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// HTTP

TEST_F(LiveViewTest, ServesOnlyItsOwnPageFiles) {
  const int port = open().port();
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"/", 200},
      {"/index.html", 200},
      {"/live_view.js", 200},
      {"/uPlot.iife.min.js", 200},
      {"/uPlot-LICENSE.txt", 200},
      {"/ws", 404},
      {"/index.htm", 404},
      {"/etc/passwd", 404},
      {"/../../../../etc/passwd", 404},
      {"/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 404},
      {"/..%2f..%2fCMakeLists.txt", 404},
      {"//etc/passwd", 404},
      {"/share/", 404},
      {"/liveview/", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResponse response = http_get(port, c.path);
    EXPECT_EQ(response.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(response.body.find("root:"), std::string::npos);
    }
  }
  EXPECT_EQ(http_exchange(port,
                          "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
                          "Connection: close\r\n\r\nab")
                .status,
            405);
}

TEST_F(LiveViewTest, MissingPageFilesAreNotFound) {
  blocksupport::liveview::Options options;
  options.page_dir = ::testing::TempDir() + "/no_live_view_page";
  const int port = open(options).port();
  EXPECT_EQ(http_get(port, "/").status, 404);
  EXPECT_EQ(WsClient(port).status(), 101);
}

TEST_F(LiveViewTest, GarbageRequestsAreRefusedAndServingGoesOn) {
  const int port = open().port();
  const std::string cases[] = {
      std::string("\x00\x01\x02\xff\xfe garbage\r\n\r\n", 17),
      "GET\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(100000, 'a') + "\r\n\r\n",
      "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\n" + std::string(5000, '\n'),
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    TcpConnection connection(port);
    connection.send(request);
    EXPECT_TRUE(connection.closed_within(15s));
    EXPECT_EQ(http_get(port, "/").status, 200);
  }
}

// ---------------------------------------------------------------------------------------------
// WebSocket upgrades

TEST_F(LiveViewTest, UpgradesAreRefusedWithAClearStatus) {
  const int port = open().port();
  const std::string self = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    std::string path, headers, subprotocol;
    int status;
  };
  const Case cases[] = {
      {"accepted", "/ws", "", "foxglove.websocket.v1", 101},
      {"among other subprotocols", "/ws", "", "x, foxglove.websocket.v1", 101},
      {"page on this server", "/ws", "Origin: http://" + self + "\r\n", "foxglove.websocket.v1",
       101},
      // PlotJuggler 3.16 to 3.17.1 upgrade on "/" (they are given ws://ADDRESS:PORT).
      {"on the root", "/", "", "foxglove.websocket.v1", 101},
      {"other path", "/other", "", "foxglove.websocket.v1", 404},
      {"no subprotocol", "/ws", "", "", 400},
      {"page elsewhere", "/ws", "Origin: http://example.com\r\n", "foxglove.websocket.v1", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws(port, c.path, c.headers, c.subprotocol);
    EXPECT_EQ(ws.status(), c.status);
  }
  // A name that resolves to loopback elsewhere (DNS rebinding) is not this server.
  TcpConnection rebound(port);
  const HttpResponse response = http_exchange(
      port, "GET /ws HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) +
                "\r\nOrigin: http://evil.example:" + std::to_string(port) +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: "
                "foxglove.websocket.v1\r\n\r\n");
  EXPECT_EQ(response.status, 403);
}

TEST_F(LiveViewTest, EachSubprotocolIsAnsweredWithItself) {
  const int port = open().port();
  store.set("k", 1);
  struct Case {
    const char* offered;
    const char* answered;
  };
  const Case cases[] = {
      {"foxglove.sdk.v1", "foxglove.sdk.v1"},
      {"foxglove.websocket.v1", "foxglove.websocket.v1"},
      {"foxglove.sdk.v1, foxglove.websocket.v1", "foxglove.sdk.v1"},
      {"foxglove.websocket.v1, foxglove.sdk.v1", "foxglove.websocket.v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    auto ws = std::make_unique<WsClient>(port, "/ws", "", c.offered);
    ASSERT_EQ(ws->status(), 101);
    EXPECT_EQ(ws->subprotocol(), c.answered);
    json channels = json::array();
    ASSERT_TRUE(ws->next_op("serverInfo"));
    const auto message = subscribe(*ws, channels, "/k", 1);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload, cdr(1));
  }
}

TEST_F(LiveViewTest, LoopbackInAnySpellingRefusesForeignHosts) {
  // Each loopback address the live view may listen on, reached at that address: a name that
  // another web page controls is refused, a loopback host of this port is let in.
  // With libwebsockets 4.3 only an address that an interface carries is listened on (see
  // liveview/README.md): the others are refused at once, as an address not of this host.
  struct Case {
    const char* listen;
    const char* connect;
    bool on_an_interface;
  };
  const Case cases[] = {
      {"127.1.2.3", "127.1.2.3", false},
      {"0:0:0:0:0:0:0:1", "::1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    blocksupport::liveview::Options options;
    options.address = c.listen;
    options.port = 0;
    clear_captured_logs();
    auto server = blocksupport::liveview::Server::open(state, options, &store);
    if (BLOCKSUPPORT_TEST_LWS_LISTENS_ON_INTERFACES_ONLY && !c.on_an_interface) {
      const std::string shown =
          std::strchr(c.listen, ':') ? "[" + std::string(c.listen) + "]" : c.listen;
      EXPECT_FALSE(server);
      EXPECT_EQ(captured_logs(),
                (std::vector<LogRecord>{
                    {2, "Live view: cannot listen on " + shown +
                            ":0 (in use or not an address of this host); no live view"}}));
      continue;
    }
    ASSERT_TRUE(server);
    const int port = server->port();
    const std::string p = ":" + std::to_string(port);
    EXPECT_EQ(upgrade_status(port, "evil.example" + p, "http://evil.example" + p, c.connect), 403);
    EXPECT_EQ(upgrade_status(port, "evil.example" + p, "", c.connect), 403);
    EXPECT_EQ(upgrade_status(port, "[" + std::string(c.listen) + "]" + p, "", c.connect),
              std::string(c.listen).find(':') == std::string::npos ? 403 : 101);
    EXPECT_EQ(upgrade_status(port, "localhost" + p, "http://localhost" + p, c.connect), 101);
    EXPECT_EQ(upgrade_status(port, "127.1.2.3" + p, "", c.connect), 101);
  }
}

TEST_F(LiveViewTest, ListedOriginsMayConnectAndOthersStayRefused) {
  ScopedEnv origins("BLOCKSUPPORT_LIVE_VIEW_ORIGINS", "https://app.example, https://bad.example/");
  const int port = start_through_factory();
  ASSERT_GT(port, 0);
  EXPECT_EQ(captured_logs(),
            (std::vector<LogRecord>{
                {2,
                 "Live view: BLOCKSUPPORT_LIVE_VIEW_ORIGINS lists 'https://bad.example/', not an "
                 "origin (http[s]://host[:port]); it stays refused"},
                {4, "Live view: http://127.0.0.1:" + std::to_string(port) +
                        "/ (Foxglove WebSocket at ws://127.0.0.1:" + std::to_string(port) + "/ws)"},
                {4, "Live view: pages of https://app.example may connect"}}));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  clear_captured_logs();
  EXPECT_EQ(upgrade_status(port, host, "https://app.example"), 101);
  EXPECT_EQ(upgrade_status(port, host, "https://bad.example"), 403);
  EXPECT_EQ(upgrade_status(port, host, "http://app.example"), 403);
  EXPECT_EQ(upgrade_status(port, host, "https://other.example"), 403);
  EXPECT_EQ(upgrade_status(port, host, "https://bad.example"), 403);
  EXPECT_EQ(upgrade_status(port, "app.example:" + std::to_string(port), "https://app.example"),
            403);
  // Each refused origin is logged once (a refused Host is not an origin's refusal).
  std::vector<LogRecord> refusals;
  for (const LogRecord& record : captured_logs()) {
    if (record.text.rfind("Live view: refused", 0) == 0) refusals.push_back(record);
  }
  const auto line = [](const std::string& origin) {
    return LogRecord{2, "Live view: refused a page of " + origin +
                            " (not an allowed origin; BLOCKSUPPORT_LIVE_VIEW_ORIGINS lists "
                            "others)"};
  };
  EXPECT_EQ(refusals, (std::vector<LogRecord>{line("https://bad.example"),
                                              line("http://app.example"),
                                              line("https://other.example")}));
  store.stop_websocket();
}

TEST_F(LiveViewTest, ServesAtMostMaxClients) {
  blocksupport::liveview::Options options;
  options.max_clients = 3;
  const int port = open(options).port();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(client(port));
  EXPECT_EQ(WsClient(port).status(), 503);
  clients.pop_back();
  // The server sees the close shortly after.
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    admitted = WsClient(port).status() == 101;
    if (!admitted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(admitted);
}

// ---------------------------------------------------------------------------------------------
// Protocol

TEST_F(LiveViewTest, ServerInfoAnnouncesNoCapability) {
  const int port = open().port();
  WsClient ws(port);
  ASSERT_EQ(ws.status(), 101);
  const auto info = ws.next_op("serverInfo");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["capabilities"], json::array());
}

TEST_F(LiveViewTest, EveryAlternativeHasACdrChannel) {
  const int port = open().port();
  struct Case {
    const char* key;
    DebugValue value;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"string", std::string("hello")},
      {"bad utf8", std::string("a\xff"
                               "b")},
      {"int", -7},
      {"float", 0.1f},
      {"nan", std::nanf("")},
      {"bool", true},
      {"ints", std::vector<int>{1, 2}},
      {"nested", std::vector<std::vector<int>>{{1}, {}}},
      {"floats", std::vector<float>{1.5f, -inf}},
      {"plots", DebugFormats::MultiPlot()},
      {"xy", DebugFormats::XYdata(3)},
      {"bw", DebugFormats::BWImage(2, 2)},
      {"rgb", DebugFormats::RGBImage(2, 2)},
  };
  for (const Case& c : cases) store.set(c.key, c.value);
  json channels;
  auto ws = client(port, &channels);
  std::uint32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const json channel = channel_of(*ws, channels, Enc::topic_for_key(c.key));
    ASSERT_FALSE(channel.is_null());
    const Enc::MessageType& type = Enc::value_type(c.value.index());
    EXPECT_EQ(channel["encoding"], "cdr");
    EXPECT_EQ(channel["schemaEncoding"], "ros2msg");
    EXPECT_EQ(channel["schemaName"], type.name);
    EXPECT_EQ(channel["schema"], type.definition);
    const auto message = subscribe(*ws, channels, Enc::topic_for_key(c.key), ++id);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload, cdr(c.value));
    EXPECT_EQ(message->timestamp_ns, store.get_with_timestamp(c.key).second * 1000000u);
  }
}

TEST_F(LiveViewTest, UpdatesAreCoalescedToTheLatestValue) {
  blocksupport::liveview::Options options;
  options.max_rate_hz = 10;
  const int port = open(options).port();
  store.set("counter", 0);
  json channels;
  auto ws = client(port, &channels);
  ASSERT_TRUE(subscribe(*ws, channels, "/counter", 1));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 20000; ++i) store.set("counter", i);
  int received = 0;
  int last = 0;
  while (last != 20000) {
    const auto message = next_data(*ws, 1);
    ASSERT_TRUE(message) << "the latest value never arrived";
    ++received;
    last = cdr_scalar<int>(message->payload);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // At most 10 a second, plus the one at the start of the burst.
  EXPECT_LE(received, 10 * seconds + 2);
}

TEST_F(LiveViewTest, ChannelsFollowTheStore) {
  const int port = open().port();
  store.set("kept", 1);
  store.set("erased", 2);
  json channels;
  auto ws = client(port, &channels);
  const json erased = channel_of(*ws, channels, "/erased");
  ASSERT_FALSE(erased.is_null());
  const json as_int = channel_of(*ws, channels, "/kept");
  ASSERT_FALSE(as_int.is_null());
  // A key that changes its alternative moves to a channel of the new schema: the old one is
  // withdrawn first, so that a topic has one channel at any moment.
  store.set("kept", std::string("now text"));
  const auto moved = ws->next_op("unadvertise");
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["channelIds"], json::array({as_int["id"]}));
  const auto added = ws->next_op("advertise");
  ASSERT_TRUE(added);
  ASSERT_EQ((*added)["channels"].size(), 1u);
  const json as_text = (*added)["channels"][0];
  EXPECT_EQ(as_text["topic"], "/kept");
  EXPECT_EQ(as_text["schemaName"], "blocksupport_msgs/msg/String");
  EXPECT_NE(as_text["id"], as_int["id"]);
  store.erase("erased");
  const auto withdrawn = ws->next_op("unadvertise", 5s);
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ((*withdrawn)["channelIds"], json::array({erased["id"]}));
  // A client that connects now is told of the key's one channel, of its type now.
  json fresh;
  auto late = client(port, &fresh);
  std::vector<std::string> kept_schemas;
  for (const json& channel : fresh) {
    EXPECT_NE(channel["topic"], "/erased");
    if (channel["topic"] == "/kept") kept_schemas.push_back(channel["schemaName"]);
  }
  EXPECT_EQ(kept_schemas, std::vector<std::string>{"blocksupport_msgs/msg/String"});
}

// A key that flips between two types has one channel on its topic at any moment, moved to the
// other type at most once a second; each value arrives on a channel of its own type, and the
// last value set arrives.
TEST_F(LiveViewTest, AKeyThatFlipsTypesHasOneChannelMovedAtMostOnceASecond) {
  blocksupport::liveview::Options options;
  options.max_rate_hz = 1000;
  const int port = open(options).port();
  store.set("flip", 0);
  json channels;
  auto ws = client(port, &channels);
  const json first = channel_of(*ws, channels, "/flip");
  ASSERT_FALSE(first.is_null());
  std::optional<std::uint32_t> current = first["id"].get<std::uint32_t>();
  std::string schema = first["schemaName"];
  std::uint32_t subscription = 1;
  ws->send_json({{"op", "subscribe"},
                 {"subscriptions", {{{"id", subscription}, {"channelId", *current}}}}});
  int moves = 0;
  // Takes the frames that have arrived: follows the channel of "/flip", subscribing to each new
  // one, and checks each value's type against its channel's. Returns the values' payloads.
  const auto take = [&](std::chrono::milliseconds wait) {
    std::vector<std::string> payloads;
    while (const auto frame = ws->next_frame(wait)) {
      if (frame->opcode == 1) {
        const json message = json::parse(frame->payload);
        if (message["op"] == "unadvertise") {
          EXPECT_EQ(message["channelIds"], json::array({current.value_or(0)}));
          current.reset();
        } else if (message["op"] == "advertise") {
          for (const json& channel : message["channels"]) {
            if (channel["topic"] != "/flip") continue;
            EXPECT_FALSE(current) << "two channels on one topic";
            current = channel["id"].get<std::uint32_t>();
            schema = channel["schemaName"];
            ++moves;
            ws->send_json({{"op", "subscribe"},
                           {"subscriptions", {{{"id", ++subscription}, {"channelId", *current}}}}});
          }
        }
        continue;
      }
      const auto data = decode_data(*frame);
      if (!data || data->subscription != subscription) continue;
      // An int is 4 bytes after the header; the texts here are longer.
      EXPECT_EQ(data->payload.size() == 8, schema == "blocksupport_msgs/msg/Int");
      payloads.push_back(data->payload);
    }
    return payloads;
  };
  // Flipping every 10 ms for 2.5 s, taking what arrives meanwhile.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; std::chrono::steady_clock::now() - start < 2500ms; ++i) {
    if (i % 2 == 0) {
      store.set("flip", i);
    } else {
      store.set("flip", "text " + std::to_string(i));
    }
    take(10ms);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(moves, 1);
  EXPECT_LE(moves, 1 + std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  // The last value arrives, on a channel of its type, within the second a move may wait.
  store.set("flip", std::string("done"));
  bool arrived = false;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!arrived && std::chrono::steady_clock::now() < give_up) {
    for (const std::string& payload : take(200ms)) arrived = payload == cdr(std::string("done"));
  }
  EXPECT_TRUE(arrived);
}

// A subscribe naming every channel of a large store is one message: PlotJuggler sends one for all
// the topics selected.
TEST_F(LiveViewTest, OneSubscribeNamesEveryOf100000Channels) {
  constexpr int kKeys = 100000;
  for (int i = 0; i < kKeys; ++i) store.set("many.k" + std::to_string(i), i);
  const int port = open().port();
  WsClient ws(port);
  ASSERT_EQ(ws.status(), 101);
  json list = json::array();
  std::uint32_t id = 0;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  int advertisements = 0;
  while (list.size() < kKeys + 1 && std::chrono::steady_clock::now() < give_up) {
    const auto message = ws.next_op("advertise", 10s);
    ASSERT_TRUE(message) << list.size() << " channels advertised";
    ++advertisements;
    for (const json& channel : (*message)["channels"]) {
      list.push_back({{"id", ++id}, {"channelId", channel["id"]}});
    }
  }
  ASSERT_EQ(list.size(), kKeys + 1u);
  // All in one message: a viewer may rebuild its list of topics for each.
  EXPECT_EQ(advertisements, 1);
  const std::string subscribe = json{{"op", "subscribe"}, {"subscriptions", list}}.dump();
  ASSERT_GT(subscribe.size(), 2000000u);  // far over the limit of other messages
  ASSERT_TRUE(ws.send_text(subscribe));
  std::vector<bool> received(kKeys + 2, false);
  std::size_t count = 0;
  while (count < kKeys + 1u && std::chrono::steady_clock::now() < give_up) {
    const auto frame = ws.next_frame(10s);
    ASSERT_TRUE(frame) << count << " subscriptions served";
    ASSERT_NE(frame->opcode, 8) << "closed";
    const auto data = decode_data(*frame);
    if (!data || data->subscription > kKeys + 1u || received[data->subscription]) continue;
    received[data->subscription] = true;
    ++count;
  }
  EXPECT_EQ(count, kKeys + 1u);
}

// Keys of numbers and of texts set round after round, each collection more than the store boxes
// at first: every key's values arrive in the order set, each newer than the one before, up to the
// last round, and right (a number the live view encoded and let go, which the store then wrote in
// place; a text the live view still shares with the store).
TEST_F(LiveViewTest, ManyKeysSetRoundAfterRoundArriveInOrderUpToTheLastRound) {
  constexpr int kInts = 3000, kFloats = 300, kTexts = 300, kRounds = 40;
  const auto name = [](char kind, int i) {
    return std::string("round.") + kind + std::to_string(i);
  };
  const auto set_round = [&](int round) {
    for (int i = 0; i < kInts; ++i) store.set(name('i', i), round);
    for (int i = 0; i < kFloats; ++i) store.set(name('f', i), static_cast<float>(round) + 0.5f);
    for (int i = 0; i < kTexts; ++i) store.set(name('t', i), "r" + std::to_string(round));
  };
  set_round(0);
  const int port = open().port();
  WsClient ws(port);
  ASSERT_EQ(ws.status(), 101);
  // The subscription id of each channel is its id; the key of each is found by its topic.
  std::map<std::uint32_t, std::string> topics;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (topics.size() < kInts + kFloats + kTexts + 1u) {
    const auto message = ws.next_op("advertise", 10s);
    ASSERT_TRUE(message) << topics.size() << " channels advertised";
    json list = json::array();
    for (const json& channel : (*message)["channels"]) {
      topics[channel["id"]] = channel["topic"];
      list.push_back({{"id", channel["id"]}, {"channelId", channel["id"]}});
    }
    ASSERT_TRUE(ws.send_json({{"op", "subscribe"}, {"subscriptions", list}}));
  }
  std::thread publisher([&] {
    for (int round = 1; round <= kRounds; ++round) set_round(round);
  });
  // The round each value stands for; -1 for one not decoded as its key's type.
  const auto round_of = [](char kind, const std::string& payload) {
    if (kind == 'i' && payload.size() == 8) {
      std::int32_t value = 0;
      std::memcpy(&value, payload.data() + 4, 4);
      return static_cast<int>(value);
    }
    if (kind == 'f' && payload.size() == 8) {
      float value = 0;
      std::memcpy(&value, payload.data() + 4, 4);
      const float whole = value - 0.5f;
      return whole == static_cast<float>(static_cast<int>(whole)) ? static_cast<int>(whole) : -1;
    }
    std::uint32_t length = 0;
    if (kind != 't' || payload.size() < 9) return -1;
    std::memcpy(&length, payload.data() + 4, 4);
    if (payload.size() != 8 + length || payload.back() != '\0' || payload[8] != 'r') return -1;
    return std::atoi(payload.c_str() + 9);
  };
  std::map<std::uint32_t, int> last;  // by subscription: the round last received
  std::size_t at_last_round = 0, out_of_order = 0;
  while (at_last_round < kInts + kFloats + kTexts && std::chrono::steady_clock::now() < give_up) {
    const auto frame = ws.next_frame(1s);
    const auto data = frame ? decode_data(*frame) : std::nullopt;
    if (!data) continue;
    const auto channel = topics.find(data->subscription);
    if (channel == topics.end()) {
      ADD_FAILURE() << "a frame of no subscription: " << data->subscription;
      break;
    }
    const std::string& topic = channel->second;
    if (topic.rfind("/round/", 0) != 0) continue;  // the registered blocks
    const int round = round_of(topic[7], data->payload);
    const auto previous = last.find(data->subscription);
    if (round < 0 || round > kRounds || (previous != last.end() && round <= previous->second)) {
      ADD_FAILURE() << topic << ": round " << round << " after "
                    << (previous == last.end() ? -1 : previous->second);
      if (++out_of_order > 10) break;
      continue;
    }
    last[data->subscription] = round;
    if (round == kRounds) ++at_last_round;
  }
  publisher.join();
  EXPECT_EQ(at_last_round, static_cast<std::size_t>(kInts + kFloats + kTexts));
}

// The largest subscribe a client may send at 100000 keys, made of entries that name nothing
// (`{}`, four bytes each), is read in memory bounded by the channels, not by its size: under an
// address-space limit that leaves about 160 MiB beside the live view, three of them are each
// answered with a status, the client stays connected, and another client is served. Run in a
// child process, whose address space alone is limited; the growth of its peak memory is printed.
TEST_F(LiveViewTest, TheLargestSubscribeOfEmptyEntriesIsReadInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime maps memory of its own";
#else
  constexpr int kLimitNotApplied = 77;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr int kKeys = 100000;
    for (int i = 0; i < kKeys; ++i) store.set("many.k" + std::to_string(i), i);
    const int port = open().port();
    auto ws = client(port);
    // The stream's own work done first: the whole advertisement and its room.
    if (!ws->next_op("advertise", 60s)) _exit(3);
    const std::size_t limit = 64 * 1024 + (kKeys + 1u) * 128u;
    std::string message = R"({"op":"subscribe","subscriptions":[)";
    while (message.size() + 4 < limit - 2) message += "{},";
    message.back() = ']';
    message += '}';
    const auto status_kib = [](const char* field) {
      FILE* status = std::fopen("/proc/self/status", "r");
      char line[256];
      long kib = -1;
      while (status && std::fgets(line, sizeof line, status)) {
        const std::size_t length = std::strlen(field);
        if (std::strncmp(line, field, length) == 0) kib = std::atol(line + length);
      }
      if (status) std::fclose(status);
      return kib;
    };
    rlimit given{};
    getrlimit(RLIMIT_AS, &given);
    given.rlim_cur = static_cast<rlim_t>(status_kib("VmSize:")) * 1024 + (rlim_t{160} << 20);
    if (setrlimit(RLIMIT_AS, &given) != 0) _exit(2);
    // An emulator (qemu-user) takes the limit without applying it to the guest's mappings.
    void* const beyond = mmap(nullptr, std::size_t{1} << 30, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (beyond != MAP_FAILED) _exit(kLimitNotApplied);
    const long peak_before = status_kib("VmHWM:");
    const auto sent = std::chrono::steady_clock::now();
    for (int round = 0; round < 3; ++round) {
      if (!ws->send_text(message)) _exit(4);
      const auto status = ws->next_op("status", 60s);
      if (!status) _exit(5);
      if ((*status)["message"] != "subscribe: each subscription needs an id and a channelId")
        _exit(6);
    }
    const long peak_after = status_kib("VmHWM:");
    std::fprintf(stderr,
                 "message of %zu bytes, 3 times: peak memory %ld KiB -> %ld KiB (+%ld KiB), "
                 "answered in %.0f ms\n",
                 message.size(), peak_before, peak_after, peak_after - peak_before,
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                     .count());
    // The same client and a new one are still served.
    ws->send_json({{"op", "unsubscribe"}, {"subscriptionIds", {1}}});
    ws->send_json({{"op", "advertise"}});
    if (!ws->next_op("status", 10s)) _exit(7);
    WsClient other(port);
    if (other.status() != 101 || !other.next_op("serverInfo")) _exit(8);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kLimitNotApplied) {
    GTEST_SKIP() << "the address-space limit is not applied here (an emulator)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// Viewers that vanished (upgraded, then silent: they answer no ping and read nothing) never
// lock a new viewer out: one that has not answered a ping for a while gives its place, with a
// log line, and the new viewer is served.
TEST_F(LiveViewTest, ANewViewerIsServedBesideSixteenSilentOnes) {
  const int port = open().port();
  std::vector<std::unique_ptr<WsClient>> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(std::make_unique<WsClient>(port));
  EXPECT_EQ(std::count_if(silent.begin(), silent.end(),
                          [](const auto& ws) { return ws->status() == 101; }),
            8);  // the limit
  clear_captured_logs();
  bool served = false;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!served && std::chrono::steady_clock::now() < give_up) {
    WsClient viewer(port);
    served = viewer.status() == 101 && viewer.next_op("serverInfo").has_value();
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
  bool logged = false;
  for (const LogRecord& record : captured_logs()) {
    logged = logged || (record.level == 4 &&
                        record.text.rfind("Live view: closed a client silent for ", 0) == 0 &&
                        record.text.find(" s, to serve a new one") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

// A client that answers the pings, and sends nothing else, stays connected past the time a silent
// one is closed (10 s without an answer): the pong is what keeps it.
TEST_F(LiveViewTest, AClientThatAnswersPingsStaysConnected) {
  const int port = open().port();
  store.set("k", 0);
  json channels;
  auto ws = client(port, &channels);
  ASSERT_TRUE(subscribe(*ws, channels, "/k", 1));
  clear_captured_logs();
  // Reading (and so answering each ping) for longer than a ping's interval and its timeout.
  const auto until = std::chrono::steady_clock::now() + 17s;
  while (std::chrono::steady_clock::now() < until) {
    const auto frame = ws->next_frame(500ms);
    ASSERT_FALSE(frame && frame->opcode == 8) << "closed";
  }
  store.set("k", 1);
  const auto data = next_data(*ws, 1);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, cdr(1));
  for (const LogRecord& record : captured_logs()) {
    EXPECT_EQ(record.text.find("closed a client"), std::string::npos) << record.text;
  }
}

// A key set 20 times a second arrives every time beside many others, and one set 200 times a
// second arrives at the rate limit. Margins here are generous (the exact schedule is the protocol
// state's test): the publisher itself may be late on a loaded machine.
TEST_F(LiveViewTest, AKeySetSlowerThanTheRateArrivesEveryTime) {
  for (int i = 0; i < 1000; ++i) store.set("others.k" + std::to_string(i), i);
  const int port = open().port();
  store.set("slow", 0);
  store.set("fast", 0);
  json channels;
  auto ws = client(port, &channels);
  ASSERT_TRUE(subscribe(*ws, channels, "/slow", 1));
  ASSERT_TRUE(subscribe(*ws, channels, "/fast", 2));
  std::set<int> slow_received;
  int fast_received = 0;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      const auto frame = ws->next_frame(100ms);
      const auto data = frame ? decode_data(*frame) : std::nullopt;
      if (!data) continue;
      if (data->subscription == 1) slow_received.insert(cdr_scalar<int>(data->payload));
      if (data->subscription == 2) ++fast_received;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  int slow_set = 0;
  // A publisher late on a loaded machine catches up on the fast key, never on the slow one: its
  // values stay at least 50 ms apart.
  auto slow_last = start;
  for (int tick = 1; tick <= 400; ++tick) {  // 2 s at 200 Hz
    std::this_thread::sleep_until(start + tick * 5ms);
    store.set("fast", tick);
    const auto now = std::chrono::steady_clock::now();
    if (now - slow_last >= 50ms) {
      store.set("slow", ++slow_set);
      slow_last = now;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(300ms);
  reading = false;
  reader.join();
  slow_received.erase(0);
  std::printf("20 Hz key: %zu of %d values; 200 Hz key: %.1f a second\n", slow_received.size(),
              slow_set, fast_received / seconds);
  EXPECT_GE(slow_received.size(), static_cast<std::size_t>(slow_set * 9 / 10));
  EXPECT_TRUE(slow_received.count(slow_set)) << "the last value";
  // Never above the rate limit (one more for the value sent at the subscription); at least half
  // of it.
  EXPECT_LE(fast_received, 30 * seconds + 2);
  EXPECT_GE(fast_received, 15 * seconds);
}

// A stop tells every client it is going away, with a close frame, before it closes.
TEST_F(LiveViewTest, AStopSendsEveryClientAGoingAwayClose) {
  const int port = open().port();
  store.set("k", 1);
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(client(port));
  store.stop_websocket();
  for (auto& ws : clients) {
    std::optional<WsClient::Frame> frame;
    do {
      frame = ws->next_frame(3s);
    } while (frame && frame->opcode != 8);
    ASSERT_TRUE(frame) << "no close frame";
    ASSERT_GE(frame->payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(frame->payload[0]) << 8) |
                  static_cast<unsigned char>(frame->payload[1]),
              1001);
    EXPECT_TRUE(ws->connection().closed_within(3s));
  }
}

TEST_F(LiveViewTest, RegisteredBlocksHaveAChannel) {
  const int port = open().port();
  Quenvar::Block block("spectrum");
  Quenvar::BlockConfiguration first, second;
  first.set("gain", 2.5);
  first.set("mode", std::string("fast"));
  first.set("gain", 3.0);
  second.set("taps", std::vector<int>{1, 2});
  RegisteredBlock handle = store.register_block(block, first, second);
  ASSERT_NE(handle.name(), nullptr);
  EXPECT_EQ(*handle.name(), "spectrum");
  json channels;
  auto ws = client(port, &channels);
  auto message = subscribe(*ws, channels, Enc::kBlocksTopic, 1);
  ASSERT_TRUE(message);
  std::vector<std::uint8_t> bytes;
  Enc::encode_blocks({Enc::snapshot_block(block, first, second)}, bytes);
  const std::string expected(bytes.begin(), bytes.end());
  for (int i = 0; i < 20 && message && message->payload != expected; ++i) {
    std::cerr << testing::PrintToString(message->payload) << "\n"
              << testing::PrintToString(expected) << "\n";
    message = next_data(*ws, 1);
  }
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, expected);
  store.unregister_block(block);
  message = next_data(*ws, 1);
  ASSERT_TRUE(message);
  Enc::encode_blocks({}, bytes);
  EXPECT_EQ(message->payload, std::string(bytes.begin(), bytes.end()));
}

TEST_F(LiveViewTest, ClientMessagesChangeNothingAndGetAStatus) {
  const int port = open().port();
  store.set("k", 1);
  json channels;
  auto ws = client(port, &channels);
  const std::string cases[] = {
      R"({"op":"advertise","channels":[{"id":1,"topic":"k","encoding":"json","schemaName":"x"}]})",
      R"({"op":"setParameters","parameters":[{"name":"k","value":5}]})",
      R"({"op":"getParameters","parameterNames":["k"]})",
      R"({"op":"subscribeConnectionGraph"})",
      R"({"op":"fetchAsset","uri":"file:///etc/passwd","requestId":1})",
      R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":999999}]})",
      R"({"op":"subscribe","subscriptions":"all"})",
      // The second subscription to one channel, which would let a client grow without bound.
      R"({"op":"subscribe","subscriptions":[{"id":100,"channelId":CHANNEL},{"id":101,"channelId":CHANNEL}]})",
      R"({"op":42})",
      "[1,2,3]",
      "not json",
      std::string(1000, '[') + std::string(1000, ']'),
  };
  const std::string channel = channel_of(*ws, channels, "/k")["id"].dump();
  for (std::string text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    for (auto at = text.find("CHANNEL"); at != std::string::npos; at = text.find("CHANNEL")) {
      text.replace(at, 7, channel);
    }
    ASSERT_TRUE(ws->send_text(text));
    EXPECT_TRUE(ws->next_op("status"));
  }
  // A binary message (a client publish or a service call) likewise.
  ASSERT_TRUE(ws->send_frame(2, std::string("\x02\x01\x00\x00\x00", 5)));
  EXPECT_TRUE(ws->next_op("status"));
  EXPECT_EQ(store.get_keys(), std::vector<std::string>{"k"});
  EXPECT_EQ(store.get<int>("k"), 1);
  // Subscription 100 is the one that was accepted, and it still works.
  store.set("k", 2);
  const auto message = next_data(*ws, 100);
  ASSERT_TRUE(message);
  EXPECT_EQ(cdr_scalar<int>(message->payload), 2);
}

TEST_F(LiveViewTest, OversizedMessageClosesOnlyThatClient) {
  const int port = open().port();
  store.set("k", 1);
  json channels;
  auto bystander = client(port, &channels);
  WsClient ws(port);
  ASSERT_EQ(ws.status(), 101);
  // Announced size alone is over the limit: a client cannot make the server buffer it.
  ws.send_frame(1, std::string(200000, ' '));
  bool closed = false;
  while (auto frame = ws.next_frame(5s)) {
    if (frame->opcode == 8) {
      closed = true;
      ASSERT_GE(frame->payload.size(), 2u);
      EXPECT_EQ((static_cast<unsigned char>(frame->payload[0]) << 8) |
                    static_cast<unsigned char>(frame->payload[1]),
                1009);
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(subscribe(*bystander, channels, "/k", 1));
}

TEST_F(LiveViewTest, StalledClientIsDroppedAndOthersKeepReceiving) {
  blocksupport::liveview::Options options;
  options.stall_timeout = 500ms;
  // Two places: the stalled client and the healthy one. A third is admitted only once the server
  // has dropped the stalled one, which the test sees without reading from it.
  options.max_clients = 2;
  const int port = open(options).port();
  store.set("big", std::vector<float>(1000, 1.0f));
  json stalled_channels, healthy_channels;
  auto stalled = client(port, &stalled_channels, 4096);
  auto healthy = client(port, &healthy_channels);
  ASSERT_TRUE(subscribe(*stalled, stalled_channels, "/big", 1));
  ASSERT_TRUE(subscribe(*healthy, healthy_channels, "/big", 1));
  // The stalled client reads nothing more while large values stream past it, until the kernel's
  // buffers are full and the server cannot send it anything.
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    for (int i = 0; publishing; ++i) {
      store.set("big", std::vector<float>(50000, static_cast<float>(i)));
      std::this_thread::sleep_for(2ms);
    }
  });
  int received = 0;
  bool dropped = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!dropped && std::chrono::steady_clock::now() < deadline) {
    if (next_data(*healthy, 1, 200ms)) ++received;
    dropped = WsClient(port).status() == 101;
  }
  // The healthy client kept receiving after the stalled one stopped reading.
  const int before_drop = received;
  for (int i = 0; i < 3; ++i) {
    if (next_data(*healthy, 1, 2s)) ++received;
  }
  publishing = false;
  publisher.join();
  EXPECT_TRUE(dropped);
  EXPECT_GT(before_drop, 0);
  EXPECT_EQ(received, before_drop + 3);
  // Reading now drains what the kernel still holds for the stalled client, then the end of the
  // connection.
  EXPECT_TRUE(stalled->connection().closed_within(10s));
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST_F(LiveViewTest, ConcurrencyPublishRegisterAndClients) {
  const int port = open().port();
  json channels;
  auto ws = client(port, &channels);
  std::vector<std::thread> threads;
  std::atomic<int> registered{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Quenvar::Block block("block" + std::to_string(t));
      Quenvar::BlockConfiguration config;
      config.set("n", t);
      for (int i = 0; i < 2000; ++i) {
        store.set("key" + std::to_string(t), i);
        store.set("shared", static_cast<float>(i));
        if (i % 500 == 0) {
          if (store.register_block(block, config, config).name()) ++registered;
          store.unregister_block(block);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(registered, 16);
  const auto message = subscribe(*ws, channels, "/shared", 1);
  ASSERT_TRUE(message);
  EXPECT_EQ(cdr_scalar<float>(message->payload), 1999.0f);
}

}  // namespace
