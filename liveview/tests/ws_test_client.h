// Raw HTTP and WebSocket clients for the live view's tests: they speak the wire protocol by hand,
// so that tests can send what no well-behaved client would (garbage, oversized frames) and stop
// reading on purpose.
#ifndef BLOCKSUPPORT_LIVEVIEW_TESTS_WS_TEST_CLIENT_H
#define BLOCKSUPPORT_LIVEVIEW_TESTS_WS_TEST_CLIENT_H

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// One TCP connection to `address` (an IPv4 or IPv6 literal). Throws std::runtime_error when it
// cannot connect.
class TcpConnection {
 public:
  // `receive_buffer` > 0 sets SO_RCVBUF before connecting (a small one makes a stalled reader).
  explicit TcpConnection(int port, int receive_buffer = 0,
                         const std::string& address = "127.0.0.1");
  ~TcpConnection();
  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Sends all of `bytes`; returns false when the peer has gone.
  bool send(const std::string& bytes);
  // Appends to `buffer` whatever arrives within `timeout`; returns false at end of stream.
  bool receive(std::string& buffer, std::chrono::milliseconds timeout);
  // Returns whether the peer closes the connection within `timeout`, reading and dropping data.
  bool closed_within(std::chrono::milliseconds timeout);

 private:
  int fd_;
};

// Returns whether something accepts connections on 127.0.0.1:`port`.
bool port_accepts(int port);
// Returns a port that was free a moment ago.
int free_port();

struct HttpResponse {
  int status = 0;  // 0: no status line before the connection closed
  std::string head;
  std::string body;
};

// Sends `request` as it is and reads the response until the connection closes or the body of
// Content-Length is complete.
HttpResponse http_exchange(int port, const std::string& request,
                           const std::string& address = "127.0.0.1");
HttpResponse http_get(int port, const std::string& path);

// A WebSocket client over TcpConnection.
class WsClient {
 public:
  struct Frame {
    int opcode;
    std::string payload;
  };

  // Sends an upgrade request for `path` with the foxglove subprotocol (unless `subprotocol` is
  // empty) and `extra_headers` ("Name: value\r\n" lines). Check status() for 101.
  explicit WsClient(int port, const std::string& path = "/ws",
                    const std::string& extra_headers = "",
                    const std::string& subprotocol = "foxglove.websocket.v1",
                    int receive_buffer = 0);

  int status() const { return status_; }
  // The subprotocol the server answered with (lower case), or empty.
  const std::string& subprotocol() const { return subprotocol_; }
  TcpConnection& connection() { return connection_; }

  // Sends one masked frame.
  bool send_frame(int opcode, const std::string& payload, bool final_fragment = true);
  bool send_text(const std::string& text) { return send_frame(1, text); }
  bool send_json(const nlohmann::json& message) { return send_text(message.dump()); }

  // Returns the next frame within `timeout`, or nothing (timeout or end of stream). Pings are
  // answered with a pong and not returned.
  std::optional<Frame> next_frame(std::chrono::milliseconds timeout = 3s);
  // Returns the next text message whose "op" is `op`, skipping others; nothing on timeout.
  std::optional<nlohmann::json> next_op(const std::string& op,
                                        std::chrono::milliseconds timeout = 3s);

 private:
  TcpConnection connection_;
  int status_ = 0;
  std::string subprotocol_;
  std::string buffer_;
  bool ended_ = false;
};

// A decoded message-data frame of the Foxglove protocol.
struct DataMessage {
  std::uint32_t subscription;
  std::uint64_t timestamp_ns;
  std::string payload;  // the message's bytes: CDR
};
std::optional<DataMessage> decode_data(const WsClient::Frame& frame);

#endif  // BLOCKSUPPORT_LIVEVIEW_TESTS_WS_TEST_CLIENT_H
