// Loading JSON values into a block configuration, observed through the host-framework stand-in's
// record of every `set` call: its key and the overload's value type (the variant's alternative).
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "block_config_utils.h"
#include "quenvar.h"

// ---------------------------------------------------------------------------------------------
// Allocation failure injection
//
// This program replaces the global allocation functions, as the language allows, so that a test
// can make one allocation throw while the function under test runs. That is the one exception the
// stand-in's `set` overloads really throw: each copies its key and value into the configuration.
// Disarmed, the functions only forward to malloc and free.

namespace {

// Thrown in place of an allocation; a distinct type shows that the very object arrives.
struct InjectedBadAlloc : std::bad_alloc {
  const char* what() const noexcept override { return "injected allocation failure"; }
};

// One-shot triggers: the first allocation that meets either fails, and both are then disarmed.
// Tests run on one thread.
struct AllocationFault {
  std::size_t min_size = 0;  // when non-zero, an allocation of at least this many bytes fails
  long countdown = -1;       // when non-negative, the allocation after this many more fails
};
AllocationFault armed_fault;

void* allocate(std::size_t size) {
  const bool fail = (armed_fault.min_size != 0 && size >= armed_fault.min_size) ||
                    (armed_fault.countdown >= 0 && armed_fault.countdown-- == 0);
  if (fail) {
    armed_fault = AllocationFault{};
    throw InjectedBadAlloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

using Json = nlohmann::json;
using Quenvar::BlockConfiguration;
using Setting = BlockConfiguration::Setting;
using Strings = std::vector<std::string>;
using Ints = std::vector<int>;
using Doubles = std::vector<double>;
using Bools = std::vector<bool>;
using namespace std::string_literals;

constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int kIntMax = std::numeric_limits<int>::max();

// Runs `set` with `fault` armed and returns what it threw, or null when it returned.
std::exception_ptr set_with_fault(BlockConfiguration& config, const Json& data,
                                  const std::string& prefix, AllocationFault fault) {
  armed_fault = fault;
  std::exception_ptr thrown;
  try {
    BlockConfigUtils::set(config, data, prefix);
  } catch (...) {
    thrown = std::current_exception();
  }
  armed_fault = AllocationFault{};
  return thrown;
}

// Returns whether `thrown` holds the injected allocation failure itself.
bool is_injected(const std::exception_ptr& thrown) {
  if (!thrown) return false;
  try {
    std::rethrow_exception(thrown);
  } catch (const InjectedBadAlloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Tables of loads

struct LoadCase {
  const char* name;
  Json data;
  std::string prefix;
  std::vector<Setting> calls;        // every call expected on the configuration, in order
  std::optional<std::string> error;  // message of the std::runtime_error expected after them
};

// Loads each case into a fresh configuration and checks the calls and the error, if any.
void expect_loads(const std::vector<LoadCase>& cases) {
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    BlockConfiguration config;
    std::optional<std::string> error;
    try {
      BlockConfigUtils::set(config, c.data, c.prefix);
    } catch (const std::runtime_error& thrown) {
      EXPECT_EQ(typeid(thrown), typeid(std::runtime_error));
      error = thrown.what();
    }
    EXPECT_EQ(config.history(), c.calls);
    EXPECT_EQ(error, c.error);
  }
}

TEST(BlockConfigUtils, WorkedExamplesMakeExactlyTheseCalls) {
  expect_loads({
      {"nested object",
       Json::parse(R"({"b": {"c": true}, "a": 3})"),
       "",
       {{"a", 3}, {"b.c", true}},
       std::nullopt},
      {"array of objects under a prefix",
       Json::parse(R"({"zones": [{"x": 1.5}, {"x": 2.5}]})"),
       "cfg.",
       {{"cfg.zones.0.x", 1.5}, {"cfg.zones.1.x", 2.5}},
       std::nullopt},
      {"empty and integer lists",
       Json::parse(R"({"names": [], "ids": [4, 5]})"),
       "",
       {{"ids", Ints{4, 5}}, {"names", Strings{}}},
       std::nullopt},
      {"top-level array", Json::parse("[7, 8]"), "p", {{"p0", 7}, {"p1", 8}}, std::nullopt},
      {"top-level float", Json(3.5), "gain", {{"gain", 3.5}}, std::nullopt},
      {"top-level null", Json(nullptr), "gain", {}, std::nullopt},
      {"header example",
       Json{{"gain", 2.5}, {"zones", {{{"x", 1}}, {{"x", 2}}}}},
       "cfg.",
       {{"cfg.gain", 2.5}, {"cfg.zones.0.x", 1}, {"cfg.zones.1.x", 2}},
       std::nullopt},
  });
}

TEST(BlockConfigUtils, EachLeafKindUsesItsOverload) {
  expect_loads({
      {"scalars",
       Json::parse(R"({"b": false, "d": -0.25, "i": -5, "s": "text", "e": ""})"),
       "",
       {{"b", false}, {"d", -0.25}, {"e", ""s}, {"i", -5}, {"s", "text"s}},
       std::nullopt},
      {"lists",
       Json::parse(R"({"vb": [true, false], "vd": [1.0, 2.5], "vi": [1, 2], "vs": ["x", ""]})"),
       "",
       {{"vb", Bools{true, false}},
        {"vd", Doubles{1.0, 2.5}},
        {"vi", Ints{1, 2}},
        {"vs", Strings{"x", ""}}},
       std::nullopt},
      {"integral float stays a float",
       Json::parse(R"({"d": 2.0, "vd": [3.0]})"),
       "",
       {{"d", 2.0}, {"vd", Doubles{3.0}}},
       std::nullopt},
  });
}

TEST(BlockConfigUtils, MembersInByteOrderDepthFirstAndElementsInIndexOrder) {
  Json eleven_zones = Json::array();
  for (int i = 0; i <= 10; ++i) eleven_zones.push_back({{"x", i}});
  expect_loads({
      {"upper case before lower case",
       Json::parse(R"({"a": 1, "B": 2})"),
       "",
       {{"B", 2}, {"a", 1}},
       std::nullopt},
      {"bytes compare unsigned",
       Json::parse(R"({"\u00e9": 1, "z": 2})"),
       "",
       {{"z", 2}, {"\xc3\xa9", 1}},
       std::nullopt},
      {"nested object loaded before its next sibling",
       Json::parse(R"({"aa": 1, "a": {"c": 3, "b": {"z": 2}}})"),
       "",
       {{"a.b.z", 2}, {"a.c", 3}, {"aa", 1}},
       std::nullopt},
      {"indices in numeric order",
       Json{{"z", eleven_zones}},
       "",
       {{"z.0.x", 0},
        {"z.1.x", 1},
        {"z.2.x", 2},
        {"z.3.x", 3},
        {"z.4.x", 4},
        {"z.5.x", 5},
        {"z.6.x", 6},
        {"z.7.x", 7},
        {"z.8.x", 8},
        {"z.9.x", 9},
        {"z.10.x", 10}},
       std::nullopt},
      {"arrays of objects nest",
       Json::parse(R"({"a": [{"b": [{"c": 1}, {}]}, {}]})"),
       "q.",
       {{"q.a.0.b.0.c", 1}},
       std::nullopt},
  });
}

TEST(BlockConfigUtils, TopLevelFormsUsePrefixWithoutSeparator) {
  expect_loads({
      {"null with empty prefix", Json(nullptr), "", {}, std::nullopt},
      {"scalar with empty prefix sets the empty key", Json(true), "", {{"", true}}, std::nullopt},
      {"string under prefix", Json("text"), "name", {{"name", "text"s}}, std::nullopt},
      {"object under prefix without dot",
       Json::parse(R"({"a": 1})"),
       "cfg",
       {{"cfga", 1}},
       std::nullopt},
      {"empty object", Json::object(), "p", {}, std::nullopt},
      {"empty array is walked, not listed", Json::array(), "p", {}, std::nullopt},
      {"mixed array is walked",
       Json::parse(R"([1, "a", true, 0.5])"),
       "p",
       {{"p0", 1}, {"p1", "a"s}, {"p2", true}, {"p3", 0.5}},
       std::nullopt},
      {"nested array becomes a list",
       Json::parse("[[1, 2]]"),
       "p",
       {{"p0", Ints{1, 2}}},
       std::nullopt},
      {"objects in a top-level array get a dot after the index",
       Json::parse(R"([{"x": 1}])"),
       "p",
       {{"p0.x", 1}},
       std::nullopt},
      {"indices past nine",
       Json::parse("[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]"),
       "",
       {{"0", 0},
        {"1", 1},
        {"2", 2},
        {"3", 3},
        {"4", 4},
        {"5", 5},
        {"6", 6},
        {"7", 7},
        {"8", 8},
        {"9", 9},
        {"10", 10}},
       std::nullopt},
  });
}

TEST(BlockConfigUtils, ArraysThatFitNoListKindAreRefused) {
  const std::string refused = "The parameter 'v' has an unknown vector type";
  Json binary_element = Json::array({Json::binary({1, 2})});
  expect_loads({
      {"boolean mixed with integer", Json::parse(R"({"v": [true, 1]})"), "", {}, refused},
      {"string mixed with boolean", Json::parse(R"({"v": ["a", true]})"), "", {}, refused},
      {"object mixed with integer", Json::parse(R"({"v": [{"x": 1}, 2]})"), "", {}, refused},
      {"array of arrays", Json::parse(R"({"v": [[1, 2]]})"), "", {}, refused},
      {"array holding a null", Json::parse(R"({"v": [null]})"), "", {}, refused},
      {"array holding binary", Json{{"v", binary_element}}, "", {}, refused},
  });
}

TEST(BlockConfigUtils, ErrorNamesFullKeyAndKeepsEarlierSettings) {
  Json with_binary = Json::parse(R"({"a": 1, "c": 3})");
  with_binary["b"] = Json::binary({1, 2, 3});
  Json with_discarded = Json::parse(R"({"a": 1, "c": 3})");
  with_discarded["b"] = Json(Json::value_t::discarded);
  expect_loads({
      {"null member",
       Json::parse(R"({"a": null})"),
       "",
       {},
       "The parameter 'a' has an unknown type"},
      {"third member of three",
       Json::parse(R"({"a": 1, "b": "x", "c": null, "d": 4})"),
       "cfg.",
       {{"cfg.a", 1}, {"cfg.b", "x"s}},
       "The parameter 'cfg.c' has an unknown type"},
      {"binary member", with_binary, "", {{"a", 1}}, "The parameter 'b' has an unknown type"},
      {"discarded member", with_discarded, "", {{"a", 1}}, "The parameter 'b' has an unknown type"},
      {"null in a walked array of objects",
       Json::parse(R"({"a": [{"x": 1}, {"x": null, "w": true}], "b": 2})"),
       "",
       {{"a.0.x", 1}, {"a.1.w", true}},
       "The parameter 'a.1.x' has an unknown type"},
      {"deep list refusal",
       Json::parse(R"({"a": {"b": 1, "c": {"d": [1, "x"]}}, "z": 1})"),
       "p.",
       {{"p.a.b", 1}},
       "The parameter 'p.a.c.d' has an unknown vector type"},
      {"null in a top-level array",
       Json::parse("[5, null, 6]"),
       "p",
       {{"p0", 5}},
       "The parameter 'p1' has an unknown type"},
      {"top-level binary", Json::binary({1}), "", {}, "The parameter '' has an unknown type"},
      {"top-level discarded",
       Json(Json::value_t::discarded),
       "p",
       {},
       "The parameter 'p' has an unknown type"},
  });
}

// A key in a message is escaped, so that `what()` returns the whole message (a NUL would end it)
// on one line; the settings themselves keep the raw key.
TEST(BlockConfigUtils, ErrorMessageEscapesControlCharactersBackslashAndQuoteOfTheKey) {
  const std::string nul_key("k\0z", 3);
  expect_loads({
      {"NUL in a member name, the fuzzer's input",
       Json::parse(R"({"a": {"": [{"c": {"d": [{"e": 1}]}}]}, "\u0000u9": null})"),
       "cfg.",
       {},
       "The parameter 'cfg.\\u0000u9' has an unknown type"},
      {"NUL in the prefix, and the setting before it keeps the raw key",
       Json::parse(R"({"a": 1, "b": [1, "x"]})"),
       nul_key,
       {{nul_key + "a", 1}},
       "The parameter 'k\\u0000zb' has an unknown vector type"},
      {"named escapes",
       Json::parse(R"({"\b\f\n\r\t": 4294967296})"),
       "",
       {},
       "The parameter '\\b\\f\\n\\r\\t' does not fit in 32 bits"},
      {"other control characters and DEL in lower-case hex",
       Json::parse(R"({"\u0001\u001f\u007f": null})"),
       "",
       {},
       "The parameter '\\u0001\\u001f\\u007f' has an unknown type"},
      {"a backslash is doubled, so it cannot pass for an escape",
       Json::parse(R"({"a\\u0000": null})"),
       "",
       {},
       "The parameter 'a\\\\u0000' has an unknown type"},
      {"a single quote, the name's delimiter, is escaped, so a key cannot forge a second message",
       Json::parse(R"({"x' has an unknown type; The parameter 'y": null})"),
       "",
       {},
       "The parameter 'x\\' has an unknown type; The parameter \\'y' has an unknown type"},
      {"a quote in the prefix too",
       Json::parse(R"({"a": [1, "x"]})"),
       "it's.",
       {},
       "The parameter 'it\\'s.a' has an unknown vector type"},
      {"double quotes, spaces and UTF-8 stay as they are",
       Json::parse(R"({"say \"\u00e9\u20ac\"": null})"),
       "",
       {},
       "The parameter 'say \"\u00e9\u20ac\"' has an unknown type"},
  });
}

// Integer leaves that fit in 32 bits, signed or unsigned, keep their low 32 bits, whether the JSON
// value stores them as signed or as unsigned, as scalars and as list elements alike. Any other
// integer is refused under its key, and nothing of its item is set: a list is refused whole.
TEST(BlockConfigUtils, IntegersFitIn32BitsSignedOrUnsignedOrAreRefused) {
  struct Row {
    Json number;
    bool is_unsigned;             // the kind the row means to exercise
    std::optional<int> expected;  // none: refused
  };
  constexpr std::int64_t two_31 = std::int64_t{1} << 31;
  constexpr std::int64_t two_32 = std::int64_t{1} << 32;
  const std::vector<Row> rows{
      {Json(two_31 - 1), false, kIntMax},
      {Json(two_31), false, kIntMin},
      {Json(two_32 - 1), false, -1},
      {Json(two_32), false, std::nullopt},
      {Json(two_32 + 1), false, std::nullopt},
      {Json(-two_31), false, kIntMin},
      {Json(-two_31 - 1), false, std::nullopt},
      {Json(-two_32 - 1), false, std::nullopt},
      {Json(std::numeric_limits<std::int64_t>::min()), false, std::nullopt},
      {Json(std::numeric_limits<std::int64_t>::max()), false, std::nullopt},
      {Json::parse("0"), true, 0},
      {Json::parse("2147483647"), true, kIntMax},
      {Json::parse("2147483648"), true, kIntMin},
      {Json::parse("4294967295"), true, -1},
      {Json::parse("4294967296"), true, std::nullopt},
      {Json::parse("5000000000"), true, std::nullopt},
      {Json::parse("18446744073709551615"), true, std::nullopt},
      {Json(std::uint64_t{0x8000000000000005}), true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number.dump());
    ASSERT_EQ(row.number.is_number_unsigned(), row.is_unsigned);
    if (row.expected) {
      expect_loads({{"list and scalar",
                     Json{{"list", Json::array({row.number, -7})}, {"scalar", row.number}},
                     "",
                     {{"list", Ints{*row.expected, -7}}, {"scalar", *row.expected}},
                     std::nullopt}});
    } else {
      expect_loads({
          {"scalar after a setting",
           Json{{"a", 1}, {"scalar", row.number}, {"z", 2}},
           "p.",
           {{"p.a", 1}},
           "The parameter 'p.scalar' does not fit in 32 bits"},
          {"list element",
           Json{{"list", Json::array({-7, row.number})}, {"z", 2}},
           "",
           {},
           "The parameter 'list' does not fit in 32 bits"},
      });
    }
  }
}

// Many JSON writers print 1.0 as 1, so integers mixed with floats are a list of doubles, exactly
// converted; only integers stay a list of integers.
TEST(BlockConfigUtils, IntegersMixedWithFloatsAreAListOfDoubles) {
  expect_loads({
      {"integer first",
       Json::parse(R"({"v": [1, 0.5]})"),
       "",
       {{"v", Doubles{1.0, 0.5}}},
       std::nullopt},
      {"float first",
       Json::parse(R"({"v": [2.5, -1, 3]})"),
       "",
       {{"v", Doubles{2.5, -1.0, 3.0}}},
       std::nullopt},
      {"unsigned beyond 32 bits is no int here",
       Json::parse(R"({"v": [0.5, 5000000000]})"),
       "",
       {{"v", Doubles{0.5, 5e9}}},
       std::nullopt},
      {"all integers", Json::parse(R"({"v": [1, 2]})"), "", {{"v", Ints{1, 2}}}, std::nullopt},
      {"numbers with a boolean",
       Json::parse(R"({"v": [1, 0.5, true]})"),
       "",
       {},
       "The parameter 'v' has an unknown vector type"},
  });
}

// Runs `body` on a thread with a 256 KiB stack, as block threads on the device may have.
void run_on_small_stack(void (*body)(void*), void* argument) {
  struct Call {
    void (*body)(void*);
    void* argument;
  } call{body, argument};
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  const auto start = [](void* raw) -> void* {
    auto* c = static_cast<Call*>(raw);
    c->body(c->argument);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, start, &call), 0);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// The JSON parser accepts any depth, so a document nested far deeper than any configuration must
// still load (or be refused) without overflowing a small thread stack, with the full dotted key.
TEST(BlockConfigUtils, DeepNestingLoadsWithoutRecursionOnASmallStack) {
  constexpr int depth = 200001;  // odd, so the innermost level is an object
  struct Load {
    Json data;
    std::vector<Setting> history;
    std::string error;
  };
  std::string expected_key;
  std::string text;
  for (int i = 0; i < depth; ++i) {
    // Objects and arrays of objects alternate, so both kinds of level are walked.
    text += i % 2 == 0 ? R"({"a":)" : "[";
    expected_key += i % 2 == 0 ? "a." : "0.";
  }
  expected_key.pop_back();
  for (const char* leaf : {"1", "null"}) {
    SCOPED_TRACE(leaf);
    std::string document = text + leaf;
    for (int i = depth - 1; i >= 0; --i) document += i % 2 == 0 ? "}" : "]";
    Load load{Json::parse(document), {}, {}};
    run_on_small_stack(
        [](void* raw) {
          auto& l = *static_cast<Load*>(raw);
          BlockConfiguration config;
          try {
            BlockConfigUtils::set(config, l.data, "p.");
          } catch (const std::runtime_error& error) {
            l.error = error.what();
          }
          l.history = config.history();
        },
        &load);
    if (std::string(leaf) == "1") {
      EXPECT_EQ(load.history, (std::vector<Setting>{{"p." + expected_key, 1}}));
      EXPECT_EQ(load.error, "");
    } else {
      EXPECT_EQ(load.history, std::vector<Setting>{});
      EXPECT_EQ(load.error, "The parameter 'p." + expected_key + "' has an unknown type");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Exceptions from the configuration

TEST(BlockConfigUtilsFailure, ExceptionFromSetOverloadPassesThroughUnchanged) {
  // The text is far larger than anything else allocated here, so the allocation that fails is
  // the configuration's copy of it inside set(key, const std::string&).
  const std::string text(1 << 16, 't');
  const Json data{{"a", 1}, {"b", text}, {"c", 2}};
  BlockConfiguration config;
  const std::exception_ptr thrown = set_with_fault(config, data, "", {text.size(), -1});
  EXPECT_TRUE(is_injected(thrown));
  EXPECT_EQ(config.history(), (std::vector<Setting>{{"a", 1}}));
}

TEST(BlockConfigUtilsFailure, AllocationFailureAnywhereStopsTheLoadAfterAPrefix) {
  // Keys and texts longer than a short string's inline storage, so that building and storing
  // each setting allocates.
  const Json data = Json::parse(R"({
      "first_integer_setting": 1,
      "nested_settings_object": {"list_of_long_texts": ["text long enough to allocate", "b"],
                                 "zones_with_gains": [{"gain": 0.5}, {"gain": 1.5}],
                                 "integer_list_setting": [1, 2, 3]},
      "text_setting_value": "another text long enough to allocate"})");
  BlockConfiguration reference;
  BlockConfigUtils::set(reference, data, "prefix_of_the_block.");
  const std::vector<Setting>& all = reference.history();
  ASSERT_EQ(all.size(), 6u);

  std::set<std::size_t> stopped_after;
  for (long countdown = 0;; ++countdown) {
    SCOPED_TRACE(countdown);
    BlockConfiguration config;
    const std::exception_ptr thrown =
        set_with_fault(config, data, "prefix_of_the_block.", {0, countdown});
    const std::vector<Setting>& made = config.history();
    if (!thrown) {
      EXPECT_EQ(made, all);
      break;
    }
    ASSERT_TRUE(is_injected(thrown));
    ASSERT_LT(made.size(), all.size());
    EXPECT_EQ(made,
              std::vector<Setting>(all.begin(), all.begin() + static_cast<long>(made.size())));
    stopped_after.insert(made.size());
  }
  // A failure was injected while each of the settings was being made.
  EXPECT_EQ(stopped_after, (std::set<std::size_t>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
