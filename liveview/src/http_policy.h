// What the live view lets in over HTTP, decided without a socket: the page files it serves, the
// listening address (loopback, wildcard) and the addresses it is reached at, the checks on a
// request's Host and on a WebSocket upgrade (path, subprotocol, Host, Origin, number of clients),
// and the bound on connections that have not finished their request headers.
#ifndef BLOCKSUPPORT_LIVEVIEW_HTTP_POLICY_H
#define BLOCKSUPPORT_LIVEVIEW_HTTP_POLICY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace blocksupport::liveview {

// The two names of the Foxglove WebSocket protocol: PlotJuggler asks for the first, Foxglove's
// apps and @foxglove/ws-protocol for the second. The stream is the same.
inline constexpr const char* kSubprotocols[] = {"foxglove.sdk.v1", "foxglove.websocket.v1"};

// The request paths a WebSocket upgrade is taken on: "/ws", and "/", where PlotJuggler 3.16 to
// 3.17.1 upgrade (they are given ws://ADDRESS:PORT). A GET of "/" without an upgrade is the page.
inline constexpr std::string_view kWebSocketPaths[] = {"/ws", "/"};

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
  bool loopback = false;    // 127.0.0.0/8, ::1 in any spelling, or ::ffff:127.x.y.z
  bool wildcard = false;    // 0.0.0.0 or ::, every address of the host
  bool link_local = false;  // fe80::/10, which a URL cannot name without its interface

  // Returns the address of an IPv4 or IPv6 literal (no brackets), or nothing.
  static std::optional<ListenAddress> parse(const std::string& literal);
  // Returns the address as a URL shows it: IPv6 in brackets.
  std::string shown() const;
};

// Returns the addresses of this host's interfaces that are up (getifaddrs), in its order.
std::vector<ListenAddress> interface_addresses();

// Returns the addresses, as a URL shows them, at which another machine reaches a live view
// listening on `listening`: that address, or on a wildcard address those of `interfaces` that it
// takes (IPv4 ones for 0.0.0.0; IPv6 and IPv4 ones for ::, listened on for both), without loopback
// and link-local IPv6 addresses. Empty when no such interface address is up.
std::vector<std::string> reachable_addresses(const ListenAddress& listening,
                                             const std::vector<ListenAddress>& interfaces);

// Returns the subprotocol to answer with: the first of the client's comma-separated
// Sec-WebSocket-Protocol list that is one of kSubprotocols, or nothing.
std::optional<std::string> choose_subprotocol(std::string_view offered);

// Returns the web origins listed in `setting` ("https://app.example,http://host:8080"), each
// exactly scheme://host[:port] with scheme http or https. Malformed entries are left out and
// named in `refused`.
std::vector<std::string> parse_origins(std::string_view setting, std::vector<std::string>* refused);

// Returns the host names listed in `setting` ("device.local,lab-pc"), each lower-case letters,
// digits, '-' and '.'. Malformed entries are left out and named in `refused`.
std::vector<std::string> parse_hosts(std::string_view setting, std::vector<std::string>* refused);

// The checks on a request, for one live view.
class UpgradePolicy {
 public:
  UpgradePolicy(ListenAddress address, int port, std::vector<std::string> allowed_origins,
                std::vector<std::string> allowed_hosts, std::size_t max_clients);

  // The HTTP status an upgrade is answered with, or 0 to let it go ahead. `subprotocols` is the
  // Sec-WebSocket-Protocol header, `host` and `origin` the Host and Origin headers (empty when
  // absent), `clients` the clients served now.
  unsigned int check(std::string_view path, std::string_view subprotocols, std::string_view host,
                     std::string_view origin, std::size_t clients) const;

  // Returns whether a request (for the page or the stream) naming `host` is for this live view.
  // A name that another web page controls may resolve to this machine (DNS rebinding), so only
  // names that cannot are let in, and those listed in BLOCKSUPPORT_LIVE_VIEW_HOSTS. On a loopback
  // address: "localhost", a loopback address literal or a listed name, with this port. On any
  // other address (a wildcard one included): "localhost", any address literal or a listed name,
  // with any port or none (a port forward may change it).
  bool host_allowed(std::string_view host) const;

  // Returns whether a page of `origin` may connect: no Origin (not a browser), this live view's
  // own page, or an origin listed in BLOCKSUPPORT_LIVE_VIEW_ORIGINS.
  bool origin_allowed(std::string_view origin, std::string_view host) const;

 private:
  ListenAddress address_;
  int port_;
  std::vector<std::string> allowed_origins_;
  std::vector<std::string> allowed_hosts_;
  std::size_t max_clients_;
};

// Connections that have not finished their request headers yet, oldest first, at most `bound` of
// them: a real client sends its headers at once and needs a place only for a moment, a slow one
// (or one that never finishes) would hold it for the whole header timeout. So the oldest is let go
// to make room for a new one, never the new one: a newcomer always gets its chance, and a slow
// client cannot keep its place by being there first. A connection whose whole request head has
// arrived by then (the server has not read it yet) is never let go: it only leaves the count, so
// a real client is served however many slow ones arrive before the server reads its request.
class PendingConnections {
 public:
  using Id = std::uintptr_t;
  explicit PendingConnections(std::size_t bound) : bound_(bound) {}

  // Adds `id` as the newest: accepted, or idle again after a request. Returns the one to close to
  // stay within the bound (the oldest whose head `arrived` does not report complete, never `id`
  // while the bound is at least 1), which is no longer counted, or nothing. Those older ones whose
  // head has arrived are no longer counted either.
  std::optional<Id> add(Id id, const std::function<bool(Id)>& arrived);
  // `id` has finished its headers, or has closed. Unknown ids are ignored.
  void remove(Id id);
  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t bound_;
  std::vector<Id> entries_;  // oldest first
};

// Returns whether `received`, the first bytes of a connection, holds a whole request head.
bool headers_complete(std::string_view received);

}  // namespace blocksupport::liveview

#endif  // BLOCKSUPPORT_LIVEVIEW_HTTP_POLICY_H
