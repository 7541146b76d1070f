// The tool's web service on a free loopback port: the device manager, its
// routes and the live channel, served by the real server on its own thread.
#pragma once

#include "manager/device_manager.hpp"
#include "routes/routes.hpp"
#include "web/server.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qv::test {

class Service {
 public:
  explicit Service(const std::filesystem::path& log_directory, PortOpeners openers = {})
      : manager_(std::make_unique<DeviceManager>(log_directory, std::move(openers))),
        server_(std::make_unique<web::Server>(router_, web::Server::Options{.address = "127.0.0.1", .port = 0})) {
    routes::add_device_routes(router_, *manager_, server_->workers());
    if (auto listening = server_->listen(); !listening) throw std::runtime_error(listening.error().text);
    thread_ = std::thread([this] { server_->run(); });
  }

  // The server goes before the manager: its connections unregister from the
  // manager as they end, and nothing is handed to a loop that is gone.
  ~Service() {
    manager_->set_event_loop([](std::function<void()>) { return false; });
    server_->stop();
    thread_.join();
    server_.reset();
    manager_.reset();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  DeviceManager& manager() { return *manager_; }
  unsigned short port() const { return server_->port(); }

 private:
  web::Router router_;
  std::unique_ptr<DeviceManager> manager_;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
};

}  // namespace qv::test
