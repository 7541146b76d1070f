// The web application as the tool builds it (frame routes, device routes on a
// device manager that opens nothing, the live channel), with an event loop
// and a worker pool to run its handlers on, made once per fuzzing process.
#pragma once

#include "manager/device_manager.hpp"
#include "routes/routes.hpp"
#include "web/frame_routes.hpp"
#include "web/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>

namespace qv::fuzz {

struct App {
  App() : log_dir(std::filesystem::temp_directory_path() / "qv270k-fuzz-logs"), manager(log_dir) {
    web::add_frame_routes(router, QV_STATIC_DIR);
    routes::add_device_routes(router, manager, workers);
    for (const auto& hook : router.startup_hooks()) {
      hook([this](std::function<void()> fn) {
        boost::asio::post(loop, std::move(fn));
        return true;
      });
    }
  }

  // Runs the task on the loop until it and everything it started have ended.
  template <class Awaitable>
  void run(Awaitable task) {
    boost::asio::co_spawn(loop, std::move(task), boost::asio::detached);
    loop.restart();
    loop.run();
  }

  static App& instance() {
    static App app;
    return app;
  }

  std::filesystem::path log_dir;
  boost::asio::io_context loop;
  boost::asio::thread_pool workers{2};
  DeviceManager manager;
  web::Router router;
};

}  // namespace qv::fuzz
