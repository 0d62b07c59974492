// The live view's HTTP and upgrade policy.
#include "http_policy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace blocksupport::liveview {

namespace {

// Decides which page file a request path gets, which addresses count as loopback or reachable, and
// whether a WebSocket upgrade may go ahead. The parsers turn comma-separated settings into origin
// and host lists, and UpgradePolicy holds such lists with the listening address and matches each
// request's headers against them exactly. Its checks are const, so one request cannot influence
// the next, whereas PendingConnections changes with each add and remove. Only interface_addresses
// asks the system for anything; the rest works on its arguments and stored values.
constexpr PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/live_view.js", "live_view.js", "text/javascript; charset=utf-8"},
    {"/live_view.css", "live_view.css", "text/css; charset=utf-8"},
    {"/cdr_reader.js", "cdr_reader.js", "text/javascript; charset=utf-8"},
    {"/cdr_reader-LICENSES.txt", "cdr_reader-LICENSES.txt", "text/plain; charset=utf-8"},
    {"/uPlot.iife.min.js", "uPlot.iife.min.js", "text/javascript; charset=utf-8"},
    {"/uPlot.min.css", "uPlot.min.css", "text/css; charset=utf-8"},
    {"/uPlot-LICENSE.txt", "uPlot-LICENSE.txt", "text/plain; charset=utf-8"},
};

std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Calls `each` with every trimmed, comma-separated item of `list`.
template <typename Each>
void for_each_item(std::string_view list, Each&& each) {
  // Empty items are passed on too: "a,,b" yields "a", "" and "b", and an empty list yields one
  // empty item, so callers must cope with an empty view.
  while (true) {
    const auto comma = list.find(',');
    each(trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// Returns the port of ":digits", or nothing.
std::optional<int> parse_port(std::string_view text) {
  if (text.size() < 2 || text[0] != ':') return std::nullopt;
  int port = -1;
  const auto [end, error] = std::from_chars(text.data() + 1, text.data() + text.size(), port);
  // The whole text must be consumed, so ":80x" is refused rather than read as 80.
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Returns an IPv4 literal, or an IPv6 one in brackets, parsed; nothing for any other name.
std::optional<ListenAddress> address_literal(std::string_view name) {
  const bool bracketed = name.size() >= 2 && name.front() == '[' && name.back() == ']';
  const std::string literal(bracketed ? name.substr(1, name.size() - 2) : name);
  // An IPv6 host is in brackets, and only an IPv6 host.
  if (bracketed != (literal.find(':') != std::string::npos)) return std::nullopt;
  return ListenAddress::parse(literal);
}

bool valid_host_name(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // The test for ']' comes first: it fails for a lone "[", so the substr below always has both
    // brackets to strip.
    return host.back() == ']' &&
           ListenAddress::parse(std::string(host.substr(1, host.size() - 2))).has_value();
  }
  // Upper case is refused because entries are later compared byte for byte, without folding case.
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

const PageFile* page_file(std::string_view path) {
  // The request path is only compared with the table and never becomes part of a file name, so a
  // path such as "/../x" simply finds nothing. The returned pointer refers to static data and
  // needs no release.
  for (const PageFile& file : kPageFiles) {
    if (path == file.path) return &file;
  }
  return nullptr;
}

std::optional<ListenAddress> ListenAddress::parse(const std::string& literal) {
  ListenAddress address;
  address.literal = literal;
  address.ipv6 = literal.find(':') != std::string::npos;
  if (address.ipv6) {
    in6_addr bytes{};
    if (inet_pton(AF_INET6, literal.c_str(), &bytes) != 1) return std::nullopt;
    address.loopback =
        IN6_IS_ADDR_LOOPBACK(&bytes) || (IN6_IS_ADDR_V4MAPPED(&bytes) && bytes.s6_addr[12] == 127);
    address.wildcard = IN6_IS_ADDR_UNSPECIFIED(&bytes);
    address.link_local = IN6_IS_ADDR_LINKLOCAL(&bytes);
  } else {
    in_addr bytes{};
    if (inet_pton(AF_INET, literal.c_str(), &bytes) != 1) return std::nullopt;
    address.loopback = (ntohl(bytes.s_addr) >> 24) == 127;
    address.wildcard = bytes.s_addr == htonl(INADDR_ANY);
  }
  return address;
}

std::string ListenAddress::shown() const { return ipv6 ? "[" + literal + "]" : literal; }

std::vector<ListenAddress> interface_addresses() {
  std::vector<ListenAddress> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is checked before its
    // family is read.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const int family = entry->ifa_addr->sa_family;
    const void* bytes = nullptr;
    if (family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(family, bytes, text, sizeof text) == nullptr) continue;
    if (auto address = ListenAddress::parse(text)) addresses.push_back(std::move(*address));
  }
  // `bytes` points into this list, so it can be freed only after the loop has turned every address
  // into text.
  freeifaddrs(list);
  return addresses;
}

std::vector<std::string> reachable_addresses(const ListenAddress& listening,
                                             const std::vector<ListenAddress>& interfaces) {
  if (!listening.wildcard) return {listening.shown()};
  std::vector<std::string> shown;
  for (const ListenAddress& address : interfaces) {
    if (address.loopback || address.link_local || (address.ipv6 && !listening.ipv6)) continue;
    if (std::find(shown.begin(), shown.end(), address.shown()) == shown.end()) {
      shown.push_back(address.shown());
    }
  }
  return shown;
}

std::optional<std::string> choose_subprotocol(std::string_view offered) {
  std::optional<std::string> chosen;
  for_each_item(offered, [&chosen](std::string_view token) {
    // for_each_item cannot stop early, so later tokens are skipped here; this makes the client's
    // order decide, not that of kSubprotocols.
    if (chosen) return;
    for (const char* name : kSubprotocols) {
      if (token == name) chosen = name;
    }
  });
  return chosen;
}

std::vector<std::string> parse_origins(std::string_view setting,
                                       std::vector<std::string>* refused) {
  std::vector<std::string> origins;
  for_each_item(setting, [&](std::string_view entry) {
    if (entry.empty()) return;
    std::string_view rest;
    if (entry.rfind("https://", 0) == 0) {
      rest = entry.substr(8);
    } else if (entry.rfind("http://", 0) == 0) {
      rest = entry.substr(7);
    }
    // The host, then an optional port; a bracketed IPv6 host holds colons of its own.
    const auto port_at = rest.find(':', rest.empty() || rest[0] != '[' ? 0 : rest.find(']'));
    const std::string_view host = rest.substr(0, port_at);
    const bool valid = valid_host_name(host) &&
                       (port_at == std::string_view::npos || parse_port(rest.substr(port_at)));
    if (valid) {
      origins.emplace_back(entry);
    } else if (refused) {
      refused->emplace_back(entry);
    }
  });
  return origins;
}

std::vector<std::string> parse_hosts(std::string_view setting, std::vector<std::string>* refused) {
  std::vector<std::string> hosts;
  for_each_item(setting, [&](std::string_view entry) {
    if (entry.empty()) return;
    // Bracketed addresses pass valid_host_name but are left out here, because host_allowed judges
    // address literals by itself.
    if (valid_host_name(entry) && entry.front() != '[') {
      hosts.emplace_back(entry);
    } else if (refused) {
      refused->emplace_back(entry);
    }
  });
  return hosts;
}

UpgradePolicy::UpgradePolicy(ListenAddress address, int port,
                             std::vector<std::string> allowed_origins,
                             std::vector<std::string> allowed_hosts, std::size_t max_clients)
    : address_(std::move(address)),
      port_(port),
      allowed_origins_(std::move(allowed_origins)),
      allowed_hosts_(std::move(allowed_hosts)),
      max_clients_(max_clients) {}

unsigned int UpgradePolicy::check(std::string_view path, std::string_view subprotocols,
                                  std::string_view host, std::string_view origin,
                                  std::size_t clients) const {
  if (std::find(std::begin(kWebSocketPaths), std::end(kWebSocketPaths), path) ==
      std::end(kWebSocketPaths)) {
    return 404;
  }
  // An upgrade must offer a known subprotocol, so a missing or empty header also ends in 400.
  if (!choose_subprotocol(subprotocols)) return 400;
  // A web page elsewhere must not read the debug data through the user's browser.
  if (!host_allowed(host) || !origin_allowed(origin, host)) return 403;
  // `clients` does not include the newcomer: with a maximum of 8, it is let in while 7 are served
  // and refused while 8 are.
  if (clients >= max_clients_) return 503;
  return 0;
}

bool UpgradePolicy::host_allowed(std::string_view host) const {
  // The name, then ":port" unless the host ends with a bracketed IPv6 address.
  const auto port_at = host.rfind(':');
  // "[::1]:8420" ends in a digit, so its last colon starts a port; "[::1]" has both brackets, so
  // its last colon belongs to the address. An empty host has no colon, and the short circuit keeps
  // back() and front() from being called on it.
  const bool has_port =
      port_at != std::string_view::npos && (host.back() != ']' || host.front() != '[');
  const std::string_view name = has_port ? host.substr(0, port_at) : host;
  if (has_port) {
    const std::optional<int> port = parse_port(host.substr(port_at));
    if (!port || (address_.loopback && *port != port_)) return false;
  } else if (address_.loopback) {
    return false;
  }
  if (name == "localhost" ||
      std::find(allowed_hosts_.begin(), allowed_hosts_.end(), name) != allowed_hosts_.end()) {
    return true;
  }
  const std::optional<ListenAddress> literal = address_literal(name);
  return literal && (literal->loopback || !address_.loopback);
}

bool UpgradePolicy::origin_allowed(std::string_view origin, std::string_view host) const {
  if (origin.empty()) return true;
  // This match means something only once host_allowed has accepted `host`: a page under a rebound
  // name sends an Origin and a Host that agree with each other. Keep that order in check().
  if (origin.rfind("http://", 0) == 0 && origin.substr(7) == host) return true;
  return std::find(allowed_origins_.begin(), allowed_origins_.end(), origin) !=
         allowed_origins_.end();
}

std::optional<PendingConnections::Id> PendingConnections::add(
    Id id, const std::function<bool(Id)>& arrived) {
  // Removing the id first keeps it from being listed twice and moves a connection that is idle
  // again to the newest place.
  remove(id);
  entries_.push_back(id);
  while (entries_.size() > bound_) {
    const Id oldest = entries_.front();
    entries_.erase(entries_.begin());
    // With a bound of 2 and 1, 2 waiting, adding 3 takes out 1. If its head has arrived, nothing
    // is returned and it stays open; otherwise 1 is returned and the caller has to close it.
    if (!arrived(oldest)) return oldest;
  }
  return std::nullopt;
}

void PendingConnections::remove(Id id) {
  entries_.erase(std::remove(entries_.begin(), entries_.end(), id), entries_.end());
}

bool headers_complete(std::string_view received) {
  // The blank line ending a request head shows up as two consecutive CRLFs; a head cut off before
  // that counts as incomplete.
  return received.find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace blocksupport::liveview
