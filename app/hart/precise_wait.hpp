// Waits that end close to their deadline on the monotonic clock.
//
// A plain sleep ends late by the scheduler's wake-up latency (typically
// 0.1 ms, a few ms under load). The modem's line turnaround is timed from the
// baud rate, so the wait sleeps to shortly before its deadline and yields the
// processor for the rest.
#pragma once

#include <chrono>
#include <thread>

namespace qv {

using SteadyClock = std::chrono::steady_clock;

// How long before the deadline the sleep ends; it covers the usual wake-up
// latency, which the yielding then does not have to make up for.
inline constexpr std::chrono::microseconds PRECISE_WAIT_MARGIN{1000};

// Waits until `deadline`: `coarse(time_point)` sleeps until a time point and
// returns false when the wait is cut short, and then this returns false at
// once; otherwise it returns true no earlier than the deadline.
template <class CoarseWait>
bool wait_until_precise(SteadyClock::time_point deadline, CoarseWait&& coarse) {
  const auto wake = deadline - PRECISE_WAIT_MARGIN;
  if (SteadyClock::now() < wake && !coarse(wake)) return false;
  while (SteadyClock::now() < deadline) std::this_thread::yield();
  return true;
}

inline void sleep_until_precise(SteadyClock::time_point deadline) {
  wait_until_precise(deadline, [](SteadyClock::time_point t) {
    std::this_thread::sleep_until(t);
    return true;
  });
}

}  // namespace qv
