// The acceptance rule of `AlgoHelpers::AlgoTimer::tick`, apart from its clock read, so that the
// library's tests can drive it with chosen time points. Not installed and not exported: the
// library and each test that includes this header compile their own copies of these functions.
#ifndef BLOCKSUPPORT_ALGO_TIMER_TICK_H
#define BLOCKSUPPORT_ALGO_TIMER_TICK_H

#include <chrono>

namespace AlgoHelpers {
namespace timer_internal {

using TimePoint = std::chrono::steady_clock::time_point;

// Returns the time from `from` to `to` in seconds: the whole microseconds between them
// (truncated toward zero), multiplied by 1e-6 in double precision and rounded to float.
inline float elapsed_seconds(TimePoint from, TimePoint to) {
  const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(to - from);
  return static_cast<float>(static_cast<double>(microseconds.count()) * 1e-6);
}

// Returns whether a tick at `now` is a run for a timer whose last accepted tick was `last_tick`:
// true unless `min_period` exceeds the elapsed time. On a run, `last_tick` becomes `now` and,
// unless `fps_overridden`, `delta_time` the elapsed time; otherwise nothing changes.
inline bool accept_tick(TimePoint now, float min_period, bool fps_overridden, float& delta_time,
                        TimePoint& last_tick) {
  const float elapsed = elapsed_seconds(last_tick, now);
  if (min_period > elapsed) return false;
  if (!fps_overridden) delta_time = elapsed;
  last_tick = now;
  return true;
}

}  // namespace timer_internal
}  // namespace AlgoHelpers

#endif  // BLOCKSUPPORT_ALGO_TIMER_TICK_H
