// A fake feature-flag service for tests: it owns "com.zelq.FeatureFlagService1" on a bus, answers
// "Get" at "/com/zelq/FeatureFlagService1" and emits "FeaturesSet", on its own connection and its
// own thread (a synchronous call and the service that answers it cannot share a thread).
//
// clang-format off
//   PrivateBus bus;
//   FakeFlagService service(bus.address());
//   service.set_flag("foo", true);              // "Get" of foo now answers {"foo": true}
//   service.queue_answer(FakeFlagService::Answer::error(SD_BUS_ERROR_ACCESS_DENIED, "locked"));
//   service.emit_features_set({"foo"});
// clang-format on
//
// By default a "Get" is answered from the table: one entry for each requested name the table
// holds, in request order. Answers queued with `queue_answer` take precedence, one per "Get".
// While calls are held, a "Get" is recorded but not answered until `release_held_calls`.
//
// Every member may be called from any thread; the bus itself is only used on the service's thread.
#ifndef BLOCKSUPPORT_TESTKIT_DBUS_FAKE_FLAG_SERVICE_H
#define BLOCKSUPPORT_TESTKIT_DBUS_FAKE_FLAG_SERVICE_H

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace blocksupport::testkit {

class FakeFlagService {
 public:
  static constexpr const char* kName = "com.zelq.FeatureFlagService1";
  static constexpr const char* kPath = "/com/zelq/FeatureFlagService1";
  static constexpr const char* kInterface = "com.zelq.FeatureFlagService1";

  using Entries = std::vector<std::pair<std::string, bool>>;

  // One scripted answer to a "Get".
  struct Answer {
    enum class Kind { entries, error, wrong_signature };
    Kind kind = Kind::entries;
    Entries entries;            // the a{sb} reply, for Kind::entries
    std::string error_name;     // for Kind::error
    std::string error_message;  // for Kind::error

    // Returns an answer with exactly these entries, whatever was asked.
    static Answer with(Entries entries);
    // Returns a method error reply with this D-Bus error name and message.
    static Answer error(std::string name, std::string message);
    // Returns a reply of signature a{ss} instead of a{sb}.
    static Answer wrong_signature();
  };

  // Connects to the bus at `address`, takes the service name and starts the service's thread.
  // Throws std::runtime_error when it cannot.
  explicit FakeFlagService(const std::string& address);
  // Stops the thread, gives the name up (the bus has released it when this returns) and closes
  // the connection.
  ~FakeFlagService();

  FakeFlagService(const FakeFlagService&) = delete;
  FakeFlagService& operator=(const FakeFlagService&) = delete;

  // Sets a flag of the table.
  void set_flag(const std::string& name, bool value);
  // Queues an answer for a later "Get"; queued answers are used in order, one per answered call.
  void queue_answer(Answer answer);
  // Starts keeping "Get" calls unanswered.
  void hold_calls();
  // Answers the kept calls in arrival order and stops keeping calls.
  void release_held_calls();

  // Returns the names requested by each "Get" received so far, in arrival order.
  std::vector<std::vector<std::string>> requests() const;
  // Returns the number of "Get" calls received so far.
  std::size_t get_calls() const;

  // Emits "FeaturesSet" with these names. Returns once the signal is queued on the connection,
  // ahead of anything the service sends later.
  void emit_features_set(const std::vector<std::string>& names);
  // Emits "FeaturesSet" with the single string argument `name` (signature "s" instead of "as").
  void emit_features_set_wrong_signature(const std::string& name);

 private:
  static int on_message(sd_bus_message* message, void* userdata, sd_bus_error* error);
  int handle_get(sd_bus_message* call);
  void answer(sd_bus_message* call);
  // Runs `work` on the service's thread and returns its result once it has run.
  int run_on_service_thread(std::function<int()> work);
  void loop();

  sd_bus* bus_ = nullptr;
  sd_bus_slot* object_slot_ = nullptr;
  int wake_fd_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::map<std::string, bool> table_;
  std::deque<Answer> answers_;
  bool holding_ = false;
  std::vector<sd_bus_message*> held_;  // used on the service's thread only
  std::vector<std::vector<std::string>> requests_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
};

}  // namespace blocksupport::testkit

using blocksupport::testkit::FakeFlagService;

#endif  // BLOCKSUPPORT_TESTKIT_DBUS_FAKE_FLAG_SERVICE_H
