#include "feature_flag.h"

#include <cstring>
#include <utility>

#include "quenvar.h"

namespace {

// The service's well-known name is also the name of its interface.
constexpr const char* kService = "com.zelq.FeatureFlagService1";
constexpr const char* kPath = "/com/zelq/FeatureFlagService1";
constexpr const char* kInterface = "com.zelq.FeatureFlagService1";

// Logs one record: `prefix`, then `text` unless it is null (streaming a null C string is
// undefined behaviour).
void log_record(int level, const char* prefix, const char* text) {
  Quenvar::ilog record(level);
  record << prefix;
  if (text != nullptr) record << text;
}

// Logs `prefix` followed by the C library's text for the negative errno-style result `r`.
void log_errno(int level, const char* prefix, int r) {
  log_record(level, prefix, std::strerror(-r));
}

// Skips the unread elements of the array being read, which sd-bus requires before it lets the
// array be exited. Returns 0 at the end of the array or a negative errno-style number.
int skip_rest_of_array(sd_bus_message* message) {
  int r;
  do {
    r = sd_bus_message_skip(message, nullptr);
  } while (r > 0);
  return r;
}

// Returns the error carried by a handler's invocation: the `error` argument when it is set, or
// the message itself when it is a method error reply (sd-bus delivers error replies that way).
// Returns null when there is none.
const sd_bus_error* received_error(sd_bus_message* message, const sd_bus_error* error) {
  if (sd_bus_error_is_set(error)) return error;
  if (message != nullptr && sd_bus_message_is_method_error(message, nullptr) > 0) {
    return sd_bus_message_get_error(message);
  }
  return nullptr;
}

// Logs a received error and returns its negated errno.
int report_received_error(const sd_bus_error* error) {
  log_record(2, "Error while receiving DBus signal: ", error->message);
  return -sd_bus_error_get_errno(error);
}

// Releases the synchronous reply however the read that uses it ends.
struct ReplyGuard {
  sd_bus_message* reply = nullptr;
  ReplyGuard() = default;
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;
  ~ReplyGuard() {
    if (reply != nullptr) sd_bus_message_unref(reply);
  }
};

}  // namespace

FeatureFlag::FeatureFlag(std::string flag_name) : name(std::move(flag_name)) {}

FeatureFlag::~FeatureFlag() {
  sd_bus_slot_unref(call_slot);
  sd_bus_slot_unref(signal_slot);
}

void FeatureFlag::set_bus(sd_bus* new_bus) {
  bus = new_bus;
  if (bus == nullptr) {
    log_record(2, "Failed to set_bus for FeatureFlag.", nullptr);
    return;
  }

  {
    ReplyGuard guard;
    const int r = sd_bus_call_method(bus, kService, kPath, kInterface, "Get", nullptr, &guard.reply,
                                     "as", 1, name.c_str());
    // A failed call returns no reply; it is reported on its own instead of as a parse failure.
    if (r < 0) {
      log_errno(2, "Failed to call DBus method to get feature flags: ", r);
    } else {
      parse_flag_message(guard.reply);
    }
  }

  // The new match replaces the old one; the old one is released so that no match outlives the
  // object.
  signal_slot = sd_bus_slot_unref(signal_slot);
  const int r = sd_bus_match_signal(bus, &signal_slot, kService, kPath, kInterface, "FeaturesSet",
                                    signal_callback, this);
  if (r < 0) log_errno(2, "Failed to add DBus signal callback: ", r);
}

bool FeatureFlag::flag_enabled() {
  if (!refresh_pending) return enabled;
  refresh_pending = false;
  if (bus == nullptr) {
    log_record(2, "Failed to get bus for FeatureFlag.", nullptr);
    return false;
  }
  // A newer call supersedes the pending one, whose slot would otherwise leak with the object's
  // address in it.
  call_slot = sd_bus_slot_unref(call_slot);
  const int r = sd_bus_call_method_async(bus, &call_slot, kService, kPath, kInterface, "Get",
                                         reply_callback, this, "as", 1, name.c_str());
  if (r < 0) log_errno(2, "Failed to call DBus method to get feature flags: ", r);
  return enabled;
}

int FeatureFlag::signal_callback(sd_bus_message* message, void* userdata, sd_bus_error* error) {
  if (sd_bus_error_is_set(error)) return report_received_error(error);
  auto* self = static_cast<FeatureFlag*>(userdata);

  int r = sd_bus_message_enter_container(message, 'a', "s");
  if (r < 0) {
    log_errno(2, "Failed to enter flags container: ", r);
    return r;
  }
  const char* flag = nullptr;
  r = sd_bus_message_read(message, "s", &flag);
  if (r < 0) {
    log_errno(2, "Failed to read message: ", r);
    return r;
  }
  while (r > 0 && flag != nullptr) {
    if (self->name == flag) {
      self->refresh_pending = true;
      // The remaining names are not needed, but must be skipped before the array can be left.
      r = skip_rest_of_array(message);
      if (r < 0) {
        log_errno(2, "Failed to exit flags container: ", r);
        return r;
      }
      break;
    }
    flag = nullptr;
    r = sd_bus_message_read(message, "s", &flag);
    if (r < 0) {
      log_errno(2, "Failed to read message: ", r);
      return r;
    }
  }
  r = sd_bus_message_exit_container(message);
  if (r < 0) {
    log_errno(2, "Failed to exit flags container: ", r);
    return r;
  }
  return 0;
}

int FeatureFlag::reply_callback(sd_bus_message* message, void* userdata, sd_bus_error* error) {
  if (const sd_bus_error* received = received_error(message, error)) {
    return report_received_error(received);
  }
  const int r = static_cast<FeatureFlag*>(userdata)->parse_flag_message(message);
  return r < 0 ? r : 0;
}

int FeatureFlag::parse_flag_message(sd_bus_message* message) {
  int r = sd_bus_message_enter_container(message, 'a', "{sb}");
  if (r < 0) {
    log_errno(1, "Failed to enter feature flag array: ", r);
    return r;
  }
  r = sd_bus_message_enter_container(message, 'e', "sb");
  if (r < 0) {
    log_errno(1, "Failed to enter feature flag dict: ", r);
    return r;
  }
  // An empty array has no entry to enter (result 0): there is no name to compare.
  const bool has_entry = r > 0;
  const char* flag = nullptr;
  int value = 0;
  if (has_entry) {
    r = sd_bus_message_read(message, "sb", &flag, &value);
    if (r < 0) {
      log_errno(2, "Failed to parse feature flag read: ", r);
      return r;
    }
    r = sd_bus_message_exit_container(message);
    if (r < 0) {
      log_errno(1, "Failed to exit feature flag dict: ", r);
      return r;
    }
    // Only the first entry is looked at; the others are skipped so that the array can be left.
    r = skip_rest_of_array(message);
    if (r < 0) {
      log_errno(1, "Failed to exit feature flag array: ", r);
      return r;
    }
  }
  r = sd_bus_message_exit_container(message);
  if (r < 0) {
    log_errno(1, "Failed to exit feature flag array: ", r);
    return r;
  }
  if (!has_entry) return r;

  if (flag != nullptr && name == flag) {
    enabled = value != 0;
    return 0;
  }
  log_record(1, "Received wrong flag in response: ", flag);
  return r;
}
