/*
 * Speaks HTTP/1.1 and WebSocket over plain blocking sockets. TcpConnection owns one descriptor and
 * offers timed reads that append to a caller's buffer; the HTTP helpers and WsClient build on it
 * and parse whatever has accumulated. WsClient sends the upgrade request in its constructor, and
 * bytes that arrive after the response head stay in its buffer as the start of the frame stream.
 * From there next_frame cuts off one frame at a time, next_op filters those frames for JSON text,
 * and decode_data unpacks binary ones. Waiting loops work against a steady-clock deadline and read
 * in short slices, so a silent peer cannot hang a test.
 */
#include "ws_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <random>
#include <stdexcept>

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The socket address of an IPv4 or IPv6 literal and a port.
std::pair<sockaddr_storage, socklen_t> socket_address(const std::string& literal, int port) {
  // sockaddr_storage is large enough for either family, and the returned length tells connect
  // which part counts. Only an IPv6 literal contains a colon, which is what picks the family.
  // inet_pton does no name lookup, so a host name such as "localhost" throws.
  sockaddr_storage storage{};
  if (literal.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) != 1) {
      throw std::runtime_error("not an address: " + literal);
    }
    return {storage, sizeof(sockaddr_in)};
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) != 1) {
    throw std::runtime_error("not an address: " + literal);
  }
  return {storage, sizeof(sockaddr_in6)};
}

}  // namespace

TcpConnection::TcpConnection(int port, int receive_buffer, const std::string& address) {
  const auto [target, length] = socket_address(address, port);
  fd_ = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // The size has to be set before connect, because TCP settles its window scaling during the
  // handshake.
  if (receive_buffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&target), length) != 0) {
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here.
    close(fd_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) close(fd_);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed only once.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

bool TcpConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; without it SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool TcpConnection::receive(std::string& buffer, std::chrono::milliseconds timeout) {
  pollfd entry{fd_, POLLIN, 0};
  // A timeout also returns true, so true means "not ended" rather than "data arrived"; callers
  // look at the buffer to tell.
  if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return true;
  char chunk[65536];
  const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool TcpConnection::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string sink;
  while (std::chrono::steady_clock::now() < deadline) {
    // A quiet 100 ms slice returns true and the loop goes on; only end of stream or a read error
    // counts as closed.
    if (!receive(sink, 100ms)) return true;
    sink.clear();
  }
  return false;
}

bool port_accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  const bool accepted =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back.
  // Closing the socket releases the port, so another process can take it before the caller does.
  sockaddr_in address = loopback(0);
  bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

HttpResponse http_exchange(int port, const std::string& request, const std::string& address) {
  TcpConnection connection(port, 0, address);
  HttpResponse response;
  connection.send(request);
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The result is kept and tested only after parsing, so bytes that came just before the close
    // still count.
    const bool open = connection.receive(data, 100ms);
    const auto end_of_head = data.find("\r\n\r\n");
    if (end_of_head != std::string::npos) {
      response.head = data.substr(0, end_of_head);
      response.body = data.substr(end_of_head + 4);
      if (response.head.rfind("HTTP/1.1 101", 0) == 0) break;  // upgraded: no body follows
      const auto length_at = response.head.find("content-length: ");
      // The 16 skips "content-length: " itself, and stoul stops at the carriage return after the
      // digits.
      if (length_at != std::string::npos &&
          response.body.size() >= std::stoul(response.head.substr(length_at + 16))) {
        break;
      }
    }
    if (!open) break;
  }
  // In "HTTP/1.1 101" the status code fills positions 9 to 11, hence the minimum of 12 characters.
  if (data.rfind("HTTP/1.", 0) == 0 && data.size() >= 12)
    response.status = std::stoi(data.substr(9, 3));
  return response;
}

HttpResponse http_get(int port, const std::string& path) {
  return http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(port) + "\r\nConnection: close\r\n\r\n");
}

WsClient::WsClient(int port, const std::string& path, const std::string& extra_headers,
                   const std::string& subprotocol, int receive_buffer)
    : connection_(port, receive_buffer) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n";
  if (!subprotocol.empty()) request += "Sec-WebSocket-Protocol: " + subprotocol + "\r\n";
  // Each extra header line brings its own line ending; the one added here is the blank line that
  // ends the head.
  request += extra_headers + "\r\n";
  connection_.send(request);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (buffer_.find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    if (!connection_.receive(buffer_, 100ms)) break;
  }
  if (buffer_.rfind("HTTP/1.", 0) == 0 && buffer_.size() >= 12) {
    status_ = std::stoi(buffer_.substr(9, 3));
  }
  const auto end_of_head = buffer_.find("\r\n\r\n");
  std::string head = buffer_.substr(0, end_of_head);
  // Lowering a copy of the head makes the header search case-insensitive, while buffer_ keeps the
  // original bytes. The leading line break in the searched name ties the match to the start of a
  // header line.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string name = "\r\nsec-websocket-protocol:";
  const auto at = head.find(name);
  if (at != std::string::npos) {
    const auto begin = head.find_first_not_of(' ', at + name.size());
    subprotocol_ = head.substr(begin, head.find("\r\n", begin) - begin);
  }
  // A server may send frames directly behind its 101 response, so the rest is kept for next_frame.
  buffer_ = end_of_head == std::string::npos ? "" : buffer_.substr(end_of_head + 4);
}

bool WsClient::send_frame(int opcode, const std::string& payload, bool final_fragment) {
  std::string frame;
  // The top bit marks the last fragment: a complete text frame starts with 0x81.
  frame += static_cast<char>((final_fragment ? 0x80 : 0) | opcode);
  const std::size_t size = payload.size();
  // The 0x80 bit announces the mask, and the length takes the shortest of three big-endian forms.
  // A payload of 300 bytes gives 0xfe, 0x01, 0x2c.
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((size >> (8 * i)) & 0xff);
  }
  // The fixed seed repeats the same mask sequence in every run, and all clients in the process
  // draw from it.
  static std::mt19937 random(7);
  const auto mask = static_cast<std::uint32_t>(random());
  for (int i = 0; i < 4; ++i) frame += static_cast<char>(mask >> (8 * i));
  for (std::size_t i = 0; i < size; ++i) {
    frame += static_cast<char>(payload[i] ^ static_cast<char>(mask >> (8 * (i % 4))));
  }
  return connection_.send(frame);
}

std::optional<WsClient::Frame> WsClient::next_frame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (buffer_.size() >= 2) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data());
      std::size_t size = bytes[1] & 0x7f;
      std::size_t header = 2;
      if (size == 126 && buffer_.size() >= 4) {
        size = (std::size_t{bytes[2]} << 8) | bytes[3];
        header = 4;
      } else if (size == 127 && buffer_.size() >= 10) {
        size = 0;
        for (int i = 0; i < 8; ++i) size = (size << 8) | bytes[2 + i];
        header = 10;
      }
      // With a length code of 126 or 127 whose extended bytes are still incomplete, header remains
      // 2 and the frame waits for more data.
      if ((size < 126 || header > 2) && buffer_.size() >= header + size) {
        Frame frame{bytes[0] & 0x0f, buffer_.substr(header, size)};
        buffer_.erase(0, header + size);
        // A ping is answered, as every WebSocket client does, and not handed over.
        if (frame.opcode == 9) {
          send_frame(10, frame.payload);
          continue;
        }
        return frame;
      }
    }
    // Tested only after parsing, so frames already buffered are still returned after the stream
    // has ended or with a zero timeout.
    if (ended_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (!connection_.receive(buffer_, 50ms)) ended_ = true;
  }
}

std::optional<nlohmann::json> WsClient::next_op(const std::string& op,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Passing on the remaining time keeps skipped frames from extending the total wait. Skipped
    // frames are consumed, so a later call cannot find them.
    const auto frame = next_frame(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!frame) return std::nullopt;
    if (frame->opcode != 1) continue;
    nlohmann::json message = nlohmann::json::parse(frame->payload);
    if (message.value("op", "") == op) return message;
  }
  return std::nullopt;
}

std::optional<DataMessage> decode_data(const WsClient::Frame& frame) {
  // The 13 bytes are a leading 1, a four-byte subscription and an eight-byte timestamp.
  if (frame.opcode != 2 || frame.payload.size() < 13 || frame.payload[0] != 1) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(frame.payload.data());
  DataMessage message{};
  // Both numbers are little-endian, so the loops start at the highest byte: 05 00 00 00 yields 5.
  for (int i = 3; i >= 0; --i) message.subscription = (message.subscription << 8) | bytes[1 + i];
  for (int i = 7; i >= 0; --i) message.timestamp_ns = (message.timestamp_ns << 8) | bytes[5 + i];
  message.payload = frame.payload.substr(13);
  return message;
}
