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

#include "blocksupport/testkit/log_capture.h"
#include "live_view.h"
#include "ws_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sets or unsets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A non-blocking TCP socket connecting to 127.0.0.1:`port`; -1 when none could be made.
int connect_nonblocking(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` on a new connection and returns the status code of the answer's status line,
// or 0 when none came within `timeout` (connecting included: a full accept queue holds a connect
// for seconds).
int status_within(int port, const std::string& request, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const int fd = connect_nonblocking(port);
  if (fd < 0) return 0;
  std::size_t sent = 0;
  std::string received;
  int status = 0;
  while (status == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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

std::string page_request(int port) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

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
        const ssize_t n =
            send(slot.fd, header.data() + slot.sent % header.size(), 1, MSG_NOSIGNAL);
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

class LiveViewEdgeTest : public LogCaptureTest {
 protected:
  std::unique_ptr<LiveView::Server> open(LiveView::Options options) {
    options.port = 0;
    return LiveView::Server::open(state, options, nullptr);
  }

  std::shared_ptr<DebugDataState> state = std::make_shared<DebugDataState>();
};

// ---------------------------------------------------------------------------------------------
// Wildcard addresses

TEST_F(LiveViewEdgeTest, OnAWildcardAddressForeignHostsAndOriginsAreRefused) {
  // Reached through loopback, as a page that rebinds its name to this machine reaches it.
  LiveView::Options options;
  options.address = "0.0.0.0";
  auto server = open(options);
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
      {"127.0.0.1" + p, "", 101, 200},
      {"127.0.0.1" + p, "http://evil.com" + p, 403, 200},
      {"localhost" + p, "http://localhost" + p, 101, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host + " " + row.origin);
    std::string origin = row.origin.empty() ? "" : "Origin: " + row.origin + "\r\n";
    EXPECT_EQ(status_within(port, upgrade_request(row.host, row.origin), 3s), row.upgrade);
    EXPECT_EQ(status_within(port,
                            "GET / HTTP/1.1\r\nHost: " + row.host + "\r\n" + origin +
                                "Connection: close\r\n\r\n",
                            3s),
              row.page);
  }
}

// ---------------------------------------------------------------------------------------------
// Slow clients

TEST_F(LiveViewEdgeTest, SlowClientsDoNotStarveRealOnes) {
  auto server = open({});
  ASSERT_TRUE(server);
  const int port = server->port();
  const int page_before = status_within(port, page_request(port), 2s);
  ASSERT_EQ(page_before, 200);

  SlowClients slow(port, 200);
  // Until every slow connection is made and has had time to take what the server gives.
  while (slow.connections() < 200) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1500ms);

  int pages = 0;
  int upgrades = 0;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (int probe = 0; probe < 10; ++probe) {
    pages += status_within(port, page_request(port), 4s) == 200;
    upgrades += status_within(port, upgrade_request(host), 4s) == 101;
  }
  std::printf("slow clients: %d connections; pages served in %d of 10 probes, upgrades in %d of 10\n",
              slow.connections(), pages, upgrades);
  EXPECT_GE(pages, 9);
  EXPECT_GE(upgrades, 9);
}

}  // namespace
