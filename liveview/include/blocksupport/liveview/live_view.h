// Live view: watch the debug-data store from a browser, Foxglove or PlotJuggler while blocks run.
//
// Loading this library (linking it, preloading it or opening it with dlopen) registers its factory
// with the core library, so that `start_websocket()` / `set_debug_data_ws(true)` install a real
// live view. Linking it is enough on every toolchain, --as-needed included: its CMake target and
// its pkg-config file name the library with --no-as-needed. A host may also call
// `blocksupport::liveview::install()`, which registers it the same way. The live view serves its
// page at http://127.0.0.1:8420/ and the Foxglove WebSocket protocol (subprotocol
// "foxglove.sdk.v1" or "foxglove.websocket.v1") at /ws and at /: one channel per key and type, CDR
// with a ROS 2 message definition, which PlotJuggler and Foxglove read as they are (see README.md).
//
// clang-format off
//   // BLOCKSUPPORT_LIVE_VIEW=127.0.0.1:8420 is the default; any other address must be set there.
//   set_debug_data_ws(true);                 // serves while DebugData::enabled is true
//   debug_data().set("frame", 42);           // every connected viewer sees it within 1/30 s
//   set_debug_data_ws(false);                // closes every connection and frees the port
// clang-format on
//
// The live view is read-only: nothing a client sends changes the store, a block or a
// configuration. Publishing never waits for the network, nor calls the live view: the store marks
// each changed key, and the live view's own service thread collects the changed keys from it on
// every tick and sends each client the latest value of each changed key at most `max_rate_hz`
// times a second; it drops a client that stops reading.
#ifndef BLOCKSUPPORT_LIVE_VIEW_H
#define BLOCKSUPPORT_LIVE_VIEW_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocksupport_export.h"
#include "debug_data.h"

namespace blocksupport::liveview {

struct Options {
  // IPv4 or IPv6 address literal to listen on.
  std::string address = "127.0.0.1";
  // TCP port; 0 picks a free one (see Server::port()).
  int port = 8420;
  // WebSocket clients served at once; more are refused with HTTP 503.
  int max_clients = 8;
  // Most value updates per second sent to one client.
  int max_rate_hz = 30;
  // A client that has not been able to take data for this long is dropped.
  std::chrono::milliseconds stall_timeout{10000};
  // Folder of the page files; empty: the folder installed with this library.
  std::string page_dir;
  // Web origins ("https://app.example") whose pages may connect besides this live view's own;
  // every other page is refused.
  std::vector<std::string> allowed_origins;
  // Host names ("device.local") that requests may name besides localhost and address literals;
  // every other name is refused (it could be one that another web page points here).
  std::vector<std::string> allowed_hosts;
};

// Registers the live view's factory with the core library (see add_debugdata_websocket_factory),
// as loading this library already does. Returns whether it is registered.
BLOCKSUPPORT_EXPORT bool install();

// Returns the options with the address and port of the environment variable
// BLOCKSUPPORT_LIVE_VIEW ("ADDRESS:PORT", an IPv6 address in brackets), or the defaults when it
// is unset, and the origins listed in BLOCKSUPPORT_LIVE_VIEW_ORIGINS (comma-separated
// "scheme://host[:port]", each matched exactly; a malformed entry is left out with a log line at
// level 2), and the host names listed in BLOCKSUPPORT_LIVE_VIEW_HOSTS (comma-separated, likewise).
// Returns nothing, after one log line at level 2, when BLOCKSUPPORT_LIVE_VIEW is set but
// malformed.
BLOCKSUPPORT_EXPORT std::optional<Options> options_from_environment();

// The live view. Every operation may be called from any thread, also concurrently.
class BLOCKSUPPORT_EXPORT Server : public DebugDataWebsocket {
 public:
  // Returns a live view listening as `options` says, or null after one log line at level 2 when
  // it cannot listen (the address is taken, not this host's or not valid) or `store` is null.
  // `store` is the store it shows: once installed there it pulls, collecting the changed and
  // erased keys on its own thread (every key present at the start first), and publishers never
  // call it. `state` holds the registered blocks, so they survive a restart of the live view.
  static std::unique_ptr<Server> open(std::shared_ptr<DebugDataState> state, const Options& options,
                                      DebugDataInternal* store);
  // Sends every client a close frame (1001, going away), closes every connection, stops the
  // service thread and frees the port.
  ~Server() override;

  // Returns the port listened on.
  int port() const;

  // Does nothing: the live view collects from its store (see open), which never pushes to it.
  void publish(const std::string& key, const DebugValue& value, std::uint64_t timestamp) override;
  // Shows the block with a snapshot of both configurations' settings and returns a handle naming
  // it. A block registered again under the same name replaces the earlier one.
  RegisteredBlock register_block(Quenvar::Block& block,
                                 const Quenvar::BlockConfiguration& first_config,
                                 const Quenvar::BlockConfiguration& second_config) override;
  void unregister_block(std::string name) noexcept override;
  // True: it collects from its store.
  bool pulls() const override;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace blocksupport::liveview

// LiveView, this namespace's name in the first releases, stays as an alias for block
// authors' code.
namespace LiveView = blocksupport::liveview;

#endif  // BLOCKSUPPORT_LIVE_VIEW_H
