// A thread that waits while a port is open for its device to go away, so a
// link notices an adapter pulled out between exchanges, not at the next one.
#pragma once

#include "serial/serial_port.hpp"

#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace qv {

class GoneWatch {
 public:
  // Calls `on_gone` once, on the watch's thread, with the port's error when
  // the device goes away; ends without a call when the port is closed.
  GoneWatch(std::shared_ptr<SerialPort> port, std::function<void(const Error&)> on_gone)
      : thread_([port = std::move(port), on_gone = std::move(on_gone)] {
          if (auto gone = port->wait_gone()) on_gone(*gone);
        }) {}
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

 private:
  std::thread thread_;
};

}  // namespace qv
