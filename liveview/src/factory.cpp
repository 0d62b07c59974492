// The live view's factory, registered with the core library when this library is loaded (linked,
// preloaded or opened with dlopen) and by `blocksupport::liveview::install()`.
#include <charconv>
#include <cstdlib>

#include "blocksupport/liveview/live_view.h"
#include "http_policy.h"
#include "lws_log.h"
#include "quenvar.h"

namespace blocksupport::liveview {

std::optional<Options> options_from_environment() {
  Options options;
  if (const char* origins = std::getenv("BLOCKSUPPORT_LIVE_VIEW_ORIGINS")) {
    std::vector<std::string> refused;
    options.allowed_origins = parse_origins(origins, &refused);
    for (const std::string& entry : refused) {
      Quenvar::ilog(2) << "Live view: BLOCKSUPPORT_LIVE_VIEW_ORIGINS lists '" << entry
                       << "', not an origin (http[s]://host[:port]); it stays refused";
    }
  }
  if (const char* hosts = std::getenv("BLOCKSUPPORT_LIVE_VIEW_HOSTS")) {
    std::vector<std::string> refused;
    options.allowed_hosts = parse_hosts(hosts, &refused);
    for (const std::string& entry : refused) {
      Quenvar::ilog(2) << "Live view: BLOCKSUPPORT_LIVE_VIEW_HOSTS lists '" << entry
                       << "', not a host name (lower-case letters, digits, '-', '.'); it stays "
                          "refused";
    }
  }
  const char* setting = std::getenv("BLOCKSUPPORT_LIVE_VIEW");
  if (setting == nullptr) return options;
  const std::string text = setting;
  const auto colon = text.rfind(':');
  std::string address = colon == std::string::npos ? "" : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  } else if (address.find(':') != std::string::npos) {
    address.clear();  // an IPv6 address must be in brackets
  }
  int number = -1;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  const bool port_valid = !port.empty() && error == std::errc() &&
                          end == port.data() + port.size() && number >= 0 && number <= 65535;
  if (!ListenAddress::parse(address) || !port_valid) {
    Quenvar::ilog(2) << "Live view: BLOCKSUPPORT_LIVE_VIEW must be ADDRESS:PORT (an IPv6 address "
                        "in brackets), not '"
                     << text << "'; no live view";
    return std::nullopt;
  }
  options.address = address;
  options.port = number;
  return options;
}

namespace {

std::unique_ptr<DebugDataWebsocket> make_live_view(std::shared_ptr<DebugDataState> state,
                                                   DebugDataInternal& store) {
  if (!DebugData::enabled) {
    // A production device never opens a port.
    Quenvar::ilog(4) << "Live view: debug data is off on this device; no live view";
    return nullptr;
  }
  const std::optional<Options> options = options_from_environment();
  if (!options) return nullptr;
  // Bound to the store that starts it: its erased keys are withdrawn from the viewers.
  return Server::open(std::move(state), *options, &store);
}

// Registers the factory as soon as the library is loaded, so that linking or preloading the
// library is enough; `install()` is the same for hosts that say it (and keeps a linker that drops
// unreferenced libraries from dropping this one).
__attribute__((constructor)) void register_at_load() { install(); }

__attribute__((destructor)) void unregister_at_unload() {
  remove_debugdata_websocket_factory(&make_live_view);
  restore_lws_log();
}

}  // namespace

bool install() { return add_debugdata_websocket_factory(&make_live_view); }

}  // namespace blocksupport::liveview
