// Algorithm helpers: vector helpers, the error-log guard, and the two timers with their filters.
//
// Built with -ffp-contract=off: results are fixed bit for bit, so the compiler must not fuse any
// product and sum on its own; every intended fused multiply-add is an explicit std::fma.
#include "algo_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "algo_timer_tick.h"
#include "quenvar.h"

namespace AlgoHelpers {

namespace {

using std::chrono::microseconds;
using Count = microseconds::rep;

// These two limits stand in for results that do not fit 64 bits, so that arithmetic on extreme
// times pins at an end of the range instead of wrapping round.
constexpr Count kLargestCount = std::numeric_limits<Count>::max();
constexpr Count kSmallestCount = std::numeric_limits<Count>::min();

// Returns the filter output after blending `sample` into `value` with weight `alpha`: the kept
// part (1 - alpha) * value is rounded to float on its own, then one fused multiply-add.
float blend(float alpha, float sample, float value) {
  // With alpha 0.25, sample 8 and value 4, kept is 3 and the result is 0.25 * 8 + 3 = 5. Folding
  // both lines into one expression could round differently and change the fixed bits.
  const float kept = (1.0f - alpha) * value;
  return std::fma(alpha, sample, kept);
}

// Feeds `sample` to a filter's state and returns the new output: the first sample after a reset
// passes through unchanged, later ones are blended in with the weight `alpha()` gives now. Shared
// by both timer families' filters.
template <typename Alpha>
float filter_next(float& value, bool& needs_reset, float sample, Alpha alpha) {
  // On this branch `alpha()` is not called, so the first output does not depend on the timer's
  // delta time.
  if (needs_reset) {
    needs_reset = false;
    value = sample;
  } else {
    value = blend(alpha(), sample, value);
  }
  return value;
}

// Returns `seconds` as microseconds: times 1e6 in float, truncated toward zero. A float-to-integer
// conversion out of range is undefined in C++ and differs between x86_64 and ARM64 in practice, so
// those cases are fixed here as ARM64 converts: saturation, and 0 for NaN.
microseconds microseconds_from_seconds(float seconds) {
  const float count = seconds * 1e6f;
  // NaN has to be caught first: it fails both range comparisons below and would reach the cast.
  if (std::isnan(count)) return microseconds(0);
  // The two bounds differ on purpose. 2^63 is one above the largest count, so equality must
  // saturate, while -2^63 is itself a valid count and may go through the cast.
  if (count >= 0x1p63f) return microseconds(kLargestCount);
  if (count < -0x1p63f) return microseconds(kSmallestCount);
  return microseconds(static_cast<Count>(count));
}

// Returns a - b, saturated to the 64-bit range instead of overflowing (which is undefined).
Count saturating_difference(Count a, Count b) {
  Count difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  // A difference can overflow upward only when b is negative and downward only when b is positive,
  // so the sign of b alone picks the limit.
  return b < 0 ? kLargestCount : kSmallestCount;
}

// Returns seconds * 1000000 + usec, saturated to the 64-bit range instead of overflowing.
Count saturating_microseconds(long seconds, int usec) {
  Count whole = 0;
  if (__builtin_mul_overflow(seconds, Count{1000000}, &whole)) {
    // Once the product has overflowed, `usec` is ignored, even if its sign is opposite.
    return seconds < 0 ? kSmallestCount : kLargestCount;
  }
  Count total = 0;
  if (__builtin_add_overflow(whole, Count{usec}, &total)) {
    // `whole` fits here, so the sum can leave the range only in the direction of `usec`. For
    // example, 9223372036854 seconds with 775807 usec is exactly the largest count, and one more
    // usec saturates to it.
    return usec < 0 ? kSmallestCount : kLargestCount;
  }
  return total;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Vector helpers

std::vector<float> linspace(float start, float stop, std::size_t count, bool endpoint) {
  std::vector<float> result(count);
  if (count == 0) return result;
  // A single point is handled apart because with `endpoint` the divisor below would be zero.
  if (count == 1) {
    result[0] = start;
    return result;
  }
  const auto signed_count = static_cast<std::int64_t>(count);
  // Five points from 0 to 1 have four gaps with the endpoint, giving a step of 0.25. Without it
  // the divisor is 5, the step is 0.2 and the last point stays one step short of `stop`.
  const float divisor = static_cast<float>(endpoint ? signed_count - 1 : signed_count);
  const float step = (stop - start) / divisor;
  // Element 0 goes through the fused multiply-add too: an infinite or NaN step makes it NaN, and
  // a start of -0.0 with a positive step gives +0.0.
  for (std::size_t i = 0; i < count; ++i) {
    // Each element is computed from its index rather than from its predecessor, so rounding errors
    // do not build up. The last one is not forced to `stop` and may differ from it by rounding.
    result[i] = std::fma(static_cast<float>(i), step, start);
  }
  return result;
}

std::vector<float> linspace(float start, float stop) {
  // Counts the whole numbers in [start, stop], but the points are then spread evenly and need not
  // be whole: 0.5 to 3.5 contains 1, 2 and 3, so the result is 0.5, 2.0, 3.5. A NaN bound or an
  // interval without a whole number leaves the count at 0 and gives an empty vector.
  const float whole_numbers = std::floor(stop) - std::ceil(start) + 1.0f;
  std::size_t count = 0;
  // The cast below is undefined for values of 2^64 and more. The count used instead exceeds what a
  // vector can hold, so its construction throws std::length_error.
  if (whole_numbers >= 0x1p64f) {
    count = std::numeric_limits<std::size_t>::max();
  } else if (whole_numbers > 0.0f) {
    count = static_cast<std::size_t>(whole_numbers);
  }
  return linspace(start, stop, count, true);
}

std::vector<float> geomspace(float start, float stop, int count, bool endpoint) {
  std::vector<float> result;
  if (count <= 0) return result;
  if (count == 1) {
    result.push_back(start);
    return result;
  }
  // The points are evenly spaced in the base-10 logarithm: 1 to 100 with three points gives
  // exponents 0, 1, 2 and values 1, 10, 100. Both bounds must be positive; a negative bound makes
  // every element NaN.
  const float low = std::log10(start);
  const float high = std::log10(stop);
  const int divisor = count - (endpoint ? 1 : 0);
  const float step = (high - low) / static_cast<float>(divisor);
  for (int i = 0; i < count; ++i) {
    const float exponent = std::fma(static_cast<float>(i), step, low);
    // The power is taken in double and rounded to float once. The first element is recomputed from
    // its logarithm too, so it can differ from `start` by rounding.
    result.push_back(static_cast<float>(std::pow(10.0, static_cast<double>(exponent))));
  }
  return result;
}

float remap(float value, float from_low, float from_high, float to_low, float to_high) {
  // Mapping 5 from 0..10 to 100..200 gives ratio 10 and result 150. Nothing is clamped, so 12 maps
  // to 220. The source bounds must differ, else the ratio is infinite or NaN.
  const float ratio = (to_high - to_low) / (from_high - from_low);
  return std::fma(value - from_low, ratio, to_low);
}

int get_index_of_smallest(const std::vector<float>& values) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    // The strict comparison keeps the first of equal minima. An empty vector yields 0, which is
    // not a valid index, so callers must check for that. A NaN at index 0 stays the answer,
    // because comparisons with it are false.
    if (values[best] > values[i]) best = i;
  }
  return static_cast<int>(best);
}

std::vector<float> cumsum(const std::vector<float>& values) {
  std::vector<float> result(values.size());
  if (values.empty()) return result;
  result[0] = values[0];
  // The running sum is kept in float and rounded at each step, strictly left to right; regrouping
  // the additions would change the bits.
  for (std::size_t i = 1; i < values.size(); ++i) result[i] = result[i - 1] + values[i];
  return result;
}

// The lower bound is applied last and so wins when the bounds cross: clip(5, 10, 3) gives 10.
int clip(int value, int low, int high) { return std::max(std::min(value, high), low); }

float clipf(float value, float low, float high) {
  // The direction of both comparisons matters for NaN: a NaN value passes the first test
  // unchanged, fails the second and comes out as `low`.
  const float limited = high < value ? high : value;
  return limited > low ? limited : low;
}

std::vector<float> clip_vec(const std::vector<float>& values, float low, float high) {
  std::vector<float> result(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Written so that a NaN element becomes `low`, as in `clipf`.
    const float limited = values[i] > high ? high : values[i];
    result[i] = low < limited ? limited : low;
  }
  return result;
}

std::vector<float> round_vec(const std::vector<float>& values) {
  std::vector<float> result;
  result.reserve(values.size());
  // std::round takes halves away from zero whatever the rounding mode: 2.5 becomes 3 and -2.5
  // becomes -3.
  for (const float value : values) result.push_back(std::round(value));
  return result;
}

std::vector<int> round_floatvec_to_int(const std::vector<float>& values) {
  std::vector<int> result;
  result.reserve(values.size());
  for (const float value : values) {
    const float rounded = std::round(value);
    int converted = 0;
    // Casting a float outside the int range is undefined, so such values saturate and NaN keeps
    // the 0 set above. Exactly -2^31 is a valid int and goes through the cast.
    if (rounded >= 0x1p31f) {
      converted = std::numeric_limits<int>::max();
    } else if (rounded < -0x1p31f) {
      converted = std::numeric_limits<int>::min();
    } else if (!std::isnan(rounded)) {
      converted = static_cast<int>(rounded);
    }
    result.push_back(converted);
  }
  return result;
}

// Scans once, alternating between climbing to a candidate and waiting for a drop of more than
// `rise`, a fraction `r` of the total range, that confirms it. For {0, 5, 1, 4, 0} with r = 0.5,
// rise is 2.5: the drop to 1 confirms index 1, then 4 exceeds 1 + 2.5 and becomes the candidate,
// and the drop to 0 confirms index 3.
std::vector<std::size_t> find_peaks(const std::vector<float>& values, float r) {
  std::vector<std::size_t> peaks;
  if (values.empty()) return peaks;
  const float smallest = *std::min_element(values.begin(), values.end());
  const float largest = *std::max_element(values.begin(), values.end());
  const float rise = (largest - smallest) * r;

  float candidate = values[0];
  std::size_t candidate_index = 0;
  // Starting the valley below the first value lets that value act as a candidate, so a series that
  // falls from the start reports index 0.
  float valley = values[0] - rise > smallest ? values[0] - rise : smallest;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float x = values[i];
    // A new candidate must beat the current one and also stand more than `rise` above the last
    // valley, which keeps small ripples from counting as peaks.
    const float threshold = valley + rise > candidate ? valley + rise : candidate;
    if (x > threshold) {
      candidate = x;
      candidate_index = i;
    } else if (candidate - rise > x) {
      peaks.push_back(candidate_index);
      valley = x;
      // Dropping the candidate to the overall minimum prevents, for `r` of 0 or more, a further
      // descent from confirming the same peak again.
      candidate = smallest;
    } else if (x < valley) {
      valley = x;
    }
  }
  // Adds a candidate still unconfirmed when the data ends, without repeating one already stored. A
  // non-empty input therefore yields at least one index; constant values give {0}.
  if (peaks.empty() || peaks.back() < candidate_index) peaks.push_back(candidate_index);
  return peaks;
}

std::vector<float> append(int head, const std::vector<float>& values) {
  std::vector<float> result;
  // `head` becomes the first element, ahead of `values`. Integers beyond 2^24 in magnitude may be
  // rounded by the conversion to float.
  result.push_back(static_cast<float>(head));
  for (const float value : values) result.push_back(value);
  return result;
}

// Divides by n, not n - 1: {1, 3} has mean 2, squares 1 and 1, and result 1. Sums run in double,
// but the mean, the squares and the variance are each rounded to float, and the result's bits
// depend on those roundings.
float standdev(const std::vector<float>& values) {
  if (values.empty()) return std::numeric_limits<float>::quiet_NaN();
  const auto n = static_cast<double>(values.size());
  double sum = 0.0;
  for (const float value : values) sum += static_cast<double>(value);
  const auto mean = static_cast<float>(sum / n);

  std::vector<float> squares;
  squares.reserve(values.size());
  for (const float value : values) {
    const float difference = value - mean;
    squares.push_back(difference * difference);
  }
  double square_sum = 0.0;
  for (const float square : squares) square_sum += static_cast<double>(square);
  const auto variance = static_cast<float>(square_sum / n);
  return std::sqrt(variance);
}

// Despite the name nothing is thrown: the message is logged at level 2 and control returns to the
// caller.
void fe_guard::raise_error(std::string message) { Quenvar::ilog(2) << message; }

// ---------------------------------------------------------------------------------------------
// AlgoTimer

AlgoTimer::AlgoTimer(float max_runs_per_second, float fps_override)
    : fps_overridden(false),
      min_period(1.0f / max_runs_per_second),
      delta_time(min_period),
      last_tick() {
  // Runs last so that a positive override replaces the delta time taken from `min_period`;
  // otherwise that value stands. The initialisers read `min_period`, so the class must declare it
  // before `delta_time`.
  override_fps(fps_override);
}

bool AlgoTimer::tick() {
  // The steady clock is monotonic, so changes of the system time do not disturb the measured
  // intervals.
  return timer_internal::accept_tick(std::chrono::steady_clock::now(), min_period, fps_overridden,
                                   delta_time, last_tick);
}

float AlgoTimer::get_delta_time() const { return delta_time; }

void AlgoTimer::override_fps(float fps) {
  // An fps of 25 fixes the delta time at 0.04 s. Zero, a negative number or NaN ends the override
  // but leaves the last delta time in place.
  if (fps > 0.0f) {
    fps_overridden = true;
    delta_time = 1.0f / fps;
  } else {
    fps_overridden = false;
  }
}

void AlgoTimer::set_max_runs_per_second(float rate) { min_period = 1.0f / rate; }

float AlgoTimer::get_alpha(float half_time, float step) {
  // The weight is the share of the gap to the sample that closes in `step`: a step of one half
  // time gives 0.5, two give 0.75. A zero half time with a positive step gives 1, so the output
  // follows the sample directly.
  return 1.0f - std::pow(0.5f, step / half_time);
}

float AlgoTimer::get_alpha(float half_time) const { return get_alpha(half_time, delta_time); }

AlgoTimer::Filter AlgoTimer::create_iir_filter(float half_time) { return Filter(*this, half_time); }

AlgoTimer::Filter AlgoTimer::create_iir_filter(float half_time, float initial_value) {
  return Filter(*this, half_time, initial_value);
}

// The filter keeps the timer's address, so the timer must outlive it and stay where it is.
AlgoTimer::Filter::Filter(AlgoTimer& owner, float half_time_seconds)
    : timer(&owner), value(0.0f), half_time(half_time_seconds), needs_reset(true) {}

AlgoTimer::Filter::Filter(AlgoTimer& owner, float half_time_seconds, float initial_value)
    : timer(&owner), value(initial_value), half_time(half_time_seconds), needs_reset(false) {}

void AlgoTimer::Filter::set_half_time(float half_time_seconds) { half_time = half_time_seconds; }

// The old output is kept, so `peek` still returns it until the next sample replaces it.
void AlgoTimer::Filter::reset() { needs_reset = true; }

void AlgoTimer::Filter::reset(float output) {
  value = output;
  needs_reset = false;
}

float AlgoTimer::Filter::peek() const { return value; }

float AlgoTimer::Filter::next(float sample) {
  // The weight is worked out afresh at each call from the timer's current delta time. Calling
  // `next` once per accepted tick keeps the half time true; a second call in the same tick would
  // blend twice.
  return filter_next(value, needs_reset, sample, [this] { return timer->get_alpha(half_time); });
}

// ---------------------------------------------------------------------------------------------
// TimestampTimer

TimestampTimer::TimestampTimer(float max_runs_per_second)
    : min_period(0), delta_time(0), last_tick(0) {
  set_max_runs_per_second(max_runs_per_second);
  // Must follow the call above, which replaces the placeholder zero in `min_period`.
  delta_time = min_period;
}

bool TimestampTimer::tick(microseconds timestamp) {
  const microseconds elapsed(saturating_difference(timestamp.count(), last_tick.count()));
  // A rejected tick changes nothing, so elapsed time keeps adding up from the last accepted one.
  // At 10 runs per second the period is 100000 us: after a tick at 100000, 150000 is refused and
  // 210000 is accepted with a delta of 110000. The first accepted delta is the whole timestamp, as
  // `last_tick` starts at 0.
  if (min_period > elapsed) return false;
  delta_time = elapsed;
  last_tick = timestamp;
  return true;
}

bool TimestampTimer::tick(long seconds, int usec) {
  return tick(microseconds(saturating_microseconds(seconds, usec)));
}

microseconds TimestampTimer::get_delta_time() const { return delta_time; }

void TimestampTimer::set_max_runs_per_second(float rate) {
  // The period is truncated to whole microseconds, so 30 per second gives 33333. A rate of 0 gives
  // an infinite period, which saturates to the largest count. The delta time is untouched.
  min_period = microseconds_from_seconds(1.0f / rate);
}

float TimestampTimer::get_alpha(microseconds half_time, microseconds step) {
  const auto delta = static_cast<float>(step.count());
  const auto half = static_cast<float>(half_time.count());
  return 1.0f - std::pow(0.5f, delta / half);
}

float TimestampTimer::get_alpha(microseconds half_time) const {
  return get_alpha(half_time, delta_time);
}

float TimestampTimer::get_alpha(float half_time) const {
  // Takes seconds, unlike the overload above. Anything under one microsecond truncates to a half
  // time of 0.
  return get_alpha(microseconds_from_seconds(half_time));
}

TimestampTimer::Filter TimestampTimer::create_iir_filter(microseconds half_time) {
  return Filter(*this, half_time);
}

TimestampTimer::Filter TimestampTimer::create_iir_filter(float half_time) {
  return Filter(*this, half_time);
}

TimestampTimer::Filter TimestampTimer::create_iir_filter(microseconds half_time,
                                                         float initial_value) {
  return Filter(*this, half_time, initial_value);
}

TimestampTimer::Filter TimestampTimer::create_iir_filter(float half_time, float initial_value) {
  return Filter(*this, half_time, initial_value);
}

TimestampTimer::Filter::Filter(TimestampTimer& owner, microseconds half_time_us)
    : timer(&owner), value(0.0f), half_time(half_time_us), needs_reset(true) {}

TimestampTimer::Filter::Filter(TimestampTimer& owner, microseconds half_time_us,
                               float initial_value)
    : timer(&owner), value(initial_value), half_time(half_time_us), needs_reset(false) {}

TimestampTimer::Filter::Filter(TimestampTimer& owner, float half_time_seconds)
    : Filter(owner, microseconds_from_seconds(half_time_seconds)) {}

TimestampTimer::Filter::Filter(TimestampTimer& owner, float half_time_seconds, float initial_value)
    : Filter(owner, microseconds_from_seconds(half_time_seconds), initial_value) {}

void TimestampTimer::Filter::set_half_time(microseconds half_time_us) { half_time = half_time_us; }

void TimestampTimer::Filter::set_half_time(float half_time_seconds) {
  half_time = microseconds_from_seconds(half_time_seconds);
}

void TimestampTimer::Filter::reset() { needs_reset = true; }

void TimestampTimer::Filter::reset(float output) {
  // Clearing the mark as well makes the next sample blend into `output` instead of replacing it.
  value = output;
  needs_reset = false;
}

float TimestampTimer::Filter::peek() const { return value; }

float TimestampTimer::Filter::next(float sample) {
  return filter_next(value, needs_reset, sample, [this] { return timer->get_alpha(half_time); });
}

}  // namespace AlgoHelpers
