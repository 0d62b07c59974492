// A private D-Bus message bus for tests: a real dbus-daemon with its own minimal configuration,
// listening on a unix socket in a fresh temporary directory.
//
// clang-format off
//   PrivateBus bus;                       // starts the daemon; throws when it cannot
//   BusConnection client = bus.connect(); // one client connection, closed when it goes
//   FeatureFlag flag("night_mode");
//   flag.set_bus(client.get());           // the code under test uses the private bus
//   // ~PrivateBus stops the daemon by its pid and removes the directory
// clang-format on
//
// One daemon for a whole suite: private_bus_test.h.
//
// The daemon is found on PATH, else at /usr/bin/dbus-daemon. It is a host program, so it also
// starts when the test itself runs under a user-mode emulator. It gets SIGTERM when the thread
// that started it ends, so a crashed test leaves no daemon behind. Its standard error goes to a
// file next to its socket: a daemon started as root without the right to raise its file limit
// (a container) warns "Failed to set fd limit to 65536: Operation not permitted" every time, which
// is harmless and dropped; anything else it said is copied to standard error when it stops, and
// into the exception when it does not start.
#ifndef BLOCKSUPPORT_TESTKIT_DBUS_PRIVATE_BUS_H
#define BLOCKSUPPORT_TESTKIT_DBUS_PRIVATE_BUS_H

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <memory>
#include <string>

#include "blocksupport/testkit/temp_dir.h"

namespace blocksupport::testkit {

// Flushes, closes and releases a connection.
struct BusConnectionCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusConnection = std::unique_ptr<sd_bus, BusConnectionCloser>;

class PrivateBus {
 public:
  // Starts the daemon and waits until it listens. Throws std::runtime_error with the reason when
  // it cannot be started.
  PrivateBus();
  // Stops the daemon (SIGTERM, then waits for it), then removes the temporary directory.
  ~PrivateBus();

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Returns the address the daemon printed, for sd_bus_set_address.
  const std::string& address() const { return address_; }

  // Returns a new started client connection to the bus, whose method calls time out after
  // `call_timeout_usec`. Throws std::runtime_error when it cannot connect.
  BusConnection connect(uint64_t call_timeout_usec = 10'000'000) const;

 private:
  // Stops the daemon; the directory goes after it, with the object.
  void stop();

  TempDir directory_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace blocksupport::testkit

using blocksupport::testkit::BusConnection;
using blocksupport::testkit::BusConnectionCloser;
using blocksupport::testkit::PrivateBus;

#endif  // BLOCKSUPPORT_TESTKIT_DBUS_PRIVATE_BUS_H
