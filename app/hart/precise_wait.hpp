// Waits that end close to their deadline on the monotonic clock.
//
// A plain sleep ends late by the scheduler's wake-up latency (about 0.1 ms
// on an idle Linux machine, mostly timer slack). The modem's line turnaround
// is timed from the baud rate, so the waiter learns that latency from its own
// sleeps, sleeps that much less than asked, and spins the few microseconds
// left. The spin does not yield: under load a yield hands the processor to
// another thread for a whole time slice (milliseconds), and a long spin is
// preempted for as long, which is why the spin is kept short.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace qv {

using SteadyClock = std::chrono::steady_clock;

class PreciseWaiter {
 public:
  // Waits until `deadline`: `coarse(time_point)` sleeps until a time point
  // and returns false when the wait is cut short, and then this returns false
  // at once; otherwise it returns true, never before the deadline.
  template <class CoarseWait>
  bool wait_until(SteadyClock::time_point deadline, CoarseWait&& coarse) {
    const std::int64_t latency = latency_ns_.load(std::memory_order_relaxed);
    const auto wake = deadline - std::chrono::nanoseconds(latency) - CUSHION;
    if (SteadyClock::now() < wake) {
      if (!coarse(wake)) return false;
      learn(latency, SteadyClock::now() - wake);
    }
    while (SteadyClock::now() < deadline) {
    }
    return true;
  }

  void sleep_until(SteadyClock::time_point deadline) {
    wait_until(deadline, [](SteadyClock::time_point t) {
      std::this_thread::sleep_until(t);
      return true;
    });
  }

  std::chrono::nanoseconds wake_latency() const {
    return std::chrono::nanoseconds(latency_ns_.load(std::memory_order_relaxed));
  }

 private:
  // Spun beyond the learned latency, so that a slightly later wake-up than
  // usual still ends on time.
  static constexpr std::chrono::nanoseconds CUSHION{20'000};
  // A wake-up later than this is a preemption, not the platform's latency;
  // learning it whole would make every later spin long.
  static constexpr std::int64_t LATENCY_CAP_NS = 1'000'000;

  void learn(std::int64_t latency, SteadyClock::duration late) {
    const std::int64_t seen =
        std::clamp<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(late).count(), 0, LATENCY_CAP_NS);
    latency_ns_.store(latency + (seen - latency) / 8, std::memory_order_relaxed);
  }

  std::atomic<std::int64_t> latency_ns_{100'000};
};

}  // namespace qv
