// Starting the live view through registered websocket factories, as optional components attach:
// what the store does with what they yield or throw, several at once, and who destroys a replaced
// websocket. A program of its own, since the factories are registered process-wide.
#include <gtest/gtest.h>

#include <atomic>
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
// Read by second_factory alone, so it has no effect unless a test has registered that factory.
Factory next_second_factory;
// Counts calls of registered_factory only; second_factory leaves it alone.
int factory_calls = 0;

// Registration is by function address, which cannot carry a test's state, so this fixed function
// forwards to next_factory, which can be a capturing lambda. With next_factory empty it yields
// null, meaning no websocket.
std::unique_ptr<DebugDataWebsocket> registered_factory(std::shared_ptr<DebugDataState> state,
                                                       DebugDataInternal& store) {
  ++factory_calls;
  return next_factory ? next_factory(std::move(state), store) : nullptr;
}

std::unique_ptr<DebugDataWebsocket> second_factory(std::shared_ptr<DebugDataState> state,
                                                   DebugDataInternal& store) {
  return next_second_factory ? next_second_factory(std::move(state), store) : nullptr;
}

// Registers registered_factory for every test; second_factory is added only by the tests that want
// two components. Each test gets its own store, while the factory table and the globals above
// outlive it, so both hooks must reset them.
class DebugLiveViewFactory : public blocksupport::testkit::DebugDataTest {
 protected:
  void SetUp() override {
    factory_calls = 0;
    // Factories left by the previous test may refer to its dead locals, so they are dropped before
    // anything can start the store.
    next_factory = nullptr;
    next_second_factory = nullptr;
    ASSERT_TRUE(add_debugdata_websocket_factory(&registered_factory));
  }
  // Stops the store while the test's factories are still registered, then empties the table for
  // the next test. second_factory is removed even by tests that never added it.
  void TearDown() override {
    store.stop_websocket();
    remove_debugdata_websocket_factory(&registered_factory);
    remove_debugdata_websocket_factory(&second_factory);
  }

  // Makes the next start of the registered factory yield a recording websocket and returns it;
  // it stays owned by the store.
  static Factory recording(RecordingWebsocket*& made,
                           std::shared_ptr<std::atomic<bool>> destroyed) {
    // `made` is captured by reference and must be alive when the store starts; the flag is
    // captured by value, so it can still be read after the websocket is gone.
    return [&made, destroyed](std::shared_ptr<DebugDataState> state, DebugDataInternal&) {
      EXPECT_NE(state, nullptr);
      auto websocket = std::make_unique<RecordingWebsocket>(destroyed);
      // The raw pointer is taken before ownership leaves with the return value. It is valid only
      // until the store stops or replaces the websocket.
      made = websocket.get();
      return websocket;
    };
  }
  // Starts the store at once and returns the new websocket, or null if the factory was not called.
  // The factory left in next_factory refers to the local `made`, so next_factory needs a new value
  // before the store is started again.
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
  // Wrapped by the lambda below, which also notes which store was handed to the factory.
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
  // From here `websocket` points to a destroyed object, so only the shared flags are examined.
  ASSERT_NE(start_recording(second_destroyed), nullptr);
  EXPECT_TRUE(*destroyed);
  EXPECT_FALSE(*second_destroyed);
  store.stop_websocket();
  EXPECT_TRUE(*second_destroyed);
  // Neither replacing nor stopping a live view is a failure, so nothing may be logged.
  EXPECT_TRUE(captured_logs().empty());
}

TEST_F(DebugLiveViewFactory, RegistrationIsIdempotentBoundedAndUndone) {
  // Adding it again succeeds without taking a second place; the filler loop below relies on that,
  // as it expects room for all places but one.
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
  // The list must grow or shrink with the limit: one filler per place, although registered_factory
  // already holds one, leaves exactly one filler over to be refused.
  ASSERT_EQ(fillers.size(), static_cast<std::size_t>(kMaxDebugDataWebsocketFactories));
  // With four places this adds fillers 0, 1 and 2 beside registered_factory, which fills the
  // table; filler 3 is then the one refused.
  for (int i = 0; i + 1 < kMaxDebugDataWebsocketFactories; ++i) {
    EXPECT_TRUE(add_debugdata_websocket_factory(fillers[static_cast<std::size_t>(i)]));
  }
  EXPECT_FALSE(add_debugdata_websocket_factory(fillers.back()));
  // This includes the last filler, which was never registered, so removing an unknown factory has
  // to be harmless. The add that follows shows that the places were really given back.
  for (const auto filler : fillers) remove_debugdata_websocket_factory(filler);
  EXPECT_TRUE(add_debugdata_websocket_factory(fillers.back()));
  remove_debugdata_websocket_factory(fillers.back());

  // An unregistered factory is no longer asked.
  remove_debugdata_websocket_factory(&registered_factory);
  // With no factory registered, a start installs nothing.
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
  // Both must have seen the same two publications, in the order they were set, and one
  // registration and one unregistration each. Registering a block does not count as a publication.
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
  // Set before the start, so it is not among the publications counted below; only its erasure is
  // observed, by the pulling component.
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
  // The two writes of "k" arrive one by one; the erasure adds no publication.
  ASSERT_EQ(pushed->publications().size(), 2u);
  EXPECT_EQ(std::get<int>(pushed->publications()[1].value), 6);
  // A pulling component gets no publish calls; it has to ask for the changes through collect.
  EXPECT_TRUE(pulling->publications().empty());
  DebugDataChanges changes;
  ASSERT_TRUE(pulling->collect(store, 10, changes));
  // Writes between two collections merge into the latest value: "k" was set to 5 and then 6, and
  // appears once, as 6. The erased key is listed apart from the changed ones.
  ASSERT_EQ(changes.changed.size(), 1u);
  EXPECT_EQ(changes.changed[0].key, "k");
  EXPECT_EQ(std::get<int>(changes.changed[0].value), 6);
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
  // Throws without calling the base class, so the failed publication is not recorded here.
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
  // The exception may leave `set` only after the other component was told and the value was
  // stored, which the next two checks confirm.
  EXPECT_THROW(store.set("k", 1), std::runtime_error);
  EXPECT_EQ(second->publications().size(), 1u);
  EXPECT_EQ(store.get<int>("k"), 1);
}

TEST_F(DebugLiveViewFactory, ThrowingFactoryIsLoggedAndKeepsThePreviousLiveView) {
  struct Row {
    const char* name;
    std::function<void()> throw_it;
  };
  // The last row throws an int, so a handler for std::exception alone would let it escape from
  // start_websocket.
  const Row rows[] = {
      {"runtime error", [] { throw std::runtime_error("port in use"); }},
      {"allocation failure", [] { throw std::bad_alloc(); }},
      {"not a standard exception", [] { throw 42; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    RecordingWebsocket* previous = start_recording(destroyed);
    ASSERT_NE(previous, nullptr);
    // Leaves only the records of the failing start for the exact comparison below.
    clear_captured_logs();

    next_factory = [&row](std::shared_ptr<DebugDataState>,
                          DebugDataInternal&) -> std::unique_ptr<DebugDataWebsocket> {
      row.throw_it();
      return nullptr;
    };
    EXPECT_NO_THROW(store.start_websocket());
    // One record at level 2 for every kind of exception, with the same text: the exception's own
    // message, such as "port in use", does not appear in it.
    EXPECT_EQ(captured_logs(), (std::vector<LogRecord>{{2, "Failed to open websocket."}}));

    // The previous live view is still installed and still told.
    EXPECT_FALSE(*destroyed);
    EXPECT_TRUE(DebugDataTestAccess::has_websocket(store));
    store.set("after", 2);
    ASSERT_EQ(previous->publications().size(), 1u);
    EXPECT_EQ(previous->publications()[0].key, "after");
    store.stop_websocket();
    EXPECT_TRUE(*destroyed);
  }
}

// A websocket whose `publish` waits until released, and which notes the thread that destroys it.
class HeldWebsocket : public RecordingWebsocket {
 public:
  // Announces that a publisher is inside, then blocks it there. Waiting gives up the mutex, which
  // lets release take it, and the predicate covers a release that comes before the wait.
  void publish(const std::string& key, const DebugValue& value, std::uint64_t timestamp) override {
    std::unique_lock<std::mutex> lock(mutex_);
    publishing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    lock.unlock();
    RecordingWebsocket::publish(key, value, timestamp);
  }
  // Runs on whichever thread drops the websocket, and records that thread's id for the test.
  ~HeldWebsocket() override {
    std::lock_guard<std::mutex> lock(mutex_);
    *destroyed_on_ = std::this_thread::get_id();
  }
  // Returns at once if a publisher has already entered, since publishing_ is never reset.
  void wait_until_publishing() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return publishing_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    // Notifying under the lock keeps the publisher inside publish until this call is done with the
    // condition variable, so the websocket cannot be destroyed underneath it.
    changed_.notify_all();
  }

  // Shared so that the test can read it after the destructor ran. It starts as the default id,
  // which belongs to no thread and so means "not destroyed yet".
  std::shared_ptr<std::thread::id> destroyed_on_ = std::make_shared<std::thread::id>();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool publishing_ = false;
  bool released_ = false;
};

TEST_F(DebugLiveViewFactory, StopWaitsForPublishersAndDestroysOnItsOwnThread) {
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
    // Makes the restart yield no websocket. Unlike a factory that throws, one that returns null
    // still has the old live view removed, so both passes end with none installed.
    next_factory = nullptr;

    std::thread publisher([this] { store.set("k", 1); });
    // Without this wait the stopper could remove the websocket before the publisher reached it,
    // and nothing would be held.
    held->wait_until_publishing();
    std::atomic<bool> stopped{false};
    // Written by the stopper thread and read only after its join, so it needs no lock.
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
    // The publisher still uses the websocket, so it is not destroyed yet; once released, the
    // stopping thread destroys it, not the publisher.
    EXPECT_FALSE(stopped);
    EXPECT_EQ(*destroyed_on, std::thread::id());
    // Must come before the joins: the publisher waits for it, and the stopper waits for the
    // publisher.
    held->release();
    publisher.join();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(*destroyed_on, stopper_id);
    EXPECT_FALSE(DebugDataTestAccess::has_websocket(store));
  }
}

}  // namespace
