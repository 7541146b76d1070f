// A point where a thread of the code under test stops until the test lets it
// go on. Every wait gives up after ten seconds, so a fault shows as a failed
// check, never as a test that hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv::test {

class Gate {
 public:
  static constexpr std::chrono::seconds LIMIT{10};

  // From the code under test: stops here until released; false when the
  // gate was never released.
  bool hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, LIMIT, [&] { return released_; });
  }
  // From the test: true once a thread has stopped at the gate.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, LIMIT, [&] { return held_; });
  }
  // Lets every thread at the gate, and any that comes later, go on.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace qv::test
