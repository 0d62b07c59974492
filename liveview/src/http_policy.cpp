// The live view's HTTP and upgrade policy.
#include "http_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace LiveView {

namespace {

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
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

bool valid_host_name(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    return host.back() == ']' &&
           ListenAddress::parse(std::string(host.substr(1, host.size() - 2))).has_value();
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

const PageFile* page_file(std::string_view path) {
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
  } else {
    in_addr bytes{};
    if (inet_pton(AF_INET, literal.c_str(), &bytes) != 1) return std::nullopt;
    address.loopback = (ntohl(bytes.s_addr) >> 24) == 127;
  }
  return address;
}

std::string ListenAddress::shown() const { return ipv6 ? "[" + literal + "]" : literal; }

std::optional<std::string> choose_subprotocol(std::string_view offered) {
  std::optional<std::string> chosen;
  for_each_item(offered, [&chosen](std::string_view token) {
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

UpgradePolicy::UpgradePolicy(ListenAddress address, int port,
                             std::vector<std::string> allowed_origins, std::size_t max_clients)
    : address_(std::move(address)),
      port_(port),
      allowed_origins_(std::move(allowed_origins)),
      max_clients_(max_clients) {}

unsigned int UpgradePolicy::check(std::string_view path, std::string_view subprotocols,
                                  std::string_view host, std::string_view origin,
                                  std::size_t clients) const {
  if (path != kWebSocketPath) return 404;
  if (!choose_subprotocol(subprotocols)) return 400;
  // A web page elsewhere must not read the debug data through the user's browser.
  if (!host_allowed(host) || !origin_allowed(origin, host)) return 403;
  if (clients >= max_clients_) return 503;
  return 0;
}

bool UpgradePolicy::host_allowed(std::string_view host) const {
  if (!address_.loopback) return true;  // an address set explicitly: any name may reach it
  const auto port_at = host.rfind(':');
  if (port_at == std::string_view::npos) return false;
  const std::optional<int> port = parse_port(host.substr(port_at));
  if (!port || *port != port_) return false;
  const std::string_view name = host.substr(0, port_at);
  if (name == "localhost") return true;
  std::string literal(name);
  const bool bracketed = name.size() >= 2 && name.front() == '[' && name.back() == ']';
  if (bracketed) literal = std::string(name.substr(1, name.size() - 2));
  // An IPv6 host is in brackets, and only an IPv6 host.
  if (bracketed != (literal.find(':') != std::string::npos)) return false;
  const std::optional<ListenAddress> parsed = ListenAddress::parse(literal);
  return parsed && parsed->loopback;
}

bool UpgradePolicy::origin_allowed(std::string_view origin, std::string_view host) const {
  if (origin.empty()) return true;
  if (origin.rfind("http://", 0) == 0 && origin.substr(7) == host) return true;
  return std::find(allowed_origins_.begin(), allowed_origins_.end(), origin) !=
         allowed_origins_.end();
}

}  // namespace LiveView
