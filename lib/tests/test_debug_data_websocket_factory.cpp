// Starting the live view through registered websocket factories, as optional components attach:
// what the store does with what they yield or throw, several at once, and who destroys a replaced
// websocket. A program of its own, since the factories are registered process-wide.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blocksupport/testkit/debug_data_test.h"
#include "debug_data.h"
#include "debug_data_seam.h"

namespace {

using Factory = std::function<std::unique_ptr<DebugDataWebsocket>(std::shared_ptr<DebugDataState>,
                                                                  DebugDataInternal&)>;
// What the next call of each registered factory does; tests run on one thread.
Factory next_factory;
Factory next_second_factory;
int factory_calls = 0;

std::unique_ptr<DebugDataWebsocket> registered_factory(std::shared_ptr<DebugDataState> state,
                                                       DebugDataInternal& store) {
  ++factory_calls;
  return next_factory ? next_factory(std::move(state), store) : nullptr;
}

std::unique_ptr<DebugDataWebsocket> second_factory(std::shared_ptr<DebugDataState> state,
                                                   DebugDataInternal& store) {
  return next_second_factory ? next_second_factory(std::move(state), store) : nullptr;
}

class DebugLiveViewFactory : public blocksupport::testkit::DebugDataTest {
 protected:
  void SetUp() override {
    factory_calls = 0;
    next_factory = nullptr;
    next_second_factory = nullptr;
    ASSERT_TRUE(add_debugdata_websocket_factory(&registered_factory));
  }
  void TearDown() override {
    store.stop_websocket();
    remove_debugdata_websocket_factory(&registered_factory);
    remove_debugdata_websocket_factory(&second_factory);
  }

  // Makes the next start of the registered factory yield a recording websocket and returns it;
  // it stays owned by the store.
  static Factory recording(RecordingWebsocket*& made,
                           std::shared_ptr<std::atomic<bool>> destroyed) {
    return [&made, destroyed](std::shared_ptr<DebugDataState> state, DebugDataInternal&) {
      EXPECT_NE(state, nullptr);
      auto websocket = std::make_unique<RecordingWebsocket>(destroyed);
      made = websocket.get();
      return websocket;
    };
  }
  RecordingWebsocket* start_recording(std::shared_ptr<std::atomic<bool>> destroyed) {
    RecordingWebsocket* made = nullptr;
    next_factory = recording(made, std::move(destroyed));
    store.start_websocket();
    return made;
  }

  DebugDataInternal store;
};

TEST_F(DebugLiveViewFactory, StartInstallsWhatTheFactoryMakesForTheStoreThatStarts) {
  DebugDataInternal* given = nullptr;
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  RecordingWebsocket* websocket = nullptr;
  const Factory record = recording(websocket, destroyed);
  next_factory = [&](std::shared_ptr<DebugDataState> state, DebugDataInternal& starting) {
    given = &starting;
    return record(std::move(state), starting);
  };
  store.start_websocket();
  ASSERT_NE(websocket, nullptr);
  EXPECT_EQ(given, &store);
  EXPECT_EQ(factory_calls, 1);
  store.set("k", 1);
  ASSERT_EQ(websocket->publications().size(), 1u);
  EXPECT_EQ(websocket->publications()[0].key, "k");

  // A second start replaces the live view and destroys the first.
  auto second_destroyed = std::make_shared<std::atomic<bool>>(false);
  ASSERT_NE(start_recording(second_destroyed), nullptr);
  EXPECT_TRUE(*destroyed);
  EXPECT_FALSE(*second_destroyed);
  store.stop_websocket();
  EXPECT_TRUE(*second_destroyed);
  EXPECT_TRUE(captured_logs().empty());
}

TEST_F(DebugLiveViewFactory, RegistrationIsIdempotentBoundedAndUndone) {
  EXPECT_TRUE(add_debugdata_websocket_factory(&registered_factory));  // already there
  EXPECT_FALSE(add_debugdata_websocket_factory(nullptr));
  // Fill every other place with distinct factories, then one more is refused.
  static std::vector<DebugDataWebsocketFactory> fillers = {
      [](std::shared_ptr<DebugDataState>,
         DebugDataInternal&) -> std::unique_ptr<DebugDataWebsocket> { return nullptr; },
      [](std::shared_ptr<DebugDataState>,
         DebugDataInternal&) -> std::unique_ptr<DebugDataWebsocket> { return nullptr; },
      [](std::shared_ptr<DebugDataState>,
         DebugDataInternal&) -> std::unique_ptr<DebugDataWebsocket> { return nullptr; },
      [](std::shared_ptr<DebugDataState>,
         DebugDataInternal&) -> std::unique_ptr<DebugDataWebsocket> { return nullptr; },
  };
  ASSERT_EQ(fillers.size(), static_cast<std::size_t>(kMaxDebugDataWebsocketFactories));
  for (int i = 0; i + 1 < kMaxDebugDataWebsocketFactories; ++i) {
    EXPECT_TRUE(add_debugdata_websocket_factory(fillers[static_cast<std::size_t>(i)]));
  }
  EXPECT_FALSE(add_debugdata_websocket_factory(fillers.back()));
  for (const auto filler : fillers) remove_debugdata_websocket_factory(filler);
  EXPECT_TRUE(add_debugdata_websocket_factory(fillers.back()));
  remove_debugdata_websocket_factory(fillers.back());

  // An unregistered factory is no longer asked.
  remove_debugdata_websocket_factory(&registered_factory);
  store.start_websocket();
  EXPECT_EQ(factory_calls, 0);
  EXPECT_FALSE(DebugDataTestAccess::has_websocket(store));
}

TEST_F(DebugLiveViewFactory, SeveralComponentsAreEachToldEverything) {
  ASSERT_TRUE(add_debugdata_websocket_factory(&second_factory));
  RecordingWebsocket* first = nullptr;
  RecordingWebsocket* second = nullptr;
  auto first_destroyed = std::make_shared<std::atomic<bool>>(false);
  auto second_destroyed = std::make_shared<std::atomic<bool>>(false);
  next_factory = recording(first, first_destroyed);
  next_second_factory = recording(second, second_destroyed);
  store.start_websocket();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  store.set("k", 5);
  // An array reaches every member as the store's shared value.
  store.set("spectrum", std::vector<float>{1.5f});
  Quenvar::Block block("detector");
  const Quenvar::BlockConfiguration config;
  const RegisteredBlock handle = store.register_block(block, config, config);
  ASSERT_NE(handle.name(), nullptr);
  EXPECT_EQ(*handle.name(), "detector");
  store.unregister_block("detector");
  for (RecordingWebsocket* websocket : {first, second}) {
    ASSERT_EQ(websocket->publications().size(), 2u);
    EXPECT_EQ(std::get<int>(websocket->publications()[0].value), 5);
    EXPECT_EQ(websocket->publications()[1].key, "spectrum");
    EXPECT_EQ(std::get<std::vector<float>>(websocket->publications()[1].value),
              std::vector<float>{1.5f});
    EXPECT_EQ(websocket->registered(), std::vector<std::string>{"detector"});
    EXPECT_EQ(websocket->unregistered(), std::vector<std::string>{"detector"});
  }
  store.stop_websocket();
  EXPECT_TRUE(*first_destroyed);
  EXPECT_TRUE(*second_destroyed);
}

TEST_F(DebugLiveViewFactory, APullingComponentCollectsWhileTheOtherIsStillToldOfEveryPublication) {
  // The first component pulls (as the live view does), the second does not (as a recorder).
  ASSERT_TRUE(add_debugdata_websocket_factory(&second_factory));
  store.set("present", 1);
  PullingWebsocket* pulling = nullptr;
  next_factory = [&pulling](std::shared_ptr<DebugDataState>, DebugDataInternal&) {
    auto websocket = std::make_unique<PullingWebsocket>();
    pulling = websocket.get();
    return websocket;
  };
  RecordingWebsocket* pushed = nullptr;
  next_second_factory = recording(pushed, std::make_shared<std::atomic<bool>>(false));
  store.start_websocket();
  ASSERT_NE(pulling, nullptr);
  ASSERT_NE(pushed, nullptr);
  store.set("k", 5);
  store.set("k", 6);
  store.erase("present");
  ASSERT_EQ(pushed->publications().size(), 2u);
  EXPECT_EQ(std::get<int>(pushed->publications()[1].value), 6);
  EXPECT_TRUE(pulling->publications().empty());
  DebugDataChanges changes;
  ASSERT_TRUE(pulling->collect(store, 10, changes));
  ASSERT_EQ(changes.changed.size(), 1u);
  EXPECT_EQ(changes.changed[0].key, "k");
  EXPECT_EQ(std::get<int>(*changes.changed[0].value), 6);
  EXPECT_EQ(changes.erased, std::vector<std::string>{"present"});
  // Registrations still reach both.
  Quenvar::Block block("detector");
  const Quenvar::BlockConfiguration config;
  store.register_block(block, config, config);
  EXPECT_EQ(pulling->registered(), std::vector<std::string>{"detector"});
  EXPECT_EQ(pushed->registered(), std::vector<std::string>{"detector"});
}

// A websocket whose `publish` fails; the others are still told and the failure reaches `set`.
class FailingWebsocket : public RecordingWebsocket {
 public:
  void publish(const std::string&, const DebugValue&, std::uint64_t) override {
    throw std::runtime_error("full");
  }
};

TEST_F(DebugLiveViewFactory, OneFailingComponentDoesNotCutTheOthersOff) {
  ASSERT_TRUE(add_debugdata_websocket_factory(&second_factory));
  next_factory = [](std::shared_ptr<DebugDataState>, DebugDataInternal&) {
    return std::make_unique<FailingWebsocket>();
  };
  RecordingWebsocket* second = nullptr;
  next_second_factory = recording(second, std::make_shared<std::atomic<bool>>(false));
  store.start_websocket();
  ASSERT_NE(second, nullptr);
  EXPECT_THROW(store.set("k", 1), std::runtime_error);
  EXPECT_EQ(second->publications().size(), 1u);
  EXPECT_EQ(store.get<int>("k"), 1);
}

TEST_F(DebugLiveViewFactory, ThrowingFactoryIsLeftOutWithOneRecordAndTheOthersAreInstalled) {
  ASSERT_TRUE(add_debugdata_websocket_factory(&second_factory));
  struct Row {
    const char* name;
    std::function<void()> throw_it;
    const char* reason;
  };
  const Row rows[] = {
      {"runtime error", [] { throw std::runtime_error("port in use"); }, "port in use"},
      {"allocation failure", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"not a standard exception", [] { throw 42; }, "an exception of unknown type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both components run; then a restart in which the first one's factory fails.
    auto first_destroyed = std::make_shared<std::atomic<bool>>(false);
    auto second_destroyed = std::make_shared<std::atomic<bool>>(false);
    RecordingWebsocket* first = nullptr;
    RecordingWebsocket* second = nullptr;
    next_factory = recording(first, first_destroyed);
    next_second_factory = recording(second, second_destroyed);
    store.start_websocket();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    clear_captured_logs();

    next_factory = [&row](std::shared_ptr<DebugDataState>,
                          DebugDataInternal&) -> std::unique_ptr<DebugDataWebsocket> {
      row.throw_it();
      return nullptr;
    };
    RecordingWebsocket* restarted = nullptr;
    auto restarted_destroyed = std::make_shared<std::atomic<bool>>(false);
    next_second_factory = recording(restarted, restarted_destroyed);
    EXPECT_NO_THROW(store.start_websocket());
    // One record, naming the file the failing factory lives in: this program.
    EXPECT_EQ(captured_logs(),
              (std::vector<LogRecord>{{2, std::string("Failed to open websocket of "
                                                      "test_debug_data_websocket_factory: ") +
                                              row.reason}}));

    // The other component is installed and told; the previous live view is replaced.
    ASSERT_NE(restarted, nullptr);
    EXPECT_TRUE(*first_destroyed);
    EXPECT_TRUE(*second_destroyed);
    store.set("after", 2);
    ASSERT_EQ(restarted->publications().size(), 1u);
    EXPECT_EQ(restarted->publications()[0].key, "after");
    store.stop_websocket();
    EXPECT_TRUE(*restarted_destroyed);
  }
}

TEST_F(DebugLiveViewFactory, OfTwoPullersTheFirstCollectsAndTheSecondIsPushedTo) {
  ASSERT_TRUE(add_debugdata_websocket_factory(&second_factory));
  PullingWebsocket* first = nullptr;
  PullingWebsocket* second = nullptr;
  const auto pulling = [](PullingWebsocket*& made) {
    return [&made](std::shared_ptr<DebugDataState>, DebugDataInternal&) {
      auto websocket = std::make_unique<PullingWebsocket>();
      made = websocket.get();
      return websocket;
    };
  };
  next_factory = pulling(first);
  next_second_factory = pulling(second);
  store.start_websocket();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  store.set("k", 5);

  DebugDataChanges changes;
  ASSERT_TRUE(first->collect(store, 10, changes));
  ASSERT_EQ(changes.changed.size(), 1u);
  EXPECT_EQ(std::get<int>(*changes.changed[0].value), 5);
  EXPECT_TRUE(first->publications().empty());
  // The second is told through `publish` and may not collect.
  EXPECT_FALSE(second->collect(store, 10, changes));
  ASSERT_EQ(second->publications().size(), 1u);
  EXPECT_EQ(std::get<int>(second->publications()[0].value), 5);
}

// A websocket that stops the live view (or restarts it) from inside its own `publish`, once, as a
// component might on an error; it notes the thread that destroys it.
class StoppingWebsocket : public RecordingWebsocket {
 public:
  StoppingWebsocket(DebugDataInternal& store, bool restart,
                    std::shared_ptr<std::atomic<bool>> destroyed)
      : RecordingWebsocket(std::move(destroyed)), store_(store), restart_(restart) {}
  ~StoppingWebsocket() override { *destroyed_on = std::this_thread::get_id(); }
  void publish(const std::string& key, const DebugValue& value, std::uint64_t timestamp) override {
    RecordingWebsocket::publish(key, value, timestamp);
    if (restart_) {
      store_.start_websocket();
    } else {
      store_.stop_websocket();
    }
  }

  std::shared_ptr<std::thread::id> destroyed_on = std::make_shared<std::thread::id>();

 private:
  DebugDataInternal& store_;
  const bool restart_;
};

// A websocket that counts the publications it is told of, in a count that outlives it.
class CountingWebsocket : public RecordingWebsocket {
 public:
  CountingWebsocket(std::shared_ptr<std::atomic<bool>> destroyed,
                    std::shared_ptr<std::atomic<int>> told)
      : RecordingWebsocket(std::move(destroyed)), told_(std::move(told)) {}
  void publish(const std::string&, const DebugValue&, std::uint64_t) override { ++*told_; }

 private:
  std::shared_ptr<std::atomic<int>> told_;
};

TEST_F(DebugLiveViewFactory, AWebsocketMayStopTheLiveViewFromItsOwnPublish) {
  ASSERT_TRUE(add_debugdata_websocket_factory(&second_factory));
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "start_websocket" : "stop_websocket");
    // The stopping websocket is told first, then another component.
    StoppingWebsocket* stopping = nullptr;
    auto stopping_destroyed = std::make_shared<std::atomic<bool>>(false);
    next_factory = [&](std::shared_ptr<DebugDataState>, DebugDataInternal& starting) {
      auto websocket = std::make_unique<StoppingWebsocket>(starting, restart, stopping_destroyed);
      stopping = websocket.get();
      return websocket;
    };
    auto other_destroyed = std::make_shared<std::atomic<bool>>(false);
    auto other_told = std::make_shared<std::atomic<int>>(0);
    next_second_factory = [&](std::shared_ptr<DebugDataState>, DebugDataInternal&) {
      return std::make_unique<CountingWebsocket>(other_destroyed, other_told);
    };
    store.start_websocket();
    ASSERT_NE(stopping, nullptr);
    const std::shared_ptr<std::thread::id> destroyed_on = stopping->destroyed_on;
    // A restart installs what the factories make then: one recording websocket.
    next_factory = nullptr;
    RecordingWebsocket* replacement = nullptr;
    next_second_factory = recording(replacement, std::make_shared<std::atomic<bool>>(false));

    store.set("k", 1);  // returns: the stop inside it did not wait for itself
    // The stop returned inside `publish`; the websockets it replaced were told nothing more (the
    // other component not even of this publication) and were destroyed on this thread before
    // `set` returned.
    EXPECT_TRUE(*stopping_destroyed);
    EXPECT_TRUE(*other_destroyed);
    EXPECT_EQ(*other_told, 0);
    EXPECT_EQ(*destroyed_on, std::this_thread::get_id());
    EXPECT_EQ(DebugDataTestAccess::has_websocket(store), restart);
    store.set("k", 2);
    if (restart) {
      ASSERT_NE(replacement, nullptr);
      ASSERT_EQ(replacement->publications().size(), 1u);
      EXPECT_EQ(std::get<int>(replacement->publications()[0].value), 2);
    }
    store.stop_websocket();
  }
}

// A websocket whose `publish` waits until released, and which notes the thread that destroys it.
class HeldWebsocket : public RecordingWebsocket {
 public:
  void publish(const std::string& key, const DebugValue& value, std::uint64_t timestamp) override {
    std::unique_lock<std::mutex> lock(mutex_);
    publishing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    lock.unlock();
    RecordingWebsocket::publish(key, value, timestamp);
  }
  ~HeldWebsocket() override {
    std::lock_guard<std::mutex> lock(mutex_);
    *destroyed_on_ = std::this_thread::get_id();
  }
  void wait_until_publishing() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return publishing_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::shared_ptr<std::thread::id> destroyed_on_ = std::make_shared<std::thread::id>();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool publishing_ = false;
  bool released_ = false;
};

TEST_F(DebugLiveViewFactory, StopWaitsWithoutSpinningForPublishersAndDestroysOnItsOwnThread) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "start_websocket" : "stop_websocket");
    HeldWebsocket* held = nullptr;
    next_factory = [&held](std::shared_ptr<DebugDataState>, DebugDataInternal&) {
      auto websocket = std::make_unique<HeldWebsocket>();
      held = websocket.get();
      return websocket;
    };
    store.start_websocket();
    ASSERT_NE(held, nullptr);
    const std::shared_ptr<std::thread::id> destroyed_on = held->destroyed_on_;
    next_factory = nullptr;

    std::thread publisher([this] { store.set("k", 1); });
    held->wait_until_publishing();
    std::atomic<bool> stopped{false};
    std::thread::id stopper_id;
    std::thread stopper([&] {
      stopper_id = std::this_thread::get_id();
      if (restart) {
        store.start_websocket();
      } else {
        store.stop_websocket();
      }
      stopped = true;
    });
    // Once the stopping thread has taken the live view out, it waits for the publisher, which
    // still uses the websocket, so it is not destroyed yet. The wait is a sleep, not a spin: over
    // a tenth of a second of it the stopping thread uses next to no CPU time (a thread that
    // yields in a loop uses most of it on an idle machine; a busy one can only make it less).
    while (DebugDataTestAccess::has_websocket(store)) std::this_thread::yield();
    clockid_t stopper_clock{};
    ASSERT_EQ(pthread_getcpuclockid(stopper.native_handle(), &stopper_clock), 0);
    const auto cpu_now = [stopper_clock] {
      timespec now{};
      clock_gettime(stopper_clock, &now);
      return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto cpu_before = cpu_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(cpu_now() - cpu_before, std::chrono::milliseconds(10));
    EXPECT_FALSE(stopped);
    EXPECT_EQ(*destroyed_on, std::thread::id());
    // Once released, the stopping thread destroys it, not the publisher.
    held->release();
    publisher.join();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(*destroyed_on, stopper_id);
    EXPECT_FALSE(DebugDataTestAccess::has_websocket(store));
  }
}

}  // namespace

namespace {

// Counts the websockets alive, and stops the live view from inside its `publish` every so many
// publications, from whichever publisher's thread tells it.
class SometimesStoppingWebsocket : public RecordingWebsocket {
 public:
  SometimesStoppingWebsocket(DebugDataInternal& store, std::shared_ptr<std::atomic<int>> alive)
      : store_(store), alive_(std::move(alive)) {
    ++*alive_;
  }
  ~SometimesStoppingWebsocket() override { --*alive_; }
  void publish(const std::string&, const DebugValue&, std::uint64_t) override {
    if (++told_ % 100 == 0) store_.stop_websocket();
  }

 private:
  DebugDataInternal& store_;
  std::shared_ptr<std::atomic<int>> alive_;
  std::atomic<int> told_{0};
};

TEST_F(DebugLiveViewFactory, ConcurrencyStopsFromInsidePublishWhilePublishersAndRestartsRun) {
  ASSERT_TRUE(add_debugdata_websocket_factory(&second_factory));
  auto alive = std::make_shared<std::atomic<int>>(0);
  next_factory = [alive](std::shared_ptr<DebugDataState>, DebugDataInternal& starting) {
    return std::make_unique<SometimesStoppingWebsocket>(starting, alive);
  };
  next_second_factory = [](std::shared_ptr<DebugDataState>, DebugDataInternal&) {
    return std::make_unique<PullingWebsocket>();
  };
  std::atomic<bool> done{false};
  std::thread restarter([&] {
    DebugDataChanges changes;
    while (!done) {
      store.start_websocket();
      Quenvar::Block block("block");
      const Quenvar::BlockConfiguration config;
      store.register_block(block, config, config);
      store.unregister_block(block);
    }
  });
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([this, t] {
      for (int i = 0; i < 3000; ++i) {
        store.set("thread" + std::to_string(t), i);
        store.set("shared", std::vector<float>(4, static_cast<float>(i)));
      }
    });
  }
  for (std::thread& publisher : publishers) publisher.join();
  done = true;
  restarter.join();
  store.stop_websocket();
  EXPECT_GT(factory_calls, 0);
  EXPECT_EQ(*alive, 0);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(store.get<int>("thread" + std::to_string(t)), 2999);
}

}  // namespace
