// The live view at its edges, over real sockets: listening on a wildcard address (DNS rebinding,
// the addresses it names) and clients that never finish their request headers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "blocksupport/liveview/live_view.h"
#include "blocksupport/testkit/debug_data_test.h"
#include "blocksupport/testkit/scoped_env.h"
#include "ws_test_client.h"

using blocksupport::testkit::ScopedEnv;

namespace {

using Clock = std::chrono::steady_clock;

// A non-blocking TCP socket connecting to `address` (an IPv4 or IPv6 literal) and `port`; -1
// when none could be made.
int connect_nonblocking(int port, const std::string& address = "127.0.0.1") {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1) return -1;
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) return -1;
    length = sizeof *v6;
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` on a new connection and returns the status code of the answer's status line,
// or 0 when none came within `timeout` (connecting included: a full accept queue holds a connect
// for seconds).
int status_within(int port, const std::string& request, std::chrono::milliseconds timeout,
                  const std::string& address = "127.0.0.1") {
  const auto deadline = Clock::now() + timeout;
  const int fd = connect_nonblocking(port, address);
  if (fd < 0) return 0;
  std::size_t sent = 0;
  std::string received;
  int status = 0;
  while (status == 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    if (entry.revents & POLLOUT) {
      const ssize_t n =
          send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) break;
    }
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;
      if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
      if (received.size() >= 12 && received.rfind("HTTP/1.", 0) == 0) {
        status = std::atoi(received.c_str() + 9);
      }
    }
  }
  close(fd);
  return status;
}

std::string page_request(const std::string& host, const std::string& origin = "") {
  return "GET / HTTP/1.1\r\nHost: " + host + "\r\n" +
         (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "Connection: close\r\n\r\n";
}

std::string page_request(int port) { return page_request("127.0.0.1:" + std::to_string(port)); }

std::string upgrade_request(const std::string& host, const std::string& origin = "") {
  std::string request = "GET /ws HTTP/1.1\r\nHost: " + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: foxglove.sdk.v1\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  return request + "\r\n";
}

// Connections that each send one byte of a request header a second, never finishing it, and
// reconnect at once when the server drops them: they would hold every connection the server
// takes if it let them.
class SlowClients {
 public:
  SlowClients(int port, int count) : port_(port), count_(count) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
  }
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Connections made so far, reconnections included.
  int connections() const { return connections_.load(); }

 private:
  struct Slot {
    int fd = -1;
    std::size_t sent = 0;
    Clock::time_point next_byte;
  };

  void open(Slot& slot) {
    if (slot.fd >= 0) close(slot.fd);
    slot.fd = connect_nonblocking(port_);
    slot.sent = 0;
    slot.next_byte = Clock::now();
    ++connections_;
  }

  void run() {
    const std::string header = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                               "\r\nX-Slow: " + std::string(4000, 'a');
    std::vector<Slot> slots(static_cast<std::size_t>(count_));
    for (Slot& slot : slots) open(slot);
    std::vector<pollfd> entries(slots.size());
    while (!stop_) {
      for (std::size_t i = 0; i < slots.size(); ++i) entries[i] = {slots[i].fd, POLLIN, 0};
      poll(entries.data(), entries.size(), 20);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        // Any answer (a refusal, a timeout) or a close means the server let it go.
        if (slot.fd < 0 || (entries[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          open(slot);
          continue;
        }
        if (now < slot.next_byte) continue;
        slot.next_byte = now + std::chrono::seconds(1);
        const ssize_t n = send(slot.fd, header.data() + slot.sent % header.size(), 1, MSG_NOSIGNAL);
        if (n == 1) {
          ++slot.sent;
        } else if (errno != EAGAIN && errno != ENOTCONN) {
          open(slot);
        }
      }
    }
    for (Slot& slot : slots) {
      if (slot.fd >= 0) close(slot.fd);
    }
  }

  int port_;
  int count_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class LiveViewEdgeTest : public blocksupport::testkit::DebugDataTest {
 protected:
  std::unique_ptr<blocksupport::liveview::Server> open(blocksupport::liveview::Options options) {
    options.port = 0;
    return blocksupport::liveview::Server::open(state, options, &store);
  }

  std::shared_ptr<DebugDataState> state = std::make_shared<DebugDataState>();
  // Its store (not installed there: these tests are about connections, not values).
  DebugDataInternal store;
};

// ---------------------------------------------------------------------------------------------
// Wildcard addresses

TEST_F(LiveViewEdgeTest, OnAWildcardAddressForeignHostsAndOriginsAreRefused) {
  // Reached through loopback, as a page whose name is rebound to this machine reaches it, and
  // through the machine's own address, as another machine does.
  struct Listening {
    const char* address;
    std::vector<std::string> connect;
  };
  const Listening listenings[] = {{"0.0.0.0", {"127.0.0.1"}}, {"::", {"::1", "127.0.0.1"}}};
  for (const Listening& listening : listenings) {
    SCOPED_TRACE(listening.address);
    blocksupport::liveview::Options options;
    options.address = listening.address;
    options.allowed_hosts = {"device.example"};
    auto server = open(options);
    if (!server && std::string(listening.address) == "::") {
      GTEST_SKIP() << "no IPv6 on this machine";
    }
    ASSERT_TRUE(server);
    const int port = server->port();
    const std::string p = ":" + std::to_string(port);
    struct Row {
      std::string host, origin;
      int upgrade, page;
    };
    const Row rows[] = {
        {"evil.com" + p, "http://evil.com" + p, 403, 403},
        {"evil.com" + p, "", 403, 403},
        {"device.example.evil.com" + p, "", 403, 403},
        {"", "", 403, 403},
        {"127.0.0.1" + p, "", 101, 200},
        {"127.0.0.1" + p, "http://evil.com" + p, 403, 200},
        {"192.0.2.7" + p, "http://192.0.2.7" + p, 101, 200},
        {"[2001:db8::7]" + p, "", 101, 200},
        {"localhost" + p, "http://localhost" + p, 101, 200},
        {"device.example" + p, "http://device.example" + p, 101, 200},
    };
    for (const std::string& connect : listening.connect) {
      for (const Row& row : rows) {
        SCOPED_TRACE(connect + " " + row.host + " " + row.origin);
        EXPECT_EQ(status_within(port, upgrade_request(row.host, row.origin), 3s, connect),
                  row.upgrade);
        EXPECT_EQ(status_within(port, page_request(row.host, row.origin), 3s, connect), row.page);
      }
    }
  }
}

TEST_F(LiveViewEdgeTest, OnAWildcardAddressTheLogNamesAddressesThatServe) {
  for (const char* listening : {"0.0.0.0", "::"}) {
    SCOPED_TRACE(listening);
    clear_captured_logs();
    blocksupport::liveview::Options options;
    options.address = listening;
    auto server = open(options);
    if (!server) continue;  // no IPv6 here
    const int port = server->port();
    const std::string p = ":" + std::to_string(port);
    ASSERT_FALSE(captured_logs().empty());
    const std::string line = captured_logs().front().text;
    SCOPED_TRACE(line);
    EXPECT_EQ(line.rfind("Live view: http://", 0), 0u);
    EXPECT_NE(line.find("on every address of this host (" +
                        std::string(std::string(listening) == "::" ? "[::]" : listening) + p + ")"),
              std::string::npos);
    // Every address it offers serves the page, and none is the wildcard itself.
    int offered = 0;
    for (auto at = line.find("http://"); at != std::string::npos;
         at = line.find("http://", at + 1)) {
      const auto end = line.find(p + "/", at);
      ASSERT_NE(end, std::string::npos);
      std::string address = line.substr(at + 7, end - at - 7);
      EXPECT_NE(address, "0.0.0.0");
      EXPECT_NE(address, "[::]");
      const std::string host = address + p;
      if (address.front() == '[') address = address.substr(1, address.size() - 2);
      EXPECT_EQ(status_within(port, page_request(host), 3s, address), 200) << address;
      ++offered;
    }
    EXPECT_GE(offered, 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Slow clients

TEST_F(LiveViewEdgeTest, UnfinishedHeadersAndIdleConnectionsAreDroppedAfterTheHeaderTimeout) {
  auto server = open({});
  ASSERT_TRUE(server);
  const int port = server->port();
  const std::string request = page_request(port);
  const auto start = Clock::now();
  // One that sends a byte of its headers every half second, never finishing them.
  TcpConnection dribbling(port);
  // One kept alive after a request, sending nothing more.
  TcpConnection idle(port);
  idle.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  // One that takes its time over its request, within the timeout.
  TcpConnection unhurried(port);
  unhurried.send(request.substr(0, 20));
  std::optional<Clock::duration> dribbling_closed, idle_closed;
  std::string answer, sink;
  bool rest_sent = false;
  std::size_t sent = 0;
  while ((!dribbling_closed || !idle_closed) && Clock::now() - start < 8s) {
    const auto elapsed = Clock::now() - start;
    if (!dribbling_closed && elapsed >= std::chrono::milliseconds(500) * sent) {
      dribbling.send(std::string(1, request[sent++ % 20]));
    }
    if (!rest_sent && elapsed >= 1s) rest_sent = unhurried.send(request.substr(20));
    if (!dribbling_closed && !dribbling.receive(sink, 20ms)) dribbling_closed = elapsed;
    if (!idle_closed && !idle.receive(sink, 20ms)) idle_closed = elapsed;
    unhurried.receive(answer, 20ms);
  }
  // The header timeout is 3 s (counted in whole seconds): from the connection, not from its
  // last byte, and again from the end of a request for one kept alive.
  ASSERT_TRUE(dribbling_closed);
  ASSERT_TRUE(idle_closed);
  EXPECT_GE(*dribbling_closed, 2s);
  EXPECT_LE(*dribbling_closed, 5s);
  EXPECT_GE(*idle_closed, 2s);
  EXPECT_LE(*idle_closed, 5s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 40);
}

TEST_F(LiveViewEdgeTest, AllowedHostsComeFromTheEnvironment) {
  struct Case {
    const char* value;
    std::vector<std::string> hosts;
    std::size_t refused;
  };
  const Case cases[] = {
      {nullptr, {}, 0},
      {"device.local", {"device.local"}, 0},
      {" device.local , lab-pc,", {"device.local", "lab-pc"}, 0},
      {"device.local,Lab-PC,*.example", {"device.local"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    clear_captured_logs();
    ScopedEnv env("BLOCKSUPPORT_LIVE_VIEW_HOSTS", c.value);
    const auto options = blocksupport::liveview::options_from_environment();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->allowed_hosts, c.hosts);
    ASSERT_EQ(captured_logs().size(), c.refused);
    for (const LogRecord& record : captured_logs()) EXPECT_EQ(record.level, 2);
  }
}

TEST_F(LiveViewEdgeTest, SlowClientsDoNotStarveRealOnes) {
#ifdef LIVE_VIEW_TESTS_EMULATED
  GTEST_SKIP() << "under an emulator the slow clients and the server share its speed, so the "
                  "probes measure the emulator";
#endif
  auto server = open({});
  ASSERT_TRUE(server);
  const int port = server->port();
  const int page_before = status_within(port, page_request(port), 2s);
  ASSERT_EQ(page_before, 200);

  SlowClients slow(port, 200);
  // Until every slow connection is made and has had time to take what the server gives.
  while (slow.connections() < 200) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1500ms);

  // A probe's request is never closed for room once it has arrived, so every probe is served
  // however busy the machine: the long timeout is only for a server slow to get to it.
  int pages = 0;
  int upgrades = 0;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (int probe = 0; probe < 10; ++probe) {
    pages += status_within(port, page_request(port), 10s) == 200;
    upgrades += status_within(port, upgrade_request(host), 10s) == 101;
  }
  std::printf(
      "slow clients: %d connections; pages served in %d of 10 probes, upgrades in %d of 10\n",
      slow.connections(), pages, upgrades);
  EXPECT_EQ(pages, 10);
  EXPECT_EQ(upgrades, 10);
}

}  // namespace
