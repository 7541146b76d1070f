// A thread that waits while a port is open for its device to go away, so a
// link notices an adapter pulled out between exchanges, not at the next one.
#pragma once

#include "serial/serial_port.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace qv {

class GoneWatch {
 public:
  // Calls `on_gone` once, on the watch's thread, when the device goes away;
  // ends without a call when the port is closed.
  GoneWatch(std::shared_ptr<SerialPort> port, std::function<void()> on_gone)
      : finished_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = std::thread([port = std::move(port), on_gone = std::move(on_gone), finished = finished_] {
      if (port->wait_gone()) on_gone();
      finished->store(true);
    });
  }
  // Waits for the thread, so the port must be closed first. From within
  // `on_gone` the thread is let go: it touches nothing of this object after.
  ~GoneWatch() {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  GoneWatch(const GoneWatch&) = delete;
  GoneWatch& operator=(const GoneWatch&) = delete;

  // The thread has nothing left to do; destroying the watch does not wait.
  bool finished() const { return finished_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> finished_;
  std::thread thread_;
};

}  // namespace qv
