// What the live view lets in over HTTP, decided without a socket: the page files it serves, the
// listening address and whether it is loopback, and the checks on a WebSocket upgrade (path,
// subprotocol, Host, Origin, number of clients).
#ifndef BLOCKSUPPORT_LIVEVIEW_HTTP_POLICY_H
#define BLOCKSUPPORT_LIVEVIEW_HTTP_POLICY_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace LiveView {

// The two names of the Foxglove WebSocket protocol: PlotJuggler asks for the first, Foxglove's
// apps and @foxglove/ws-protocol for the second. The stream is the same.
inline constexpr const char* kSubprotocols[] = {"foxglove.sdk.v1", "foxglove.websocket.v1"};

// Largest message a client may send; subscriptions are small.
inline constexpr std::size_t kMaxClientMessage = 64 * 1024;

// The request path of the WebSocket.
inline constexpr std::string_view kWebSocketPath = "/ws";

// A file of the page, by request path. Nothing else is served.
struct PageFile {
  const char* path;
  const char* file;
  const char* mime;
};

// Returns the page file served at `path`, or null.
const PageFile* page_file(std::string_view path);

// A listening address, parsed once.
struct ListenAddress {
  std::string literal;  // as inet_pton read it, without brackets
  bool ipv6 = false;
  bool loopback = false;  // 127.0.0.0/8, ::1 in any spelling, or ::ffff:127.x.y.z

  // Returns the address of an IPv4 or IPv6 literal (no brackets), or nothing.
  static std::optional<ListenAddress> parse(const std::string& literal);
  // Returns the address as a URL shows it: IPv6 in brackets.
  std::string shown() const;
};

// Returns the subprotocol to answer with: the first of the client's comma-separated
// Sec-WebSocket-Protocol list that is one of kSubprotocols, or nothing.
std::optional<std::string> choose_subprotocol(std::string_view offered);

// Returns the web origins listed in `setting` ("https://app.example,http://host:8080"), each
// exactly scheme://host[:port] with scheme http or https. Malformed entries are left out and
// named in `refused`.
std::vector<std::string> parse_origins(std::string_view setting, std::vector<std::string>* refused);

// The checks on an upgrade request, for one live view.
class UpgradePolicy {
 public:
  UpgradePolicy(ListenAddress address, int port, std::vector<std::string> allowed_origins,
                std::size_t max_clients);

  // The HTTP status an upgrade is answered with, or 0 to let it go ahead. `subprotocols` is the
  // Sec-WebSocket-Protocol header, `host` and `origin` the Host and Origin headers (empty when
  // absent), `clients` the clients served now.
  unsigned int check(std::string_view path, std::string_view subprotocols, std::string_view host,
                     std::string_view origin, std::size_t clients) const;

  // Returns whether a request naming `host` is for this live view: on a loopback address only
  // "localhost" or a loopback address literal with this port (a name another page controls may
  // resolve to loopback: DNS rebinding); on an address set explicitly, any host.
  bool host_allowed(std::string_view host) const;

  // Returns whether a page of `origin` may connect: no Origin (not a browser), this live view's
  // own page, or an origin listed in BLOCKSUPPORT_LIVE_VIEW_ORIGINS.
  bool origin_allowed(std::string_view origin, std::string_view host) const;

 private:
  ListenAddress address_;
  int port_;
  std::vector<std::string> allowed_origins_;
  std::size_t max_clients_;
};

}  // namespace LiveView

#endif  // BLOCKSUPPORT_LIVEVIEW_HTTP_POLICY_H
