// Algorithm helpers: numeric functions over short single-precision vectors, and two rate-limiting
// timers with first-order IIR smoothing filters.
//
// clang-format off
//   std::vector<float> bins = AlgoHelpers::linspace(0.0f, 1.0f, 5, true);  // 0, 0.25, ..., 1
//   std::vector<std::size_t> peaks = AlgoHelpers::find_peaks(spectrum, 0.2f);
//
//   AlgoHelpers::AlgoTimer timer(10.0f, 0.0f);           // at most 10 runs per second, no fps override
//   auto level = timer.create_iir_filter(0.5f);          // half time 0.5 s
//   if (timer.tick()) smoothed = level.next(measured);   // once per frame
//
//   AlgoHelpers::TimestampTimer frames(30.0f);           // the same, on frame timestamps
//   if (frames.tick(std::chrono::microseconds(capture_time_us))) { /* process the frame */ }
// clang-format on
//
// Results are fixed bit for bit: every function computes in the precision it names, sums in input
// order, and every fused multiply-add it names is one `std::fma`, so x86_64 and ARM64 agree.
//
// The vector helpers are stateless and reentrant; any thread may call them. They report no errors
// of their own: IEEE arithmetic carries infinities and NaN into the results, and the standard
// library's exceptions (memory exhaustion, a length beyond the vector's maximum size) pass
// through. Timers and filters take no locks; a timer and its filters belong to one thread.
#ifndef BLOCKSUPPORT_ALGO_HELPERS_H
#define BLOCKSUPPORT_ALGO_HELPERS_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "blocksupport_export.h"

namespace AlgoHelpers {

// ---------------------------------------------------------------------------------------------
// Vector helpers

// Returns `count` evenly spaced values from `start`: element i is start + i * step in one fused
// multiply-add, step being (stop - start) / (count - 1) with `endpoint`, so that the last element
// is `stop` up to rounding, and (stop - start) / count without it, so that `stop` is never reached.
// A count of 0 gives an empty vector and a count of 1 gives {start}.
BLOCKSUPPORT_EXPORT std::vector<float> linspace(float start, float stop, std::size_t count,
                                                bool endpoint);

// Returns `linspace(start, stop, count, true)` where count is the number of whole numbers in
// [start, stop], computed in float as floor(stop) - ceil(start) + 1. The values run from `start`
// to `stop` and need not be whole: (0.5, 3.2) gives 0.5, 1.85, 3.2. A negative or NaN count gives
// an empty vector; a count beyond the range of `std::size_t` (an infinite bound) is taken as the
// largest `std::size_t`, which the vector refuses with `std::length_error`.
BLOCKSUPPORT_EXPORT std::vector<float> linspace(float start, float stop);

// Returns `count` values spaced evenly on a logarithmic scale from `start`: element i is 10 raised
// to (log10(start) + i * step), the exponent in float with one fused multiply-add and the power in
// double, where step divides log10(stop) - log10(start) by count - 1 with `endpoint` and by count
// without it. A count of 0 or less gives an empty vector and a count of 1 gives {start}. The
// bounds are not checked: non-positive ones give 0, infinity or NaN.
BLOCKSUPPORT_EXPORT std::vector<float> geomspace(float start, float stop, int count, bool endpoint);

// Returns `value` mapped linearly from [from_low, from_high] onto [to_low, to_high]:
// (value - from_low) * ratio + to_low in one fused multiply-add, the ratio
// (to_high - to_low) / (from_high - from_low) computed first. Values outside the input range are
// extrapolated; an empty input range gives infinity or NaN.
BLOCKSUPPORT_EXPORT float remap(float value, float from_low, float from_high, float to_low,
                                float to_high);

// Returns the index of the smallest element of `values`; the first of equal minima wins and a NaN
// element is never chosen. Returns 0 for an empty vector or when `values[0]` is NaN.
BLOCKSUPPORT_EXPORT int get_index_of_smallest(const std::vector<float>& values);

// Returns the running sums of `values`, accumulated left to right in single precision: element i
// is the sum of elements 0 to i.
BLOCKSUPPORT_EXPORT std::vector<float> cumsum(const std::vector<float>& values);

// Returns `value` limited to [low, high]; `high` is applied first, so when low > high the result
// is `low`.
BLOCKSUPPORT_EXPORT int clip(int value, int low, int high);

// Returns `value` limited to [low, high]; `high` is applied first, so when low > high the result
// is `low`. A NaN value gives `low`.
BLOCKSUPPORT_EXPORT float clipf(float value, float low, float high);

// Returns `clipf` applied to each element of `values`.
BLOCKSUPPORT_EXPORT std::vector<float> clip_vec(const std::vector<float>& values, float low,
                                                float high);

// Returns each element of `values` rounded to the nearest whole number, halves away from zero
// (2.5 gives 3, -2.5 gives -3).
BLOCKSUPPORT_EXPORT std::vector<float> round_vec(const std::vector<float>& values);

// Returns each element of `values` rounded to the nearest whole number, halves away from zero, as
// an `int`. NaN gives 0; values beyond the range of `int` give its smallest or largest value.
BLOCKSUPPORT_EXPORT std::vector<int> round_floatvec_to_int(const std::vector<float>& values);

// Returns the indices, in ascending order, of the peaks of `values` found in one pass with
// hysteresis: with d = r * (largest - smallest element), a candidate must rise strictly above both
// the last valley plus d and the current candidate, and is confirmed when the signal falls more
// than d below it. On a plateau the first index is reported. The last candidate is always
// reported, also when no fall follows it, so every non-empty input yields at least one index.
BLOCKSUPPORT_EXPORT std::vector<std::size_t> find_peaks(const std::vector<float>& values, float r);

// Returns a vector of `head` converted to float followed by the elements of `values`: despite the
// name, `head` comes first.
BLOCKSUPPORT_EXPORT std::vector<float> append(int head, const std::vector<float>& values);

// Returns the population standard deviation of `values` (divisor n): the mean from a double sum,
// rounded to float; the squared differences in float; their double sum divided by n, rounded to
// float; and its single-precision square root. An empty vector gives NaN.
BLOCKSUPPORT_EXPORT float standdev(const std::vector<float>& values);

// Error reporting for blocks.
class BLOCKSUPPORT_EXPORT fe_guard {
 public:
  // Writes `message`, unchanged, as one record at level 2 of the host log, then returns; throws
  // nothing of its own. As thread-safe as the host's log function.
  void raise_error(std::string message);
};

// ---------------------------------------------------------------------------------------------
// Frame-rate timer

// Limits how often a block's work runs, on the monotonic clock, and reports the interval between
// two accepted runs in seconds. Call `tick()` once per frame and work only when it returns true.
// A frame-rate override replaces the measured interval with a fixed one.
class BLOCKSUPPORT_EXPORT AlgoTimer {
 public:
  // First-order IIR (exponential) smoothing with a half time in seconds: after a step of the
  // input, the distance between the output and the input halves every half time, at any frame
  // rate, because every sample is weighted by the timer's interval at that moment. A small value
  // object; it refers to its timer, which must outlive it.
  class BLOCKSUPPORT_EXPORT Filter {
   public:
    // A filter waiting for its first sample, which it will pass through unchanged.
    Filter(AlgoTimer& timer, float half_time);
    // A running filter whose output is `initial_value`.
    Filter(AlgoTimer& timer, float half_time, float initial_value);

    // Replaces the half time (seconds) from the next sample on; the output is kept.
    void set_half_time(float half_time);
    // Makes the next sample replace the output instead of being blended in; until then `peek()`
    // still returns the old output.
    void reset();
    // Sets the output to `value` and keeps blending from there.
    void reset(float value);
    // Returns the current output without changing anything.
    float peek() const;
    // Feeds one sample and returns the new output. A waiting filter takes the sample as it is;
    // a running one blends it in with weight a = the timer's `get_alpha(half_time)`:
    // a * sample + (1 - a) * output, the second product rounded to float first and the rest one
    // fused multiply-add. Allocates nothing.
    float next(float sample);

   private:
    AlgoTimer* timer;  // not owned
    float value;
    float half_time;  // seconds
    bool needs_reset;
  };

  // A timer allowing at most `max_runs_per_second` runs per second, whose interval starts as
  // 1 / max_runs_per_second, then `override_fps(fps_override)`. Its first tick measures from the
  // clock's zero point, so it is accepted (unless the minimum period exceeds the clock's current
  // reading) and reports that reading as its interval. A rate of 0 accepts no tick; a negative one
  // accepts every tick.
  AlgoTimer(float max_runs_per_second, float fps_override);

  // Returns whether this call is a run: true when at least the minimum period has passed since
  // the last accepted tick, measured on the steady clock in whole microseconds (truncated) and
  // converted to float seconds. An interval exactly equal to the minimum period is accepted. An
  // accepted tick becomes the new reference and, without an override, sets the interval; a
  // rejected one changes nothing, so it does not delay the next run. Allocates nothing.
  bool tick();

  // Returns the interval in seconds reported to callers and filters: the last accepted measured
  // interval, or 1 / fps while a frame-rate override is active.
  float get_delta_time() const;

  // With fps > 0, fixes the reported interval at 1 / fps from now on. Otherwise (zero, negative,
  // NaN) removes the override and keeps the current interval until the next accepted tick.
  void override_fps(float fps);

  // Sets the minimum period between runs to 1 / rate seconds, from the next tick on.
  void set_max_runs_per_second(float rate);

  // Returns the weight of a new sample for a step of `delta_time` with a half time of `half_time`
  // (both in seconds): 1 - 0.5 ^ (delta_time / half_time) in single precision. A step of one half
  // time gives 0.5; a half time of 0 gives 1 for any positive step.
  static float get_alpha(float half_time, float delta_time);

  // Returns `get_alpha(half_time, get_delta_time())`.
  float get_alpha(float half_time) const;

  // Returns a filter on this timer with `half_time` seconds, waiting for its first sample.
  Filter create_iir_filter(float half_time);
  // Returns a running filter on this timer with `half_time` seconds and output `initial_value`.
  Filter create_iir_filter(float half_time, float initial_value);

 private:
  bool fps_overridden;
  float min_period;  // seconds
  float delta_time;  // seconds
  std::chrono::steady_clock::time_point last_tick;
};

// ---------------------------------------------------------------------------------------------
// Timestamp timer

// The twin of `AlgoTimer` for blocks that know each frame's time: it is given the timestamp on
// every tick and reads no clock, so runs are limited and intervals measured in the time base of
// the data, also when frames are replayed faster or slower than real time. All times are integer
// microseconds. Overloads taking float seconds convert them by multiplying by 1e6 in single
// precision and truncating toward zero (0.5 s gives 500000 us); a result beyond the 64-bit range
// saturates to its smallest or largest count, and NaN gives 0.
class BLOCKSUPPORT_EXPORT TimestampTimer {
 public:
  // The same smoothing filter as `AlgoTimer::Filter`, with its half time in microseconds. A small
  // value object; it refers to its timer, which must outlive it.
  class BLOCKSUPPORT_EXPORT Filter {
   public:
    // A filter waiting for its first sample, which it will pass through unchanged.
    Filter(TimestampTimer& timer, std::chrono::microseconds half_time);
    // A running filter whose output is `initial_value`.
    Filter(TimestampTimer& timer, std::chrono::microseconds half_time, float initial_value);
    // As above, with the half time in seconds.
    Filter(TimestampTimer& timer, float half_time);
    Filter(TimestampTimer& timer, float half_time, float initial_value);

    // Replace the half time from the next sample on; the output is kept.
    void set_half_time(std::chrono::microseconds half_time);
    void set_half_time(float half_time);  // seconds
    // Makes the next sample replace the output instead of being blended in; until then `peek()`
    // still returns the old output.
    void reset();
    // Sets the output to `value` and keeps blending from there.
    void reset(float value);
    // Returns the current output without changing anything.
    float peek() const;
    // Feeds one sample and returns the new output, as `AlgoTimer::Filter::next` does, with
    // a = the timer's `get_alpha(half_time)`. Allocates nothing.
    float next(float sample);

   private:
    TimestampTimer* timer;  // not owned
    float value;
    std::chrono::microseconds half_time;
    bool needs_reset;
  };

  // A timer allowing at most `max_runs_per_second` runs per second (see
  // `set_max_runs_per_second`), whose interval starts as the minimum period and whose reference
  // timestamp is 0, so the first tick is accepted whenever its timestamp is at least the minimum
  // period.
  explicit TimestampTimer(float max_runs_per_second);

  // Returns whether the frame at `timestamp` is a run: true when it is at least the minimum period
  // after the last accepted timestamp (exactly the minimum period is accepted). An accepted tick
  // sets the interval and becomes the new reference; a rejected one changes nothing. Timestamps
  // are expected to increase; an earlier one is rejected, and so are later ones until the minimum
  // period has passed since the last accepted one. A difference beyond the 64-bit range
  // saturates. Integer arithmetic only; allocates nothing.
  bool tick(std::chrono::microseconds timestamp);

  // Returns `tick` of seconds * 1000000 + usec microseconds, as from a seconds-and-microseconds
  // time value; `usec` may be negative (2 s and -1 us is 1999999 us). A sum beyond the 64-bit
  // range saturates.
  bool tick(long seconds, int usec);

  // Returns the interval between the last two accepted ticks, or the minimum period before the
  // first.
  std::chrono::microseconds get_delta_time() const;

  // Sets the minimum period between runs to 1 / rate seconds (in float), converted to
  // microseconds: rate 30 gives 33333 us, rate 10 gives 100000 us. A rate of 0 gives the largest
  // period, so no tick is accepted; a negative rate accepts every tick.
  void set_max_runs_per_second(float rate);

  // Returns the weight of a new sample for a step of `delta_time` with a half time of
  // `half_time`: 1 - 0.5 ^ (delta / half), each count converted to float on its own, the quotient
  // and power in single precision. A step of one half time gives 0.5.
  static float get_alpha(std::chrono::microseconds half_time, std::chrono::microseconds delta_time);
  // Returns `get_alpha(half_time, get_delta_time())`.
  float get_alpha(std::chrono::microseconds half_time) const;
  // As above, with the half time in seconds.
  float get_alpha(float half_time) const;

  // Return a filter on this timer, waiting for its first sample.
  Filter create_iir_filter(std::chrono::microseconds half_time);
  Filter create_iir_filter(float half_time);  // seconds
  // Return a running filter on this timer whose output is `initial_value`.
  Filter create_iir_filter(std::chrono::microseconds half_time, float initial_value);
  Filter create_iir_filter(float half_time, float initial_value);  // seconds

 private:
  std::chrono::microseconds min_period;
  std::chrono::microseconds delta_time;
  std::chrono::microseconds last_tick;
};

}  // namespace AlgoHelpers

#endif  // BLOCKSUPPORT_ALGO_HELPERS_H
