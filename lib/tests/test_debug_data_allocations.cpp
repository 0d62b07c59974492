// The debug-data store's publish path without the allocator: a `set` of a key already present
// whose value has the stored value's shape allocates nothing, with no live view and with a pushed
// websocket that shares the stored value. Counted by replacing the program's operator new, so it
// is a program of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "blocksupport/testkit/debug_data_test.h"
#include "debug_data.h"
#include "debug_data_seam.h"

namespace {

// Allocations made on this thread while `counting` is set.
thread_local bool counting = false;
thread_local long allocations = 0;

void* allocate(std::size_t size) {
  if (counting) ++allocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

// Returns how many allocations `store.set(key, value)` made, `key` and `value` moved into the call
// (so that its parameters are not copies made by the caller).
long allocations_of_set(DebugDataInternal& store, std::string key, DebugValue value) {
  allocations = 0;
  counting = true;
  store.set(std::move(key), std::move(value));
  counting = false;
  return allocations;
}

std::string text_of(const DebugValue& value) {
  std::ostringstream text;
  text << value;
  return std::to_string(value.index()) + ":" + text.str();
}

using DebugDataAllocations = blocksupport::testkit::DebugDataTest;

TEST_F(DebugDataAllocations, SameShapeSetOfAPresentKeyAllocatesNothing) {
  struct Row {
    const char* name;
    DebugValue first;
    DebugValue next;
  };
  const Row rows[] = {
      {"int", 1, 2},
      {"float", 1.5f, 2.5f},
      {"bool", false, true},
      {"floats of one length", std::vector<float>(16, 1.0f), std::vector<float>(16, 2.0f)},
      {"ints of one length", std::vector<int>(64, 1), std::vector<int>(64, 2)},
      {"a string that fits", std::string(40, 'a'), std::string(30, 'b')},
  };
  for (const bool pushed : {false, true}) {
    DebugDataInternal store;
    if (pushed) DebugDataTestAccess::install_websocket(store, std::make_shared<NoOpWebsocket>());
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (pushed ? ", pushed to a websocket" : ""));
      const std::string key = std::string("block.") + row.name;  // beyond the short-string room
      store.set(key, row.first);
      store.set(key, row.first);  // the second makes the share a pushed websocket reuses
      DebugValue next = row.next;
      EXPECT_EQ(allocations_of_set(store, key, std::move(next)), 0);
      EXPECT_EQ(text_of(DebugDataTestAccess::value_of(store, key)), text_of(row.next));
    }
  }
}

// The counter sees the allocations that a set of another shape must make, so the zero above is
// the path's own.
TEST_F(DebugDataAllocations, ANewShapeOrKeyIsCounted) {
  DebugDataInternal store;
  store.set("block.floats", std::vector<float>(16, 1.0f));
  EXPECT_GT(allocations_of_set(store, "block.a.key.of.its.own", 1), 0);
  DebugDataTestAccess::install_websocket(store, std::make_shared<NoOpWebsocket>());
  EXPECT_GT(allocations_of_set(store, "block.floats", std::vector<float>(17, 1.0f)), 0);
  EXPECT_EQ(store.get<std::vector<float>>("block.floats"), std::vector<float>(17, 1.0f));
}

}  // namespace
