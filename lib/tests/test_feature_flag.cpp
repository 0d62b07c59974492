// Tests of FeatureFlag against a real bus: a private dbus-daemon per suite, a fake feature-flag
// service on its own connection and thread per test, and a client connection that the test
// thread processes itself, as a block's host would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "blocksupport/testkit/dbus_fake_flag_service.h"
#include "blocksupport/testkit/dbus_private_bus.h"
#include "blocksupport/testkit/log_capture.h"
#include "blocksupport/testkit/private_bus_test.h"
#include "feature_flag.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Answer = FakeFlagService::Answer;
using Requests = std::vector<std::vector<std::string>>;

// Generous, for emulated runs: a passing wait ends within milliseconds.
constexpr std::chrono::seconds kPumpTimeout{20};

std::string with_errno(const char* prefix, int error) {
  return std::string(prefix) + std::strerror(error);
}

// Returns the errno that sd-bus maps the D-Bus error `name` to.
int errno_of(const char* name) {
  const sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(name, "");
  return sd_bus_error_get_errno(&error);
}

// ---------------------------------------------------------------------------------------------
// Without a connection.

using FeatureFlagUnbound = LogCaptureTest;

TEST_F(FeatureFlagUnbound, FirstQueryWithoutBusLogsOnceAndReturnsFalse) {
  FeatureFlag flag("foo");
  EXPECT_FALSE(flag.flag_enabled());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(flag.flag_enabled());
  EXPECT_THAT(captured_logs(), ElementsAre(LogRecord{2, "Failed to get bus for FeatureFlag."}));
}

TEST_F(FeatureFlagUnbound, NullBusIsLoggedAndLeavesTheRefreshDue) {
  FeatureFlag flag("foo");
  flag.set_bus(nullptr);
  EXPECT_FALSE(flag.flag_enabled());
  EXPECT_THAT(captured_logs(), ElementsAre(LogRecord{2, "Failed to set_bus for FeatureFlag."},
                                           LogRecord{2, "Failed to get bus for FeatureFlag."}));
}

// The handlers' first step: an error handed in with the invocation is logged with its message
// (or the prefix alone when it has none) and returned as a negative errno. The message is not
// read, so none is given.
TEST_F(FeatureFlagUnbound, HandlersReportAGivenError) {
  using Handler = int (*)(sd_bus_message*, void*, sd_bus_error*);
  struct Case {
    const char* label;
    Handler handler;
    const char* message;
    const char* expected_text;
  };
  const Case cases[] = {
      {"signal, with message", &FeatureFlag::signal_callback, "access refused",
       "Error while receiving DBus signal: access refused"},
      {"signal, without message", &FeatureFlag::signal_callback, nullptr,
       "Error while receiving DBus signal: "},
      {"reply, with message", &FeatureFlag::reply_callback, "access refused",
       "Error while receiving DBus signal: access refused"},
      {"reply, without message", &FeatureFlag::reply_callback, nullptr,
       "Error while receiving DBus signal: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clear_captured_logs();
    FeatureFlag flag("foo");
    sd_bus_error error = {SD_BUS_ERROR_ACCESS_DENIED, c.message, 0};
    EXPECT_EQ(c.handler(nullptr, &flag, &error), -EACCES);
    EXPECT_THAT(captured_logs(), ElementsAre(LogRecord{2, c.expected_text}));
  }
}

TEST_F(FeatureFlagUnbound, ParseWithoutMessageFailsAtTheArray) {
  FeatureFlag flag("foo");
  EXPECT_EQ(flag.parse_flag_message(nullptr), -EINVAL);
  EXPECT_THAT(captured_logs(), ElementsAre(LogRecord{
                                   1, with_errno("Failed to enter feature flag array: ", EINVAL)}));
}

// ---------------------------------------------------------------------------------------------
// On a private bus with the fake service.

// One private bus for the suite, a service and a client connection per test.
class FeatureFlagOnBus : public PrivateBusTest<> {
 protected:
  void SetUp() override {
    service_ = std::make_unique<FakeFlagService>(bus().address());
    client_ = bus().connect();
  }
  void TearDown() override {
    client_.reset();
    service_.reset();
  }

  sd_bus* client() const { return client_.get(); }

  // Makes one synchronous call to the service on `bus` and dispatches nothing. When it returns,
  // the service has handled every call sent on `bus` before, and everything the service sent to
  // `bus` before answering has been read into `bus`'s queue.
  static void round_trip(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus, FakeFlagService::kName, "/", "org.freedesktop.DBus.Peer",
                                     "Ping", &error, nullptr, "");
    EXPECT_GE(r, 0) << "Ping: " << (error.message != nullptr ? error.message : std::strerror(-r));
    sd_bus_error_free(&error);
  }
  void round_trip() const { round_trip(client()); }

  // Dispatches everything queued or readable on `bus` now.
  static void drain(sd_bus* bus) {
    int r;
    do {
      r = sd_bus_process(bus, nullptr);
    } while (r > 0);
    EXPECT_GE(r, 0) << std::strerror(-r);
  }
  void drain() const { drain(client()); }

  // Lets every exchange started so far with the service end: its calls answered, its signals and
  // replies dispatched.
  static void settle(sd_bus* bus) {
    round_trip(bus);
    drain(bus);
  }
  void settle() const { settle(client()); }

  // Processes the client connection until `done` holds; returns false when the deadline passes
  // first.
  bool pump_until(const std::function<bool()>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + kPumpTimeout;
    while (!done()) {
      const int r = sd_bus_process(client(), nullptr);
      if (r < 0) return false;
      if (r > 0) continue;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (sd_bus_wait(client(), static_cast<uint64_t>(left.count())) < 0) return false;
    }
    return true;
  }

  std::unique_ptr<FakeFlagService> service_;
  BusConnection client_;
};

TEST_F(FeatureFlagOnBus, SetBusReadsOnceThenFirstQueryStartsOneAsyncGet) {
  service_->set_flag("foo", true);
  FeatureFlag flag("foo");
  flag.set_bus(client());
  EXPECT_EQ(service_->requests(), (Requests{{"foo"}}));

  EXPECT_TRUE(flag.flag_enabled());
  settle();
  EXPECT_EQ(service_->requests(), (Requests{{"foo"}, {"foo"}}));

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(flag.flag_enabled());
  settle();
  EXPECT_EQ(service_->get_calls(), 2u);
  EXPECT_THAT(captured_logs(), IsEmpty());
}

TEST_F(FeatureFlagOnBus, ValueChangesOnlyWhenTheReplyIsDispatched) {
  service_->set_flag("foo", true);
  FeatureFlag flag("foo");
  flag.set_bus(client());

  service_->set_flag("foo", false);
  EXPECT_TRUE(flag.flag_enabled());
  round_trip();  // the reply is now queued on the client, not yet dispatched
  EXPECT_TRUE(flag.flag_enabled());
  drain();
  EXPECT_FALSE(flag.flag_enabled());

  service_->set_flag("foo", true);
  service_->emit_features_set({"foo"});
  settle();
  EXPECT_FALSE(flag.flag_enabled());
  EXPECT_TRUE(pump_until([&] { return flag.flag_enabled(); }));
  EXPECT_EQ(service_->get_calls(), 3u);
  EXPECT_THAT(captured_logs(), IsEmpty());
}

TEST_F(FeatureFlagOnBus, SignalMarksARefreshOnlyWhenItListsTheExactName) {
  struct Case {
    std::vector<std::string> names;
    bool refresh;
  };
  const Case cases[] = {
      {{"foo"}, true},        {{"bar", "foo", "baz"}, true},
      {{"foo", "foo"}, true}, {{"FOO"}, false},
      {{"foobar"}, false},    {{"fo"}, false},
      {{"bar"}, false},       {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    clear_captured_logs();
    FeatureFlag flag("foo");
    flag.set_bus(client());
    flag.flag_enabled();
    settle();
    const std::size_t calls = service_->get_calls();

    service_->emit_features_set(c.names);
    settle();
    flag.flag_enabled();
    flag.flag_enabled();
    round_trip();
    EXPECT_EQ(service_->get_calls() - calls, c.refresh ? 1u : 0u);
    drain();
    EXPECT_THAT(captured_logs(), IsEmpty());
  }
}

TEST_F(FeatureFlagOnBus, RefreshTakesTheFirstReplyEntryOnlyWhenItNamesTheFlag) {
  struct Case {
    const char* label;
    bool before;
    FakeFlagService::Entries reply;
    bool after;
    std::vector<LogRecord> logs;
  };
  const Case cases[] = {
      {"true", false, {{"foo", true}}, true, {}},
      {"false clears", true, {{"foo", false}}, false, {}},
      {"later entries ignored", false, {{"foo", true}, {"bar", false}}, true, {}},
      {"upper case", true, {{"FOO", false}}, true, {{1, "Received wrong flag in response: FOO"}}},
      {"longer name",
       false,
       {{"foobar", true}},
       false,
       {{1, "Received wrong flag in response: foobar"}}},
      {"other flag first",
       false,
       {{"bar", true}, {"foo", true}},
       false,
       {{1, "Received wrong flag in response: bar"}}},
      {"empty", true, {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clear_captured_logs();
    service_->set_flag("foo", c.before);
    FeatureFlag flag("foo");
    flag.set_bus(client());
    service_->queue_answer(Answer::with(c.reply));
    EXPECT_EQ(flag.flag_enabled(), c.before);
    settle();
    EXPECT_EQ(flag.flag_enabled(), c.after);
    EXPECT_EQ(captured_logs(), c.logs);
  }
}

// The result tells a taken value (0) from a reply that named another flag or none (positive)
// and from a reply that could not be read (negative).
TEST_F(FeatureFlagOnBus, ParseResultTellsWhetherTheValueWasTaken) {
  struct Case {
    const char* label;
    Answer answer;
    int sign;
    std::vector<LogRecord> logs;
  };
  const Case cases[] = {
      {"this flag", Answer::with({{"foo", false}}), 0, {}},
      {"another flag",
       Answer::with({{"bar", true}}),
       1,
       {{1, "Received wrong flag in response: bar"}}},
      {"no entry", Answer::with({}), 1, {}},
      {"wrong signature",
       Answer::wrong_signature(),
       -1,
       {{1, with_errno("Failed to enter feature flag array: ", ENXIO)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clear_captured_logs();
    service_->queue_answer(c.answer);
    sd_bus_message* reply = nullptr;
    ASSERT_GE(
        sd_bus_call_method(client(), FakeFlagService::kName, FakeFlagService::kPath,
                           FakeFlagService::kInterface, "Get", nullptr, &reply, "as", 1, "foo"),
        0);
    FeatureFlag flag("foo");
    const int result = flag.parse_flag_message(reply);
    sd_bus_message_unref(reply);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << result;
    EXPECT_EQ(captured_logs(), c.logs);
  }
}

// A failed read is logged, keeps the value, and leaves the class working: after a failure in
// set_bus, the match is installed and the first query reads again.
TEST_F(FeatureFlagOnBus, FailedGetIsLoggedAndKeepsTheValue) {
  struct Case {
    const char* label;
    bool in_set_bus;
    Answer answer;
    LogRecord log;
  };
  const Case cases[] = {
      {"set_bus, error reply",
       true,
       Answer::error(SD_BUS_ERROR_ACCESS_DENIED, "flags locked"),
       {2, with_errno("Failed to call DBus method to get feature flags: ", EACCES)}},
      {"set_bus, wrong signature",
       true,
       Answer::wrong_signature(),
       {1, with_errno("Failed to enter feature flag array: ", ENXIO)}},
      {"refresh, error reply",
       false,
       Answer::error(SD_BUS_ERROR_ACCESS_DENIED, "flags locked"),
       {2, "Error while receiving DBus signal: flags locked"}},
      {"refresh, wrong signature",
       false,
       Answer::wrong_signature(),
       {1, with_errno("Failed to enter feature flag array: ", ENXIO)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clear_captured_logs();
    service_->set_flag("foo", true);
    const std::size_t calls = service_->get_calls();
    FeatureFlag flag("foo");
    if (c.in_set_bus) {
      service_->queue_answer(c.answer);
      flag.set_bus(client());
      EXPECT_THAT(captured_logs(), ElementsAre(c.log));
      EXPECT_FALSE(flag.flag_enabled());
      settle();
      EXPECT_TRUE(flag.flag_enabled());
      service_->set_flag("foo", false);
      service_->emit_features_set({"foo"});
      settle();
      flag.flag_enabled();
      settle();
      EXPECT_FALSE(flag.flag_enabled());
      EXPECT_EQ(service_->get_calls() - calls, 3u);
    } else {
      flag.set_bus(client());
      service_->queue_answer(c.answer);
      EXPECT_TRUE(flag.flag_enabled());
      settle();
      EXPECT_THAT(captured_logs(), ElementsAre(c.log));
      EXPECT_TRUE(flag.flag_enabled());
    }
  }
}

TEST_F(FeatureFlagOnBus, SignalWithWrongSignatureIsLoggedAndIgnored) {
  FeatureFlag flag("foo");
  flag.set_bus(client());
  flag.flag_enabled();
  settle();
  service_->emit_features_set_wrong_signature("foo");
  settle();
  flag.flag_enabled();
  round_trip();
  EXPECT_EQ(service_->get_calls(), 2u);
  EXPECT_THAT(captured_logs(),
              ElementsAre(LogRecord{2, with_errno("Failed to enter flags container: ", ENXIO)}));
}

// Without the service, both reads fail and are logged; once it appears and announces the flag,
// the match installed by set_bus brings the value in.
TEST_F(FeatureFlagOnBus, MissingServiceIsLoggedAndALaterAnnouncementRefreshes) {
  service_.reset();
  FeatureFlag flag("foo");
  flag.set_bus(client());
  EXPECT_THAT(
      captured_logs(),
      ElementsAre(LogRecord{2, with_errno("Failed to call DBus method to get feature flags: ",
                                          errno_of(SD_BUS_ERROR_SERVICE_UNKNOWN))}));
  EXPECT_FALSE(flag.flag_enabled());
  ASSERT_TRUE(pump_until([] { return captured_logs().size() == 2; }));
  const LogRecord failure = captured_logs()[1];
  const std::string prefix = "Error while receiving DBus signal: ";
  EXPECT_EQ(failure.level, 2);
  EXPECT_EQ(failure.text.compare(0, prefix.size(), prefix), 0) << failure.text;
  EXPECT_GT(failure.text.size(), prefix.size()) << "the bus's error message is appended";

  service_ = std::make_unique<FakeFlagService>(bus().address());
  service_->set_flag("foo", true);
  service_->emit_features_set({"foo"});
  settle();
  EXPECT_FALSE(flag.flag_enabled());
  EXPECT_TRUE(pump_until([&] { return flag.flag_enabled(); }));
  EXPECT_EQ(captured_logs().size(), 2u);
}

// The object's memory is overwritten after destruction: a late reply or signal that still reached
// it would change those bytes, log, or crash.
TEST_F(FeatureFlagOnBus, DestroyedWhileACallIsPendingIgnoresTheLateReplyAndSignals) {
  alignas(FeatureFlag) unsigned char storage[sizeof(FeatureFlag)];
  auto* flag = new (storage) FeatureFlag("foo");
  flag->set_bus(client());
  service_->hold_calls();
  flag->flag_enabled();
  round_trip();
  ASSERT_EQ(service_->get_calls(), 2u);

  flag->~FeatureFlag();
  std::memset(storage, 0x5a, sizeof storage);
  service_->set_flag("foo", true);
  service_->release_held_calls();
  service_->emit_features_set({"foo"});
  settle();

  for (unsigned char byte : storage) ASSERT_EQ(byte, 0x5a);
  EXPECT_THAT(captured_logs(), IsEmpty());
}

// A service that never answers: the synchronous read in set_bus gives up after the connection's
// method-call timeout, and so does the asynchronous refresh while the connection is processed.
// Both are logged, the value stays, and the class works again once the service answers.
TEST_F(FeatureFlagOnBus, UnansweredCallsTimeOutAndKeepTheValue) {
  constexpr std::chrono::milliseconds kCallTimeout{300};
  ASSERT_GE(sd_bus_set_method_call_timeout(
                client(),
                static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count())),
            0);
  service_->set_flag("foo", true);
  service_->hold_calls();
  FeatureFlag flag("foo");

  const auto start = std::chrono::steady_clock::now();
  flag.set_bus(client());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kCallTimeout);
  EXPECT_THAT(captured_logs(),
              ElementsAre(LogRecord{
                  2, with_errno("Failed to call DBus method to get feature flags: ", ETIMEDOUT)}));
  clear_captured_logs();

  const auto refresh_start = std::chrono::steady_clock::now();
  EXPECT_FALSE(flag.flag_enabled());  // starts the asynchronous read, held as well
  ASSERT_TRUE(pump_until([] { return !captured_logs().empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - refresh_start, kCallTimeout);
  EXPECT_THAT(captured_logs(), ElementsAre(LogRecord{
                                   2, "Error while receiving DBus signal: Method call timed out"}));
  EXPECT_FALSE(flag.flag_enabled());
  EXPECT_EQ(service_->get_calls(), 2u);

  // The late answers to both calls find no handler; the next announcement refreshes.
  clear_captured_logs();
  service_->release_held_calls();
  service_->emit_features_set({"foo"});
  settle();
  EXPECT_FALSE(flag.flag_enabled());
  EXPECT_TRUE(pump_until([&] { return flag.flag_enabled(); }));
  EXPECT_THAT(captured_logs(), IsEmpty());
}

// A refresh started while another is pending releases the older call: only the newer reply is
// taken, and the older one, here an error, finds no handler.
TEST_F(FeatureFlagOnBus, NewRefreshReleasesThePendingCall) {
  FeatureFlag flag("foo");
  flag.set_bus(client());
  service_->hold_calls();
  EXPECT_FALSE(flag.flag_enabled());
  service_->emit_features_set({"foo"});
  settle();
  EXPECT_FALSE(flag.flag_enabled());
  round_trip();
  ASSERT_EQ(service_->get_calls(), 3u);

  service_->set_flag("foo", true);
  service_->queue_answer(Answer::error(SD_BUS_ERROR_ACCESS_DENIED, "stale call"));
  service_->release_held_calls();
  settle();
  EXPECT_TRUE(flag.flag_enabled());
  EXPECT_THAT(captured_logs(), IsEmpty());
}

TEST_F(FeatureFlagOnBus, ClosedConnectionFailuresAreLoggedAndNotRetried) {
  BusConnection closed = bus().connect();
  sd_bus_close(closed.get());
  FeatureFlag flag("foo");
  flag.set_bus(closed.get());
  EXPECT_FALSE(flag.flag_enabled());
  EXPECT_FALSE(flag.flag_enabled());
  EXPECT_THAT(
      captured_logs(),
      ElementsAre(
          LogRecord{2, with_errno("Failed to call DBus method to get feature flags: ", ENOTCONN)},
          LogRecord{2, with_errno("Failed to add DBus signal callback: ", ENOTCONN)},
          LogRecord{2, with_errno("Failed to call DBus method to get feature flags: ", ENOTCONN)}));
}

// A null connection after a working one keeps the earlier match, but a due refresh then ends in
// the literal false, after which the cached value is answered again.
TEST_F(FeatureFlagOnBus, NullBusAfterAConnectionKeepsTheMatchButCannotRefresh) {
  service_->set_flag("foo", true);
  FeatureFlag flag("foo");
  flag.set_bus(client());
  flag.set_bus(nullptr);
  EXPECT_FALSE(flag.flag_enabled());
  EXPECT_TRUE(flag.flag_enabled());

  service_->emit_features_set({"foo"});
  settle();
  EXPECT_FALSE(flag.flag_enabled());
  EXPECT_TRUE(flag.flag_enabled());
  EXPECT_EQ(service_->get_calls(), 1u);
  EXPECT_THAT(captured_logs(), ElementsAre(LogRecord{2, "Failed to set_bus for FeatureFlag."},
                                           LogRecord{2, "Failed to get bus for FeatureFlag."},
                                           LogRecord{2, "Failed to get bus for FeatureFlag."}));
}

// set_bus with another connection reads again there and moves the match: the old connection's
// copy of a signal no longer reaches the object.
TEST_F(FeatureFlagOnBus, SetBusAgainReadsAgainAndReplacesTheMatch) {
  BusConnection second = bus().connect();
  service_->set_flag("foo", false);
  FeatureFlag flag("foo");
  flag.set_bus(client());
  service_->set_flag("foo", true);
  flag.set_bus(second.get());
  EXPECT_TRUE(flag.flag_enabled());
  settle(second.get());
  EXPECT_EQ(service_->get_calls(), 3u);

  service_->emit_features_set({"foo"});
  settle(client());
  flag.flag_enabled();
  round_trip(second.get());
  EXPECT_EQ(service_->get_calls(), 3u) << "the first connection's match is gone";

  drain(second.get());
  flag.flag_enabled();
  settle(second.get());
  EXPECT_EQ(service_->get_calls(), 4u);
  EXPECT_THAT(captured_logs(), IsEmpty());
}

}  // namespace
