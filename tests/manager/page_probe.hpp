// Numbered probe messages that tell when a page has received every message
// the manager has broadcast so far.
#pragma once

#include "manager/device_manager.hpp"
#include "manager/recording.hpp"

#include <chrono>
#include <optional>
#include <vector>

namespace qv::test {

class PageProbe {
 public:
  // Broadcasts the next probe and waits until `page` has it.
  bool probe(DeviceManager& manager, EventLog& page, std::chrono::milliseconds timeout) {
    const int n = next_++;
    manager._broadcast(Json{{"type", "probe"}, {"n", n}});
    return page.wait_for([n](const Json& m) { return field(m, "n") == n; }, 0, timeout).has_value();
  }

  // Every message the manager has sent so far, once it has reached the page,
  // probes left out. Two probes, the second sent when the first has come: what
  // the loop hands itself while it serves a request joins its queue only when
  // that piece of work ends, so it can fall behind the first probe, never the
  // second. Each try waits `each` for the first probe.
  std::optional<std::vector<Json>> settle(DeviceManager& manager, EventLog& page,
                                          std::chrono::milliseconds each = std::chrono::seconds(10),
                                          int tries = 1) {
    for (int attempt = 0; attempt < tries; ++attempt) {
      if (!probe(manager, page, each)) continue;
      const int last = next_;
      if (!probe(manager, page, std::chrono::seconds(10))) return std::nullopt;
      std::vector<Json> before;
      for (const Event& event : page.events()) {
        if (field(event.message, "n") == last) break;
        if (event.type() != "probe") before.push_back(event.message);
      }
      return before;
    }
    return std::nullopt;
  }

 private:
  int next_ = 0;
};

}  // namespace qv::test
