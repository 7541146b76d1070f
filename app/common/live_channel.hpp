// What the device manager needs of the web layer to reach the open pages.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qv {

// One page connected to the live channel.
class LiveClient {
 public:
  virtual ~LiveClient() = default;
  // Queues one text message for this page. Called on the event loop thread
  // only; never waits for the page.
  virtual void send(std::shared_ptr<const std::string> text) = 0;
};

// Schedules a function to run on the event loop thread, from any thread.
// Returns false when the loop no longer takes work.
using LoopPost = std::function<bool(std::function<void()>)>;

}  // namespace qv
