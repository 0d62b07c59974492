// The live view's factory. It has the name and signature of the core library's factory, which
// makes no websocket, and takes its place for the whole process when this library comes first in
// the symbol lookup order: linked ahead of libblocksupport (as BlockSupport::liveview does) or
// preloaded.
#include <arpa/inet.h>
#include <dlfcn.h>

#include <cstdlib>

#include "live_view.h"
#include "quenvar.h"

namespace LiveView {

namespace {

bool valid_address(const std::string& address) {
  unsigned char bytes[16];
  const int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
  return inet_pton(family, address.c_str(), bytes) == 1;
}

// Warns, when the library is loaded, if the core library's factory comes first in the symbol
// lookup order (libblocksupport linked ahead of libliveview, or libliveview opened with dlopen):
// then starting the live view would silently make none.
__attribute__((constructor)) void check_factory_order() {
  void* found =
      dlsym(RTLD_DEFAULT, "_Z26create_debugdata_websocketSt10shared_ptrI14DebugDataStateE");
  Dl_info found_in{}, own{};
  if (found == nullptr || dladdr(found, &found_in) == 0 ||
      dladdr(reinterpret_cast<void*>(&check_factory_order), &own) == 0) {
    return;
  }
  if (found_in.dli_fbase != own.dli_fbase) {
    Quenvar::ilog(2) << "Live view: libblocksupport comes before libliveview in the symbol lookup "
                        "order, so no live view can start; link libliveview first or preload it";
  }
}

}  // namespace

std::optional<Options> options_from_environment() {
  Options options;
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
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  const long number = digits ? std::strtol(port.c_str(), nullptr, 10) : -1;
  if (!valid_address(address) || number < 0 || number > 65535) {
    Quenvar::ilog(2) << "Live view: BLOCKSUPPORT_LIVE_VIEW must be ADDRESS:PORT (an IPv6 address "
                        "in brackets), not '"
                     << text << "'; no live view";
    return std::nullopt;
  }
  options.address = address;
  options.port = static_cast<int>(number);
  return options;
}

}  // namespace LiveView

std::unique_ptr<DebugDataWebsocket> create_debugdata_websocket(
    std::shared_ptr<DebugDataState> state) {
  if (!DebugData::enabled) {
    // A production device never opens a port.
    Quenvar::ilog(4) << "Live view: debug data is off on this device; no live view";
    return nullptr;
  }
  const std::optional<LiveView::Options> options = LiveView::options_from_environment();
  if (!options) return nullptr;
  // The store that calls the factory is the process-wide one (set_debug_data_ws): its erased keys
  // are withdrawn from the viewers.
  return LiveView::Server::open(std::move(state), *options, &debug_data());
}
