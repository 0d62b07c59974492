// Starting the live view through the websocket factory. This program defines the factory
// `create_debugdata_websocket` itself, which takes the place of the library's (as a host's live
// view does), so the store's handling of what the factory yields or throws can be seen.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "blocksupport/testkit/debug_data_test.h"
#include "debug_data.h"
#include "debug_data_seam.h"

namespace {

using Factory = std::function<std::unique_ptr<DebugDataWebsocket>(std::shared_ptr<DebugDataState>)>;
Factory next_factory;  // what the next call of the factory does; tests run on one thread
int factory_calls = 0;

}  // namespace

std::unique_ptr<DebugDataWebsocket> create_debugdata_websocket(
    std::shared_ptr<DebugDataState> state) {
  ++factory_calls;
  return next_factory(std::move(state));
}

namespace {

class DebugLiveViewFactory : public blocksupport::testkit::DebugDataTest {
 protected:
  void SetUp() override { factory_calls = 0; }

  // Starts the live view with a recording websocket from the factory and returns it; it stays
  // owned by the store.
  RecordingWebsocket* start_recording(std::shared_ptr<std::atomic<bool>> destroyed) {
    RecordingWebsocket* made = nullptr;
    next_factory = [&made, destroyed](std::shared_ptr<DebugDataState> state) {
      EXPECT_NE(state, nullptr);
      auto websocket = std::make_unique<RecordingWebsocket>(destroyed);
      made = websocket.get();
      return websocket;
    };
    store.start_websocket();
    return made;
  }

  DebugDataInternal store;
};

TEST_F(DebugLiveViewFactory, StartInstallsWhatTheFactoryMakes) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  RecordingWebsocket* websocket = start_recording(destroyed);
  ASSERT_NE(websocket, nullptr);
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

TEST_F(DebugLiveViewFactory, ThrowingFactoryIsLoggedAndKeepsThePreviousLiveView) {
  struct Row {
    const char* name;
    std::function<void()> throw_it;
  };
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
    clear_captured_logs();

    next_factory = [&row](std::shared_ptr<DebugDataState>) -> std::unique_ptr<DebugDataWebsocket> {
      row.throw_it();
      return nullptr;
    };
    EXPECT_NO_THROW(store.start_websocket());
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

}  // namespace
