// Feature flags: whether one named feature of the device is switched on, as the device's
// feature-flag service ("com.zelq.FeatureFlagService1" on D-Bus) reports it.
//
// The object never opens or runs a bus connection itself. The caller hands it a connection with
// `set_bus`, which reads the flag once, synchronously, and subscribes to the service's
// "FeaturesSet" signal. From then on `flag_enabled` answers from a cached value without blocking.
// When a "FeaturesSet" signal names the flag, the next `flag_enabled` starts an asynchronous read
// whose reply updates the cached value later, while the caller processes the connection:
//
// clang-format off
//   sd_bus* bus = nullptr;
//   sd_bus_open_system(&bus);             // opened, processed and closed by the caller
//   FeatureFlag night_mode("night_mode");
//   night_mode.set_bus(bus);              // blocks until the service answers
//   if (night_mode.flag_enabled()) { /* night mode */ }
//   sd_bus_process(bus, nullptr);         // in the caller's loop: dispatches signals and replies
// clang-format on
//
// Failures are never thrown: they are logged through the host framework's log (`Quenvar::ilog`,
// levels 1 and 2) and the cached value stays as it was.
//
// Thread-safety: none. The object, including the processing of its connection, must be used from
// one thread at a time. Lifetime: the connection keeps the object's address for its signal match
// and its pending call, so the object is neither copyable nor movable; its destructor releases
// both, after which nothing the connection dispatches reaches it. The connection itself is not
// owned.
#ifndef BLOCKSUPPORT_FEATURE_FLAG_H
#define BLOCKSUPPORT_FEATURE_FLAG_H

// sd_bus_error is a typedef of an unnamed struct, so sd-bus cannot be forward-declared.
#include <systemd/sd-bus.h>

#include <string>

#include "blocksupport_export.h"

class BLOCKSUPPORT_EXPORT FeatureFlag {
 public:
  // Creates a client for the flag `flag_name`, compared byte for byte with the service's names.
  // The cached value starts as false and a refresh is due. Makes no bus call and logs nothing.
  explicit FeatureFlag(std::string flag_name);
  // Releases the signal match and any pending call, so that neither can reach the object after
  // it is gone. The connection is left open.
  ~FeatureFlag();

  FeatureFlag(const FeatureFlag&) = delete;
  FeatureFlag& operator=(const FeatureFlag&) = delete;
  FeatureFlag(FeatureFlag&&) = delete;
  FeatureFlag& operator=(FeatureFlag&&) = delete;

  // Stores `bus` (not owned; may be null), reads the flag from the service with one blocking
  // "Get" call and subscribes to "FeaturesSet", replacing (and releasing) the match of an earlier
  // call. A null `bus` is logged and nothing else happens; earlier matches stay. A failed call or
  // subscription is logged; the subscription is attempted even when the read failed. Whether a
  // refresh is due is left as it was, so the first `flag_enabled` afterwards reads again.
  void set_bus(sd_bus* bus);

  // Returns the cached value; never blocks. When a refresh is due, first clears the mark and
  // starts one asynchronous "Get" whose reply updates the value during the caller's processing of
  // the connection; the value returned is still the one from before. Without a connection, a due
  // refresh is logged and false is returned. A failed attempt is not repeated until the next
  // "FeaturesSet" signal names the flag.
  bool flag_enabled();

  // Handles a "FeaturesSet" signal for the `FeatureFlag` given as `userdata`: marks a refresh as
  // due when the signal's list of names contains the flag's name exactly. Returns 0, or a
  // negative errno-style number (logged) when the signal cannot be read.
  static int signal_callback(sd_bus_message* message, void* userdata, sd_bus_error* error);

  // Handles the reply to the asynchronous "Get" of the `FeatureFlag` given as `userdata`, which
  // `parse_flag_message` reads into the cached value. Returns 0, or a negative errno-style number
  // (logged) for an error reply or a reply that cannot be read.
  static int reply_callback(sd_bus_message* message, void* userdata, sd_bus_error* error);

  // Reads the first entry of a "Get" reply (signature a{sb}) into the cached value when it names
  // this flag. Returns 0 when the value was taken, a negative errno-style number (logged) when a
  // reading step failed, and a positive number when the reply named another flag (logged) or
  // held no entry; in those cases the value is unchanged.
  int parse_flag_message(sd_bus_message* message);

 private:
  sd_bus* bus = nullptr;
  std::string name;
  bool enabled = false;
  bool refresh_pending = true;
  sd_bus_slot* signal_slot = nullptr;
  sd_bus_slot* call_slot = nullptr;
};

#endif  // BLOCKSUPPORT_FEATURE_FLAG_H
