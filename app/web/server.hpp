// The HTTP/1.1 and WebSocket server: one event-loop thread that runs every
// handler's loop part and every live-channel write, and a pool of worker
// threads for calls that block.
#pragma once

#include "common/live_channel.hpp"
#include "common/result.hpp"
#include "web/async.hpp"
#include "web/router.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace qv::web {

class Server {
 public:
  struct Options {
    std::string address = "0.0.0.0";
    unsigned short port = 8200;  // 0: any free port (tests)
    std::size_t workers = 16;
    // A live-channel page whose oldest message not yet sent is older than
    // this when another comes is closed.
    std::chrono::milliseconds live_max_lag{30000};
    // A live-channel page that sends nothing, not even the answer to a ping,
    // for this long is closed; it is pinged after half of it.
    std::chrono::milliseconds live_ping_timeout{60000};
  };

  // The router is kept by reference and must not change once run() started.
  // Destroying the server ends the connections still open, and their
  // on_close hooks run then: what the hooks use must outlive the server.
  Server(const Router& router, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. The error names the address and the system's reason.
  Status listen();
  // The port listened on (the one chosen for port 0).
  unsigned short port() const;

  // Runs the router's start-up hooks on the loop, then serves on the calling
  // thread until stop().
  void run();
  // Ends run(); callable from any thread.
  void stop();

  WorkerPool& workers();
  // Schedules work on the loop from any thread.
  LoopPost loop_post();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::web
