// Algorithm helpers: vector helpers, fe_guard, AlgoTimer and TimestampTimer with their filters.
//
// Results that are fixed bit for bit are compared exactly: against worked examples where those are
// exact, and otherwise against the same steps computed here, with std::fma where one fused
// multiply-add is meant. Where a test says the inputs tell fused from unfused arithmetic, it also
// computes the unfused variant and asserts that the two differ, so the test fails if the library
// rounds the product on its own. This target is built with -ffp-contract=off, so `unfused` below
// really rounds its product, also on ARM64.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "algo_helpers.h"
#include "algo_timer_tick.h"
#include "blocksupport/testkit/log_capture.h"

namespace {

using AlgoHelpers::AlgoTimer;
using AlgoHelpers::TimestampTimer;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using ::testing::Pointwise;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The two ends of the 64-bit microsecond range. The TimestampTimer tables expect results beyond
// that range to come out as one of these instead of wrapping to the opposite sign.
constexpr std::int64_t kLargestCount = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kSmallestCount = std::numeric_limits<std::int64_t>::min();

// Copies the bytes with memcpy, since reading a float through an integer pointer would be
// undefined. The pattern tells values apart that compare equal: 0.0f and -0.0f give different
// results here.
std::uint32_t bits(float value) {
  std::uint32_t pattern = 0;
  std::memcpy(&pattern, &value, sizeof pattern);
  return pattern;
}

// Returns whether two floats are bit-identical, or both NaN (whose payloads may differ).
bool same_float(float actual, float expected) {
  // Plain == would not do: it takes 0.0f and -0.0f as equal, and a NaN as unequal to itself. The
  // NaN test must come first because two NaNs may carry different bits and still count as the same
  // result.
  return (std::isnan(actual) && std::isnan(expected)) || bits(actual) == bits(expected);
}

// Wraps same_float for a single value. The text after the parameter is what a failing EXPECT_THAT
// prints as the expectation, so it includes the expected value.
MATCHER_P(IsSameFloat, expected, "is bit-identical to " + ::testing::PrintToString(expected)) {
  return same_float(arg, expected);
}

// For Pointwise over two float vectors.
MATCHER(SameFloat, "are bit-identical") { return same_float(std::get<0>(arg), std::get<1>(arg)); }

// Returns a * b + c with the product rounded to float before the addition.
float unfused(float a, float b, float c) {
  // Storing the product in a float variable rounds it to single precision, and the addition then
  // rounds a second time. A fused multiply-add rounds once, after the sum, which is where the two
  // can part in the last bit.
  const float product = a * b;
  return product + c;
}

// ---------------------------------------------------------------------------------------------
// linspace

struct LinspaceCase {
  const char* name;
  float start;
  float stop;
  std::size_t count;
  // Decides the divisor of the step: count - 1 when stop is to be the last element, count when it
  // is left out. From 0 to 1 with five elements the step is 1 / 4 = 0.25 with the endpoint and 1 /
  // 5 = 0.2 without.
  bool endpoint;
  std::vector<float> expected;
};

// The rows with a count of 1 rule out the general formula for that count. With the endpoint the
// divisor would be 1 - 1 = 0, so the step 6 / 0 would be infinite and element 0 would be 3 + 0 *
// inf, a NaN, where 3 is expected. The infinite stop would do the same without the endpoint.
TEST(Linspace, WorkedExamples) {
  const LinspaceCase cases[] = {
      {"five with endpoint", 0.0f, 1.0f, 5, true, {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}},
      {"five without endpoint", 0.0f, 1.0f, 5, false, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f}},
      {"descending", 1.0f, -1.0f, 3, true, {1.0f, 0.0f, -1.0f}},
      {"count 1 gives start", 3.0f, 9.0f, 1, true, {3.0f}},
      {"count 1 ignores an infinite stop", 3.0f, kInf, 1, false, {3.0f}},
      {"count 0 gives nothing", 3.0f, 9.0f, 0, true, {}},
      // Element 0 is start + 0 * step too: with an infinite step it is NaN.
      {"infinite step", 0.0f, kInf, 3, true, {kNaN, kInf, kInf}},
  };
  for (const LinspaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Pointwise also requires equal lengths, so an empty expected vector checks that the result is
    // empty.
    EXPECT_THAT(AlgoHelpers::linspace(c.start, c.stop, c.count, c.endpoint),
                Pointwise(SameFloat(), c.expected));
  }
}

TEST(Linspace, EachElementIsOneFusedMultiplyAdd) {
  struct Case {
    float start;
    float stop;
    std::size_t count;
    bool endpoint;
  };
  // Bounds for which some elements differ when i * step is rounded before start is added.
  const Case cases[] = {{-2.5f, 2.9f, 9, true}, {0.1f, 7.3f, 9, true}, {-2.5f, 1.7f, 7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " to " << c.stop << ", " << c.count);
    // The same step the library is expected to form, in float throughout. For the first case it is
    // (2.9 + 2.5) / 8, about 0.675.
    const float divisor = static_cast<float>(c.endpoint ? c.count - 1 : c.count);
    const float step = (c.stop - c.start) / divisor;
    std::vector<float> expected;
    // Counts differing elements instead of expecting a difference at every index, because some
    // products are exact: for indices 0, 1, 2, 4 and 8 the multiplication by the step loses
    // nothing, so both variants agree there.
    int unfused_differs = 0;
    for (std::size_t i = 0; i < c.count; ++i) {
      const auto index = static_cast<float>(i);
      expected.push_back(std::fma(index, step, c.start));
      if (!same_float(expected.back(), unfused(index, step, c.start))) ++unfused_differs;
    }
    ASSERT_GT(unfused_differs, 0);
    EXPECT_THAT(AlgoHelpers::linspace(c.start, c.stop, c.count, c.endpoint),
                Pointwise(SameFloat(), expected));
  }
}

TEST(Linspace, WithoutCountTakesTheNumberOfWholeNumbersInTheRange) {
  EXPECT_THAT(AlgoHelpers::linspace(0.0f, 5.0f),
              Pointwise(SameFloat(), std::vector<float>{0, 1, 2, 3, 4, 5}));
  // Three whole numbers in the range, but the values run from start to stop.
  EXPECT_THAT(AlgoHelpers::linspace(0.5f, 3.2f),
              Pointwise(SameFloat(), std::vector<float>{0.5f, 1.85f, 3.2f}));

  struct Case {
    float start;
    float stop;
    std::size_t count;
  };
  // Equal bounds give one element when they are a whole number and none otherwise. A NaN bound
  // gives an empty result, and so do two equal infinities, whose difference is NaN. A single
  // infinite bound is another matter: the next test expects it to throw.
  const Case cases[] = {
      {0.5f, 0.7f, 0}, {3.0f, 1.0f, 0}, {-2.5f, -0.5f, 2}, {-1.5f, -1.5f, 0}, {2.0f, 2.0f, 1},
      {kNaN, 1.0f, 0}, {1.0f, kNaN, 0}, {kInf, kInf, 0},   {-kInf, -kInf, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " to " << c.stop);
    const std::vector<float> result = AlgoHelpers::linspace(c.start, c.stop);
    EXPECT_EQ(result.size(), c.count);
    // Leaving out the count must mean the same as passing the derived count with the endpoint
    // included, down to the last bit. The count is therefore the sole thing the short form adds.
    EXPECT_THAT(result,
                Pointwise(SameFloat(), AlgoHelpers::linspace(c.start, c.stop, c.count, true)));
  }
}

// The count passed here cannot be held by a vector of float, so std::length_error has to arrive
// before any element is written.
TEST(Linspace, CountBeyondTheVectorsMaximumSizeThrowsLengthError) {
  EXPECT_THROW(AlgoHelpers::linspace(0.0f, 1.0f, std::numeric_limits<std::size_t>::max(), true),
               std::length_error);
  // Counts too large for size_t (an infinite bound) are taken as its largest value.
  EXPECT_THROW(AlgoHelpers::linspace(0.0f, kInf), std::length_error);
  EXPECT_THROW(AlgoHelpers::linspace(-kInf, 0.0f), std::length_error);
  // Finite, but above the largest 64-bit size_t (about 1.8e19), so converting the count directly
  // to size_t would be undefined. It has to be limited first.
  EXPECT_THROW(AlgoHelpers::linspace(0.0f, 1e30f), std::length_error);
  // With a 64-bit size_t this count still fits the type, yet it is above the signed 64-bit maximum
  // (about 9.2e18) and above what a vector of four-byte floats can hold. It checks that the
  // vector's own limit is what throws.
  EXPECT_THROW(AlgoHelpers::linspace(0.0f, 1e19f), std::length_error);
}

// ---------------------------------------------------------------------------------------------
// geomspace

struct GeomspaceCase {
  const char* name;
  float start;
  float stop;
  // Signed, unlike the count of linspace, so a negative count can be passed. It is expected to
  // give an empty vector, just as 0 does.
  int count;
  bool endpoint;
  std::vector<float> expected;
};

// The row with start -5 and count 1 shows that start is returned without going through a
// logarithm. With count 2 a negative start reaches log10, which gives NaN, and that NaN spreads to
// both elements. In the first row the exponents are 0, 1, 2 and 3, so the step is (3 - 0) / 3 = 1.
TEST(Geomspace, WorkedExamples) {
  const GeomspaceCase cases[] = {
      {"decades with endpoint", 1.0f, 1000.0f, 4, true, {1.0f, 10.0f, 100.0f, 1000.0f}},
      {"decades without endpoint", 1.0f, 1000.0f, 3, false, {1.0f, 10.0f, 100.0f}},
      {"count 1 gives start, also a negative one", -5.0f, 100.0f, 1, true, {-5.0f}},
      {"count 0", 1.0f, 1000.0f, 0, true, {}},
      {"negative count", 1.0f, 1000.0f, -3, true, {}},
      // 0 * -inf is NaN; then 10 ^ -inf is 0.
      {"stop 0", 100.0f, 0.0f, 3, true, {kNaN, 0.0f, 0.0f}},
      {"negative start", -1.0f, 100.0f, 2, true, {kNaN, kNaN}},
  };
  for (const GeomspaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(AlgoHelpers::geomspace(c.start, c.stop, c.count, c.endpoint),
                Pointwise(SameFloat(), c.expected));
  }
}

TEST(Geomspace, ExponentIsOneFusedMultiplyAddAndPowerIsDouble) {
  struct Case {
    float start;
    float stop;
    int count;
    bool endpoint;
  };
  // Bounds for which some elements differ when i * step is rounded before log10(start) is added.
  const Case cases[] = {{2.0f, 512.0f, 9, true}, {0.5f, 80.0f, 6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " to " << c.stop << ", " << c.count);
    const float low = std::log10(c.start);
    // The bool converts to 1 or 0, which gives count - 1 intervals with the endpoint and count
    // without. From 2 to 512 with nine elements the step is log10(256) / 8, about 0.301, so the
    // elements double from one to the next.
    const float step = (std::log10(c.stop) - low) / static_cast<float>(c.count - c.endpoint);
    std::vector<float> expected;
    int unfused_differs = 0;
    for (int i = 0; i < c.count; ++i) {
      const auto index = static_cast<float>(i);
      const float exponent = std::fma(index, step, low);
      // The exponent is a float, but the power is taken in double and rounded to float once at the
      // end. Taking the power in float could change the last bit of the result.
      expected.push_back(static_cast<float>(std::pow(10.0, static_cast<double>(exponent))));
      const double unfused_exponent = static_cast<double>(unfused(index, step, low));
      // Compares the final floats and not the exponents, because a last-bit difference in an
      // exponent may vanish when the power is rounded. What counts is that the library's output
      // would show the difference.
      if (!same_float(expected.back(), static_cast<float>(std::pow(10.0, unfused_exponent)))) {
        ++unfused_differs;
      }
    }
    ASSERT_GT(unfused_differs, 0);
    EXPECT_THAT(AlgoHelpers::geomspace(c.start, c.stop, c.count, c.endpoint),
                Pointwise(SameFloat(), expected));
  }
}

// ---------------------------------------------------------------------------------------------
// remap

TEST(Remap, WorkedExamplesExtrapolationAndEmptyInputRange) {
  struct Case {
    float value, from_low, from_high, to_low, to_high, expected;
  };
  // Values outside the input range are extrapolated, not clipped: 20 in 0..10 mapped to 100..200
  // gives 20 * 10 + 100 = 300. The output range may run downwards: 2 in 0..10 mapped to 10..0
  // gives 2 * -1 + 10 = 8. When both input bounds are equal the ratio is 1 / 0 = inf, so a value
  // below gives -inf, one above gives +inf, and the bound itself gives 0 * inf = NaN.
  const Case cases[] = {
      {5, 0, 10, 100, 200, 150}, {-5, 0, 10, 100, 200, 50}, {20, 0, 10, 100, 200, 300},
      {2, 0, 10, 10, 0, 8},      {1, 2, 2, 0, 1, -kInf},    {3, 2, 2, 0, 1, kInf},
      {2, 2, 2, 0, 1, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " from " << c.from_low << ".." << c.from_high
                                      << " to " << c.to_low << ".." << c.to_high);
    EXPECT_THAT(AlgoHelpers::remap(c.value, c.from_low, c.from_high, c.to_low, c.to_high),
                IsSameFloat(c.expected));
  }
}

TEST(Remap, ProductAndSumAreOneFusedMultiplyAdd) {
  struct Case {
    float value, from_low, from_high, to_low, to_high;
  };
  // Inputs whose result differs when (value - from_low) * ratio is rounded before to_low is added.
  const Case cases[] = {{2.7f, 0.0f, 3.0f, 100.0f, 10.0f}, {1.1f, 0.0f, 7.0f, 100.0f, 10.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value);
    // The ratio of the ranges is formed first and then multiplied by the offset. Multiplying the
    // offset by the output range and dividing afterwards would round at other places. For 2.7 in
    // 0..3 mapped to 100..10 the ratio is -30 and the result about 19.
    const float ratio = (c.to_high - c.to_low) / (c.from_high - c.from_low);
    const float expected = std::fma(c.value - c.from_low, ratio, c.to_low);
    ASSERT_NE(bits(expected), bits(unfused(c.value - c.from_low, ratio, c.to_low)));
    EXPECT_THAT(AlgoHelpers::remap(c.value, c.from_low, c.from_high, c.to_low, c.to_high),
                IsSameFloat(expected));
  }
}

// ---------------------------------------------------------------------------------------------
// get_index_of_smallest, cumsum, append

TEST(GetIndexOfSmallest, FirstOfEqualMinimaAndNeverNaN) {
  struct Case {
    const char* name;
    std::vector<float> values;
    int expected;
  };
  // The rows fit a scan that replaces its best value on a strict less-than. An equal value does
  // not replace, so the first minimum wins; a comparison with NaN is false, so a later NaN is
  // passed over while a leading one is not displaced. Empty input gives 0, which is no valid index
  // there, so a caller has to check for emptiness itself.
  const Case cases[] = {
      {"first of equal minima", {3, 1, 1, 2}, 1},
      {"empty", {}, 0},
      {"leading NaN stays best", {kNaN, 5, 1}, 0},
      {"NaN later is skipped", {5, kNaN, 1}, 2},
      {"single", {2}, 0},
      {"signed zeros are equal", {-0.0f, 0.0f}, 0},
      {"last", {3, 2, -kInf}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AlgoHelpers::get_index_of_smallest(c.values), c.expected);
  }
}

TEST(Cumsum, AccumulatesLeftToRightInSinglePrecision) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::vector<float> expected;
  };
  // The last row pins down how the sum starts: 0.0f + -0.0f is 0.0f, so an accumulator that begins
  // at zero and adds the first element would lose the sign that the bitwise comparison expects.
  const Case cases[] = {
      {"worked example", {1, 2, 3}, {1, 3, 6}},
      {"empty", {}, {}},
      // In float 1e8 + 1 is 1e8, so the 1 is lost; a double accumulator would keep it.
      {"single precision", {1e8f, 1.0f, -1e8f}, {1e8f, 1e8f, 0.0f}},
      {"NaN propagates", {1, kNaN, 2}, {1, kNaN, kNaN}},
      {"first element is copied", {-0.0f}, {-0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(AlgoHelpers::cumsum(c.values), Pointwise(SameFloat(), c.expected));
  }
}

TEST(Append, HeadComesFirst) {
  struct Case {
    const char* name;
    int head;
    std::vector<float> values;
    std::vector<float> expected;
  };
  // The integer head shares a float vector with the tail, so it is subject to float precision.
  // 16777217 is 2^24 + 1, which lies halfway between two floats and rounds to the even one,
  // 16777216.
  const Case cases[] = {
      {"worked example", 7, {1.5f, 2.5f}, {7.0f, 1.5f, 2.5f}},
      {"empty tail", 7, {}, {7.0f}},
      {"head rounded to float", 16777217, {kNaN}, {16777216.0f, kNaN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(AlgoHelpers::append(c.head, c.values), Pointwise(SameFloat(), c.expected));
  }
}

// ---------------------------------------------------------------------------------------------
// clip, clipf, clip_vec

TEST(Clip, HighIsAppliedFirst) {
  struct Case {
    int value, low, high, expected;
  };
  // The fourth row has crossed bounds and shows the order: 5 is first cut to the high bound 0,
  // then raised to the low bound 10. So low wins when the bounds contradict each other; the
  // opposite order would give 0.
  const Case cases[] = {
      {5, 0, 10, 5},
      {-3, 0, 10, 0},
      {12, 0, 10, 10},
      {5, 10, 0, 10},
      {INT_MIN, INT_MIN, 0, INT_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " in " << c.low << ".." << c.high);
    EXPECT_EQ(AlgoHelpers::clip(c.value, c.low, c.high), c.expected);
  }
}

TEST(Clipf, HighIsAppliedFirstAndNaNGivesLow) {
  struct Case {
    float value, low, high, expected;
  };
  // A NaN compares false with both bounds, so a clip written as two plain comparisons could let it
  // through. The expected result is low. The comparison is bitwise, so a value clipped to a low
  // bound of 0 must come out as positive zero.
  const Case cases[] = {
      {0.5f, 0, 1, 0.5f}, {-2, 0, 1, 0},    {2, 0, 1, 1},    {5, 10, 0, 10},
      {kNaN, 0, 1, 0},    {-kInf, 0, 1, 0}, {kInf, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " in " << c.low << ".." << c.high);
    EXPECT_THAT(AlgoHelpers::clipf(c.value, c.low, c.high), IsSameFloat(c.expected));
  }
}

TEST(ClipVec, ClipsEachElementLikeClipf) {
  const std::vector<float> values{kNaN, -1.0f, 0.5f, 2.0f, kInf};
  EXPECT_THAT(AlgoHelpers::clip_vec(values, 0.0f, 1.0f),
              Pointwise(SameFloat(), std::vector<float>{0.0f, 0.0f, 0.5f, 1.0f, 1.0f}));
  // With the bounds crossed, the result is low for each of the five values, the NaN included. This
  // matches what the Clipf table expects of single values.
  EXPECT_THAT(AlgoHelpers::clip_vec(values, 10.0f, 0.0f),
              Pointwise(SameFloat(), std::vector<float>(values.size(), 10.0f)));
  EXPECT_TRUE(AlgoHelpers::clip_vec({}, 0.0f, 1.0f).empty());
}

// ---------------------------------------------------------------------------------------------
// round_vec, round_floatvec_to_int

TEST(RoundVec, HalvesAwayFromZero) {
  // 0.49999997 and 2^23 + 1 catch floor(x + 0.5), whose sum rounds up in float.
  const std::vector<float> values{0.5f, -0.5f, 1.49f, 2.5f,       -2.5f, 0.49999997f,
                                  kNaN, kInf,  -1.5f, 8388609.0f, 1e20f};
  // Halves go away from zero in both directions: 2.5 becomes 3 and -2.5 becomes -3, where rounding
  // to even would give 2 and -2. NaN and infinity pass through unchanged, and floats from 2^23
  // upwards have no fraction left, so 8388609 and 1e20 must stay as they are.
  const std::vector<float> expected{1.0f, -1.0f, 1.0f,  3.0f,       -3.0f, 0.0f,
                                    kNaN, kInf,  -2.0f, 8388609.0f, 1e20f};
  EXPECT_THAT(AlgoHelpers::round_vec(values), Pointwise(SameFloat(), expected));
  EXPECT_TRUE(AlgoHelpers::round_vec({}).empty());
}

TEST(RoundFloatvecToInt, HalvesAwayFromZeroNaNIsZeroAndOutOfRangeSaturates) {
  // 2147483520 is the largest float below 2^31; 2^31 itself is just out of range.
  const std::vector<float> values{2.5f,          -2.5f,         kNaN,           0.49999997f,
                                  1e10f,         -1e10f,        kInf,           -kInf,
                                  2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f};
  // Converting a NaN or an out-of-range float to int is undefined in C++, so the results have to
  // come from checks made before the cast. -2147483648 is exactly INT_MIN and in range;
  // -2147483904 is the next float below it and is held at INT_MIN.
  const std::vector<int> expected{3,       -3,      0,          0,       INT_MAX, INT_MIN,
                                  INT_MAX, INT_MIN, 2147483520, INT_MAX, INT_MIN, INT_MIN};
  EXPECT_EQ(AlgoHelpers::round_floatvec_to_int(values), expected);
  EXPECT_TRUE(AlgoHelpers::round_floatvec_to_int({}).empty());
}

// ---------------------------------------------------------------------------------------------
// find_peaks

TEST(FindPeaks, HysteresisTable) {
  struct Case {
    const char* name;
    std::vector<float> values;
    float r;
    std::vector<std::size_t> expected;
  };
  // The rows differ in one feature at a time. In 0, 5, 4, 5, 0 the dip to 4 does not end the peak
  // and the second 5 does not replace the first, so index 1 is reported; when a 6 follows instead,
  // it takes over as index 3. A constant input still reports index 0, while empty input reports
  // nothing.
  const Case cases[] = {
      {"two peaks", {0, 5, 0, 5, 0}, 0.5f, {1, 3}},
      {"index 0 when the signal falls first", {5, 0, 5}, 0.5f, {0, 2}},
      {"plateau gives its first index", {0, 5, 5, 0}, 0.5f, {1}},
      {"small rises are not peaks", {0, 1, 0, 1.2f, 0, 3, 0}, 0.5f, {5}},
      {"constant", {3, 3, 3}, 0.1f, {0}},
      {"rising gives the last index", {0, 1, 2, 3, 4}, 0.1f, {4}},
      {"falling gives index 0", {4, 3, 2, 1, 0}, 0.1f, {0}},
      {"empty", {}, 0.5f, {}},
      {"a shallow dip does not split a peak", {0, 5, 4, 5, 0}, 0.5f, {1}},
      {"a higher value moves the candidate", {0, 5, 4, 6, 0}, 0.5f, {3}},
      {"the last candidate is reported without a fall", {0, 5, 0, 4}, 0.5f, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AlgoHelpers::find_peaks(c.values, c.r), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// standdev

TEST(Standdev, PopulationDeviation) {
  struct Case {
    const char* name;
    std::vector<float> values;
    float expected;
  };
  // In the first row the mean is 5 and the squared differences add up to 32, so the result is
  // sqrt(32 / 8) = 2. For 1 and 2 it is sqrt(0.5 / 2) = 0.5, where a divisor of n - 1 would give
  // about 0.707. Empty input is 0 / 0, hence NaN.
  const Case cases[] = {
      {"worked example", {2, 4, 4, 4, 5, 5, 7, 9}, 2.0f},
      {"single", {1}, 0.0f},
      {"divisor n, not n - 1", {1, 2}, 0.5f},
      {"constant", {3, 3, 3}, 0.0f},
      {"empty", {}, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(AlgoHelpers::standdev(c.values), IsSameFloat(c.expected));
  }
}

TEST(Standdev, FollowsTheStatedPrecisionAtEachStep) {
  // For these values the result differs from one computed wholly in double or wholly in float.
  const std::vector<float> rows[] = {{0.1f, 0.2f, 1.1f}, {0.1f, 100.1f, 16777.3f}};
  for (const std::vector<float>& values : rows) {
    SCOPED_TRACE(::testing::PrintToString(values));
    const auto n = static_cast<double>(values.size());
    double sum = 0.0;
    for (const float value : values) sum += static_cast<double>(value);
    // The sum is gathered in double, but the mean is rounded to float before the differences are
    // taken. The second row needs this: its values reach 16777.3, so the rounding of the mean
    // shows in the small differences.
    const auto mean = static_cast<float>(sum / n);
    double square_sum = 0.0;
    for (const float value : values) {
      const float difference = value - mean;
      // The cast stands outside the product on purpose: the difference is squared in float and
      // then widened for the sum. Casting the difference first would square it in double and give
      // another result.
      square_sum += static_cast<double>(difference * difference);
    }
    // The quotient is rounded to float before the root, which selects the float version of
    // std::sqrt.
    const float expected = std::sqrt(static_cast<float>(square_sum / n));
    EXPECT_THAT(AlgoHelpers::standdev(values), IsSameFloat(expected));
  }
}

// ---------------------------------------------------------------------------------------------
// fe_guard

class FeGuard : public LogCaptureTest {};

TEST_F(FeGuard, RaiseErrorLogsTheMessageUnchangedAtLevelTwo) {
  // Texts that a formatting or line-based logger could alter: an empty one, one with printf
  // conversions that have no arguments, one with line breaks inside and at the end, and one of
  // 5000 characters that a fixed buffer might cut.
  const std::string messages[] = {"Division by zero in gain stage", "", "100% %s %d",
                                  "two\nlines\n", std::string(5000, 'x')};
  AlgoHelpers::fe_guard guard;
  for (const std::string& message : messages) {
    SCOPED_TRACE(message.substr(0, 40));
    // Drops what the previous message logged, so that the comparison below sees the records of
    // this call alone. It expects exactly one record, with level 2 and the text untouched; despite
    // its name, raise_error must not throw.
    clear_captured_logs();
    EXPECT_NO_THROW(guard.raise_error(message));
    EXPECT_EQ(captured_logs(), (std::vector<LogRecord>{{2, message}}));
  }
}

// ---------------------------------------------------------------------------------------------
// AlgoTimer: the acceptance rule, driven with chosen time points

using AlgoHelpers::timer_internal::accept_tick;
using AlgoHelpers::timer_internal::elapsed_seconds;
using AlgoHelpers::timer_internal::TimePoint;

TEST(AlgoTimerTick, ElapsedTimeIsWholeMicrosecondsInSeconds) {
  struct Case {
    std::int64_t nanoseconds;
    std::int64_t whole_microseconds;
  };
  // Fractions of a microsecond are cut toward zero, in both directions: 1999 ns gives 1 us, and
  // -1500 ns gives -1 us, not -2.
  const Case cases[] = {{0, 0},
                        {999, 0},
                        {1000, 1},
                        {1999, 1},
                        {-1500, -1},
                        {120000000, 120000},
                        {123456789, 123456}};
  // A starting point away from the clock's zero, so that the function has to subtract its first
  // argument to get the expected results.
  const TimePoint base = TimePoint{} + std::chrono::seconds(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanoseconds);
    // The whole microseconds are scaled in double and rounded to float once. 123456789 ns becomes
    // 123456 us and then the float nearest to 0.123456.
    const auto expected = static_cast<float>(static_cast<double>(c.whole_microseconds) * 1e-6);
    EXPECT_THAT(elapsed_seconds(base, base + nanoseconds(c.nanoseconds)), IsSameFloat(expected));
  }
}

// An accepted tick moves the reference to its own time, not forward by one period. With a minimum
// of 100 ms, the ticks at 40 and 80 ms are too early and the one at 120 ms runs, so the rate
// achieved is about 8.3 per second and not 10.
TEST(AlgoTimerTick, TenPerSecondTickedEveryFortyMillisecondsRunsEveryHundredTwenty) {
  const float min_period = 1.0f / 10.0f;
  const float initial_delta = min_period;
  const float interval = elapsed_seconds(TimePoint{}, TimePoint{} + milliseconds(120));
  TimePoint last_tick = TimePoint{} + std::chrono::seconds(5);
  const TimePoint start = last_tick;
  float delta_time = initial_delta;
  for (int k = 1; k <= 9; ++k) {
    SCOPED_TRACE(::testing::Message() << "tick at " << 40 * k << " ms");
    const TimePoint now = start + milliseconds(40 * k);
    const bool expected = k % 3 == 0;
    EXPECT_EQ(accept_tick(now, min_period, false, delta_time, last_tick), expected);
    // A rejected tick leaves the interval and the reference as they were, so it does not delay
    // the next run.
    EXPECT_EQ(last_tick, start + milliseconds(40 * (k - k % 3)));
    // Before the first accepted tick, at k = 3, the interval keeps its initial 0.1 s. From then on
    // it is 0.12 s, also after the rejected ticks in between.
    EXPECT_EQ(delta_time, k < 3 ? initial_delta : interval);
  }
}

TEST(AlgoTimerTick, IntervalEqualToMinimumPeriodIsAccepted) {
  const float min_period = 1.0f / 10.0f;
  const TimePoint start = TimePoint{} + std::chrono::seconds(5);
  // The cases below rest on this: 100000 us converted by the timer and 1 / 10 in float must be the
  // same float. If they differed by one bit, the row at exactly 100 ms would test rounding and not
  // the equal case.
  ASSERT_EQ(elapsed_seconds(start, start + milliseconds(100)), min_period);
  struct Case {
    std::int64_t nanoseconds;
    bool accepted;
  };
  // Truncation to whole microseconds: 99999999 ns is 99999 us, 100000999 ns is 100000 us.
  const Case cases[] = {{100000000, true}, {99999999, false}, {100000999, true}, {99000000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanoseconds);
    TimePoint last_tick = start;
    // A marker that differs from the minimum period, so the check below can tell whether the
    // interval was written. The accepted rows all come to 100000 us, which is the minimum period
    // itself.
    float delta_time = 0.5f;
    EXPECT_EQ(
        accept_tick(start + nanoseconds(c.nanoseconds), min_period, false, delta_time, last_tick),
        c.accepted);
    EXPECT_EQ(delta_time, c.accepted ? min_period : 0.5f);
  }
}

TEST(AlgoTimerTick, OverrideKeepsDeltaTimeButAcceptedTickMovesTheReference) {
  const float min_period = 1.0f / 10.0f;
  const float overridden = 1.0f / 25.0f;
  const TimePoint start = TimePoint{} + std::chrono::seconds(5);
  TimePoint last_tick = start;
  float delta_time = overridden;
  EXPECT_TRUE(accept_tick(start + milliseconds(300), min_period, true, delta_time, last_tick));
  EXPECT_EQ(delta_time, overridden);
  EXPECT_EQ(last_tick, start + milliseconds(300));
  // This rejection proves that the tick at 300 ms moved the reference although the interval is
  // fixed: measured from the start, 350 ms would be far more than the minimum. The next tick, at
  // 400 ms, lies exactly 100 ms after the reference and is accepted.
  EXPECT_FALSE(accept_tick(start + milliseconds(350), min_period, true, delta_time, last_tick));
  EXPECT_TRUE(accept_tick(start + milliseconds(400), min_period, true, delta_time, last_tick));
  EXPECT_EQ(delta_time, overridden);
}

TEST(AlgoTimerTick, MinimumPeriodFollowsIeeeComparison) {
  struct Case {
    const char* name;
    float min_period;
    std::int64_t elapsed_ms;
    bool accepted;
  };
  // The NaN row decides how the rule has to be written: reject when the elapsed time is less than
  // the minimum period. Written as accept when it is greater or equal, a NaN period would refuse
  // ticks, as that comparison is false too. In the second row -0.05 s is not less than -0.1 s, so
  // even a step backwards is accepted.
  const Case cases[] = {
      {"negative: also no time at all", -0.1f, 0, true},
      {"negative: also backwards", -0.1f, -50, true},
      {"NaN compares false", kNaN, 0, true},
      {"infinite", kInf, 1000000000, false},
      {"zero: same instant", 0.0f, 0, true},
  };
  const TimePoint start = TimePoint{} + std::chrono::seconds(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimePoint last_tick = start;
    float delta_time = 0.5f;
    EXPECT_EQ(
        accept_tick(start + milliseconds(c.elapsed_ms), c.min_period, false, delta_time, last_tick),
        c.accepted);
  }
}

// ---------------------------------------------------------------------------------------------
// AlgoTimer on the real clock. Each check brackets the timer's clock reads between two of its
// own, so it holds however slowly the machine runs.

// Returns the steady clock's current reading in seconds, converted as the timer converts.
float clock_reading() { return elapsed_seconds(TimePoint{}, std::chrono::steady_clock::now()); }

TEST(AlgoTimer, FirstTickMeasuresFromTheClockZeroPoint) {
  AlgoTimer timer(-1.0f, 0.0f);  // a negative rate accepts every tick
  // Before the first tick the interval is the minimum period, 1 / -1 = -1.
  EXPECT_EQ(timer.get_delta_time(), -1.0f);
  const float before = clock_reading();
  ASSERT_TRUE(timer.tick());
  const float after = clock_reading();
  // Both bounds allow equality because the readings are floats. On a machine that has run for
  // 100000 s neighbouring floats are 1/128 s apart, so all three readings may well be the same
  // number.
  EXPECT_LE(before, timer.get_delta_time());
  EXPECT_LE(timer.get_delta_time(), after);
}

TEST(AlgoTimer, AcceptedTickMeasuresTheIntervalSinceTheLastOne) {
  AlgoTimer timer(-1.0f, 0.0f);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(timer.tick());
  // The first tick measured from the clock's zero point; this second one measures from the first.
  // Both clock reads lie between the two taken here, so the interval cannot exceed the bracket,
  // and it may be 0 when they fall close together.
  ASSERT_TRUE(timer.tick());
  const float bracket = elapsed_seconds(before, std::chrono::steady_clock::now());
  EXPECT_GE(timer.get_delta_time(), 0.0f);
  EXPECT_LE(timer.get_delta_time(), bracket);
}

TEST(AlgoTimer, RateZeroAcceptsNoTickAndRejectedTicksKeepDeltaTime) {
  AlgoTimer timer(0.0f, 0.0f);
  // A rate of 0 makes the minimum period 1 / 0, which is infinite, and no elapsed time reaches
  // that. The interval starts out with the same value, and the two refused ticks must leave it
  // alone.
  EXPECT_EQ(timer.get_delta_time(), kInf);
  EXPECT_FALSE(timer.tick());
  EXPECT_FALSE(timer.tick());
  EXPECT_EQ(timer.get_delta_time(), kInf);

  // A minimum period of 1e9 s (about 31 years) exceeds the clock's reading.
  AlgoTimer slow(1e-9f, 0.0f);
  EXPECT_FALSE(slow.tick());
  EXPECT_EQ(slow.get_delta_time(), 1.0f / 1e-9f);
}

// Uses the rates 0 and -1 because their outcome does not depend on the time between the calls: 0
// refuses whatever has elapsed, and a negative rate accepts even an interval of 0.
TEST(AlgoTimer, SetMaxRunsPerSecondTakesEffectAtTheNextTick) {
  AlgoTimer timer(-1.0f, 0.0f);
  EXPECT_TRUE(timer.tick());
  timer.set_max_runs_per_second(0.0f);
  EXPECT_FALSE(timer.tick());
  timer.set_max_runs_per_second(-1.0f);
  EXPECT_TRUE(timer.tick());
}

TEST(AlgoTimer, FpsOverrideFixesDeltaTime) {
  // The second constructor argument is the frame-rate override, and a positive one sets the
  // interval at once, before a tick. The rate limit of 10 has no influence on it.
  const AlgoTimer limited(10.0f, 25.0f);
  EXPECT_EQ(limited.get_delta_time(), 1.0f / 25.0f);

  AlgoTimer timer(-1.0f, 25.0f);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(timer.tick());
    EXPECT_EQ(timer.get_delta_time(), 1.0f / 25.0f);
  }
  // Changing the override takes effect immediately; the interval is read here without another
  // tick.
  timer.override_fps(50.0f);
  EXPECT_EQ(timer.get_delta_time(), 1.0f / 50.0f);
}

TEST(AlgoTimer, RemovingTheOverrideKeepsDeltaTimeUntilTheNextAcceptedTick) {
  // Zero, a negative number and NaN all mean that there is no override. The NaN needs a test that
  // is false for it, such as fps > 0.
  for (const float fps : {0.0f, -5.0f, kNaN}) {
    SCOPED_TRACE(fps);
    AlgoTimer timer(-1.0f, 25.0f);
    timer.override_fps(fps);
    EXPECT_EQ(timer.get_delta_time(), 1.0f / 25.0f);
    // The first tick measures from the clock's zero point, far more than 0.04 s ago.
    const float before = clock_reading();
    ASSERT_TRUE(timer.tick());
    const float after = clock_reading();
    EXPECT_LE(before, timer.get_delta_time());
    EXPECT_LE(timer.get_delta_time(), after);
  }
}

TEST(AlgoTimer, GetAlpha) {
  EXPECT_EQ(AlgoTimer::get_alpha(1.0f, 1.0f), 0.5f);
  // The weight is 1 - 0.5^(interval / half time), with the half time as the first argument. Two
  // half times leave a quarter of the old value, so the weight is 0.75. A half time of 0 makes the
  // quotient infinite and the weight 1, which means no smoothing.
  EXPECT_EQ(AlgoTimer::get_alpha(1.0f, 2.0f), 0.75f);
  EXPECT_EQ(AlgoTimer::get_alpha(1.0f, 0.0f), 0.0f);
  EXPECT_EQ(AlgoTimer::get_alpha(0.0f, 0.1f), 1.0f);
  EXPECT_EQ(AlgoTimer::get_alpha(0.3f, 1.0f / 30.0f), 1.0f - std::pow(0.5f, (1.0f / 30.0f) / 0.3f));
  // The member form uses the timer's interval: 2 s from an override of 0.5 frames per second.
  const AlgoTimer timer(10.0f, 0.5f);
  EXPECT_EQ(timer.get_alpha(1.0f), 0.75f);
}

// ---------------------------------------------------------------------------------------------
// TimestampTimer

TEST(TimestampTimer, MinimumPeriodIsTheTruncatedReciprocalOfTheRate) {
  struct Case {
    float rate;
    std::int64_t period;
  };
  const Case cases[] = {
      {30.0f, 33333},
      {10.0f, 100000},
      {2.0f, 500000},
      {6.0f, 166666},    // 166666.67 truncated, not rounded
      {-6.0f, -166666},  // toward zero
      {1e7f, 0},
      {0.0f, kLargestCount},  // 1 / 0 is infinite and saturates
      {-0.0f, kSmallestCount},
      {1e-14f, kLargestCount},  // finite, but beyond the 64-bit range
      {kNaN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    // Before its first tick a timer reports its minimum period as its interval, so the period can
    // be read without ticking. 30 per second gives 1000000 / 30 = 33333.3, cut to 33333.
    const TimestampTimer timer(c.rate);
    EXPECT_EQ(timer.get_delta_time().count(), c.period);
  }
}

struct TickStep {
  std::int64_t timestamp;
  bool accepted;
  // The interval expected after this step. For a rejected step it repeats the previous value,
  // which checks that a refusal changes nothing.
  std::int64_t delta_after;
};

struct TickSequence {
  const char* name;
  float rate;
  // Run in order on one timer, so the outcome of a step depends on the accepted steps before it.
  // The first step is measured from timestamp 0.
  std::vector<TickStep> steps;
};

TEST(TimestampTimer, TickSequences) {
  // In the first sequence 1050000 is refused for being 50000 us after the reference, and 1100000
  // is accepted since the reference is still 1000000. The last sequence needs a subtraction that
  // saturates: the smallest count minus 1000000 would wrap to a huge positive difference and be
  // accepted.
  const TickSequence sequences[] = {
      {"worked example",
       10.0f,
       {{1000000, true, 1000000}, {1050000, false, 1000000}, {1100000, true, 100000}}},
      {"first tick from 0; exactly the minimum period is accepted; rejections do not delay",
       10.0f,
       {{99999, false, 100000},
        {100000, true, 100000},
        {150000, false, 100000},
        {199999, false, 100000},
        {200000, true, 100000}}},
      {"a frame stamped 0 is refused, and so is one less than a period after 0 (30 per second)",
       30.0f,
       {{0, false, 33333}, {33332, false, 33333}, {33333, true, 33333}}},
      {"earlier timestamp rejected until the minimum period after the last accepted one",
       10.0f,
       {{1000000, true, 1000000},
        {900000, false, 1000000},
        {1099999, false, 1000000},
        {1100000, true, 100000}}},
      {"rate 0 accepts nothing",
       0.0f,
       {{1000000, false, kLargestCount}, {1000000000000000, false, kLargestCount}}},
      {"negative rate accepts repeated and earlier timestamps",
       -10.0f,
       {{500, true, 500}, {500, true, 0}, {400, true, -100}}},
      {"differences beyond the 64-bit range saturate",
       -10.0f,
       {{-5, true, -5},
        {kLargestCount, true, kLargestCount},
        {kSmallestCount, false, kLargestCount}}},
      {"a smallest-count sentinel is rejected",
       10.0f,
       {{1000000, true, 1000000}, {kSmallestCount, false, 1000000}, {1100000, true, 100000}}},
  };
  for (const TickSequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    TimestampTimer timer(sequence.rate);
    for (const TickStep& step : sequence.steps) {
      SCOPED_TRACE(step.timestamp);
      EXPECT_EQ(timer.tick(microseconds(step.timestamp)), step.accepted);
      EXPECT_EQ(timer.get_delta_time().count(), step.delta_after);
    }
  }
}

TEST(TimestampTimer, SecondsAndMicrosecondsOverload) {
  struct Case {
    long seconds;
    int usec;
    std::int64_t timestamp;
  };
  // The microseconds need not lie within one second and may be negative: 2 s and -1 us is 1999999.
  // The fifth row lands exactly on the largest count, since 9223372036854 * 1000000 + 775807 is
  // 2^63 - 1, and the sixth is one more. The table needs a 64-bit long.
  const Case cases[] = {
      {2, 500000, 2500000},
      {2, -1, 1999999},
      {-1, 0, -1000000},
      {0, INT_MIN, INT_MIN},
      {9223372036854, 775807, kLargestCount},
      {9223372036854, 775808, kLargestCount},     // the sum saturates
      {-9223372036854, -775809, kSmallestCount},  // the sum saturates
      {LONG_MAX, 0, kLargestCount},               // the product saturates
      {LONG_MIN, 0, kSmallestCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seconds << " s " << c.usec << " us");
    // A rate of -0 gives the smallest period, so every tick is accepted and the first one's
    // interval is its timestamp.
    TimestampTimer by_parts(-0.0f);
    EXPECT_TRUE(by_parts.tick(c.seconds, c.usec));
    EXPECT_EQ(by_parts.get_delta_time().count(), c.timestamp);
  }
}

TEST(TimestampTimer, GetAlpha) {
  EXPECT_EQ(TimestampTimer::get_alpha(microseconds(100000), microseconds(100000)), 0.5f);
  EXPECT_EQ(TimestampTimer::get_alpha(microseconds(100000), microseconds(200000)), 0.75f);
  EXPECT_EQ(TimestampTimer::get_alpha(microseconds(100000), microseconds(0)), 0.0f);
  EXPECT_EQ(TimestampTimer::get_alpha(microseconds(0), microseconds(100000)), 1.0f);
  // Each count is converted to float on its own: 67108869 becomes 67108872 and 33554433 becomes
  // 33554432, so the weight is not the 0.75 that a quotient in double would give.
  const float converted = 1.0f - std::pow(0.5f, 67108872.0f / 33554432.0f);
  // Makes sure the chosen counts really separate the two ways of converting; otherwise the next
  // check would also pass with a quotient formed in double.
  ASSERT_NE(converted, 0.75f);
  EXPECT_EQ(TimestampTimer::get_alpha(microseconds(33554433), microseconds(67108869)), converted);

  const TimestampTimer timer(10.0f);  // interval 100000 us
  EXPECT_EQ(timer.get_alpha(microseconds(100000)), 0.5f);
  // 0.2 s is 200000 us.
  const float from_seconds = timer.get_alpha(0.2f);
  // With an interval of 100000 us and a half time of 200000 us the exponent is 0.5, so the weight
  // is 1 - 0.7071, about 0.2929. The half time in seconds must give the same bits as the one in
  // microseconds.
  EXPECT_EQ(from_seconds, 1.0f - std::pow(0.5f, 100000.0f / 200000.0f));
  EXPECT_NEAR(from_seconds, 0.2929f, 1e-4f);
  EXPECT_EQ(from_seconds, timer.get_alpha(microseconds(200000)));
}

TEST(TimestampTimer, FloatHalfTimesAreConvertedToMicroseconds) {
  using Filter = TimestampTimer::Filter;
  TimestampTimer timer(2.0f);  // interval 500000 us, so a half time of 0.5 s gives a = 0.5
  Filter created = timer.create_iir_filter(0.5f);
  EXPECT_EQ(created.next(2.0f), 2.0f);
  // The first sample passed through as 2, and this one is blended with weight 0.5: 0.5 * 4 + 0.5 *
  // 2 = 3.
  EXPECT_EQ(created.next(4.0f), 3.0f);
  Filter constructed(timer, 0.5f);
  EXPECT_EQ(constructed.next(2.0f), 2.0f);
  EXPECT_EQ(constructed.next(4.0f), 3.0f);
  for (Filter running : {timer.create_iir_filter(0.5f, 2.0f), Filter(timer, 0.5f, 2.0f)}) {
    EXPECT_EQ(running.next(4.0f), 3.0f);
  }
  // Starts with a half time of 1 us, for which the weight is practically 1. If set_half_time had
  // no effect, the next sample would come out as 4 and not 3.
  Filter changed(timer, microseconds(1), 2.0f);
  changed.set_half_time(0.5f);
  EXPECT_EQ(changed.next(4.0f), 3.0f);
}

// ---------------------------------------------------------------------------------------------
// The two filters, which behave alike

struct AlgoTimerFamily {
  using Timer = AlgoTimer;
  using HalfTime = float;
  // Returns a timer whose interval is `seconds`, fixed by the frame-rate override.
  static Timer make_timer(float seconds) { return Timer(-1.0f, 1.0f / seconds); }
  static HalfTime one_second() { return 1.0f; }
  // Changes the interval of a timer from `make_timer` to `seconds`.
  static void set_interval(Timer& timer, float seconds) { timer.override_fps(1.0f / seconds); }
  // Returns the weight that `next` should use, by the stated steps.
  static float expected_alpha(const Timer& timer, HalfTime half_time) {
    return 1.0f - std::pow(0.5f, timer.get_delta_time() / half_time);
  }
};

// Offers the same names as AlgoTimerFamily, so the typed tests below can be written once for both
// timers. Half times are whole microseconds here, and the interval is cut to whole microseconds as
// well: asking for 1/30 s gives 33333 us. Expected weights are therefore computed from what the
// timer reports, not from the seconds asked for.
struct TimestampTimerFamily {
  using Timer = TimestampTimer;
  using HalfTime = microseconds;
  // Returns a timer whose interval, before its first tick, is `seconds`.
  static Timer make_timer(float seconds) { return Timer(1.0f / seconds); }
  static HalfTime one_second() { return microseconds(1000000); }
  // Changes the interval of a timer from `make_timer` that has not ticked yet to `seconds`.
  static void set_interval(Timer& timer, float seconds) {
    // The first tick is measured from 0, so its timestamp becomes the interval: 2 s is passed as
    // 2000000 us. It must be no shorter than the interval given to make_timer, or the tick is
    // refused. The fatal assertion returns from this helper, not from the calling test.
    ASSERT_TRUE(timer.tick(microseconds(static_cast<std::int64_t>(seconds * 1e6f))));
  }
  static float expected_alpha(const Timer& timer, HalfTime half_time) {
    // Both counts are converted to float before the division, as the GetAlpha test above requires
    // of the timer.
    return 1.0f - std::pow(0.5f, static_cast<float>(timer.get_delta_time().count()) /
                                     static_cast<float>(half_time.count()));
  }
};

struct FamilyName {
  template <typename Family>
  static std::string GetName(int) {
    // The result becomes part of the test names. A type other than AlgoTimerFamily gets the second
    // name, so a third family added to the list would need its own branch here.
    return std::is_same_v<Family, AlgoTimerFamily> ? "AlgoTimer" : "TimestampTimer";
  }
};

template <typename Family>
class IirFilter : public ::testing::Test {};

using Families = ::testing::Types<AlgoTimerFamily, TimestampTimerFamily>;
// Has to stand before the typed tests, since each TYPED_TEST is instantiated for the types
// registered here.
TYPED_TEST_SUITE(IirFilter, Families, FamilyName);

TYPED_TEST(IirFilter, FirstSampleAfterConstructionPassesThrough) {
  using Filter = typename TypeParam::Timer::Filter;
  auto timer = TypeParam::make_timer(1.0f);  // one half time per step: a = 0.5
  const auto half_time = TypeParam::one_second();
  // Runs the same checks on both ways to make a filter, from the timer and by constructor. Without
  // an initial value the output reads 0 until a sample arrives; 7.5 then passes whole, and 9.5
  // gives 0.5 * 9.5 + 0.5 * 7.5 = 8.5.
  for (Filter filter : {timer.create_iir_filter(half_time), Filter(timer, half_time)}) {
    EXPECT_EQ(filter.peek(), 0.0f);
    EXPECT_EQ(filter.next(7.5f), 7.5f);
    EXPECT_EQ(filter.next(9.5f), 8.5f);
    EXPECT_EQ(filter.peek(), 8.5f);
  }
}

TYPED_TEST(IirFilter, InitialValueIsBlendedWithTheFirstSample) {
  using Filter = typename TypeParam::Timer::Filter;
  auto timer = TypeParam::make_timer(1.0f);
  const auto half_time = TypeParam::one_second();
  for (Filter filter : {timer.create_iir_filter(half_time, 3.0f), Filter(timer, half_time, 3.0f)}) {
    EXPECT_EQ(filter.peek(), 3.0f);
    // A filter given an initial value does not wait for a sample: 5 is blended with 3 to 4, where
    // a waiting filter would return 5.
    EXPECT_EQ(filter.next(5.0f), 4.0f);
  }
}

TYPED_TEST(IirFilter, ResetWaitsForTheNextSampleAndKeepsTheOutputUntilThen) {
  auto timer = TypeParam::make_timer(1.0f);
  auto filter = timer.create_iir_filter(TypeParam::one_second(), 4.0f);
  // Makes the filter wait again without clearing its output. The 10 then replaces the old 4
  // entirely, and the 12 after it is blended with 10 to 11.
  filter.reset();
  EXPECT_EQ(filter.peek(), 4.0f);
  EXPECT_EQ(filter.next(10.0f), 10.0f);
  EXPECT_EQ(filter.next(12.0f), 11.0f);
}

TYPED_TEST(IirFilter, ResetToAValueKeepsBlending) {
  auto timer = TypeParam::make_timer(1.0f);
  auto filter = timer.create_iir_filter(TypeParam::one_second());  // waiting
  // Setting a value ends the waiting state, so the next sample is blended: 0.5 * 4 + 0.5 * 2 = 3.
  // A filter still waiting would return 4.
  filter.reset(2.0f);
  EXPECT_EQ(filter.peek(), 2.0f);
  EXPECT_EQ(filter.next(4.0f), 3.0f);
}

TYPED_TEST(IirFilter, SetHalfTimeChangesTheWeightButNotTheOutput) {
  auto timer = TypeParam::make_timer(1.0f);
  auto filter = timer.create_iir_filter(TypeParam::one_second(), 3.0f);
  filter.set_half_time(TypeParam::one_second() / 2);  // two half times per step: a = 0.75
  EXPECT_EQ(filter.peek(), 3.0f);
  // 0.75 * 7 + 0.25 * 3 = 6. With the old half time the weight would be 0.5 and the result 5.
  EXPECT_EQ(filter.next(7.0f), 6.0f);
}

TYPED_TEST(IirFilter, WeightFollowsTheTimersIntervalAtEachSample) {
  auto timer = TypeParam::make_timer(1.0f);
  auto filter = timer.create_iir_filter(TypeParam::one_second(), 3.0f);
  // The timer is changed after the filter was made, and the filter has to notice. It therefore
  // refers to the timer instead of keeping a copy of its interval, and the timer must outlive it.
  TypeParam::set_interval(timer, 2.0f);  // a = 0.75
  EXPECT_EQ(filter.next(7.0f), 6.0f);
}

TYPED_TEST(IirFilter, CopiesAreIndependent) {
  auto timer = TypeParam::make_timer(1.0f);
  const auto original = timer.create_iir_filter(TypeParam::one_second(), 3.0f);
  // The copy takes its own output value with it, so feeding it a sample leaves the original at 3.
  // Both still take their interval from the same timer.
  auto copy = original;
  EXPECT_EQ(copy.next(5.0f), 4.0f);
  EXPECT_EQ(original.peek(), 3.0f);
}

TYPED_TEST(IirFilter, NextRoundsTheKeptPartThenFusesTheBlend) {
  auto timer = TypeParam::make_timer(2.0f);  // two half times per step
  const float alpha = 1.0f - std::pow(0.5f, 2.0f);
  ASSERT_EQ(alpha, 0.75f);
  struct Case {
    float value;
    float sample;
  };
  // Pairs whose blend differs when alpha * sample is rounded before the sum, or when the kept
  // part is the fused product instead.
  const Case cases[] = {{1.1f, 2.3f}, {0.1f, 2.7f}, {5.3f, 9.7f}, {0.6f, 0.7f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " then " << c.sample);
    // The part of the old value that is kept is formed as a float of its own, and the weighted
    // sample is then added with a single rounding. For 1.1 followed by 2.3 the kept part is 0.275,
    // and the blend is 1.725 + 0.275, about 2.
    const float kept = (1.0f - alpha) * c.value;
    const float expected = std::fma(alpha, c.sample, kept);
    ASSERT_NE(bits(expected), bits(unfused(alpha, c.sample, kept)));
    ASSERT_NE(bits(expected), bits(std::fma(1.0f - alpha, c.value, alpha * c.sample)));
    auto filter = timer.create_iir_filter(TypeParam::one_second(), c.value);
    EXPECT_THAT(filter.next(c.sample), IsSameFloat(expected));
  }
}

TYPED_TEST(IirFilter, FollowsTheStatedStepsOverManySamples) {
  // An interval of 1/30 s and a half time of 0.25 s: a weight that is not a short binary fraction.
  auto timer = TypeParam::make_timer(1.0f / 30.0f);
  const auto half_time = TypeParam::one_second() / 4;
  // Computed once, because the timer does not tick in the loop and its interval stays fixed. The
  // exponent is about 0.133, which gives a weight of about 0.088.
  const float alpha = TypeParam::expected_alpha(timer, half_time);
  auto filter = timer.create_iir_filter(half_time, 0.3f);
  float expected = 0.3f;
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const float sample = static_cast<float>(i % 7) * 1.3f - 2.1f;
    // The expected value feeds the next round just as the filter's output does, so a rounding
    // difference in one step can carry into the following ones. The samples repeat after seven
    // steps and run from -2.1 to about 5.7, which covers both signs.
    expected = std::fma(alpha, sample, (1.0f - alpha) * expected);
    ASSERT_THAT(filter.next(sample), IsSameFloat(expected));
  }
}

}  // namespace
