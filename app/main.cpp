// The QV-270-K Tool: serves the browser page and its routes on port 8200 and
// opens the user's browser on it.
#include "manager/device_manager.hpp"
#include "mqtt/mqtt_publisher.hpp"
#include "mqtt/mqtt_setup.hpp"
#include "routes/routes.hpp"
#include "sim/simulator.hpp"
#include "web/frame_routes.hpp"
#include "web/launcher.hpp"
#include "web/log.hpp"
#include "web/server.hpp"
#include "web/static_files.hpp"

#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// How the server ended: why it could not start or failed (already in the
// log; empty when it simply stopped), and the exit status that goes with it.
struct ServerEnd {
  int exit_status = 0;
  std::string failure;
};

ServerEnd failed(int exit_status, std::string failure) {
  qv::web::log_error(failure);
  return {exit_status, std::move(failure)};
}

// Runs the HTTP server with the web application on 0.0.0.0:8200; returns when
// it has stopped or could not start.
// In demo mode the simulated analyzer's ports join the real ones.
ServerEnd start_server(bool demo, const std::optional<qv::mqtt::MqttSettings>& mqtt_settings) {
  qv::web::Router router;
  qv::web::Server server(router, {.address = "0.0.0.0", .port = qv::web::SERVER_PORT});
  // Like the manager, the simulator lives until the process ends.
  static std::optional<qv::sim::Simulator> simulator;
  if (demo) simulator.emplace();
  qv::web::add_frame_routes(router, qv::web::find_static_dir(),
                            demo ? [] { return simulator->port_records(); } : std::function<std::vector<qv::PortRecord>()>{});
  qv::PortOpeners openers;
  if (demo) openers = {simulator->opener(), simulator->opener(), simulator->opener()};
  // Made before the manager, so it outlives the manager's last broadcast.
  static std::unique_ptr<qv::mqtt::MqttPublisher> publisher;
  if (mqtt_settings) {
    auto started = qv::mqtt::MqttPublisher::start(*mqtt_settings, QV_TOOL_VERSION);
    if (!started) return failed(2, started.error().text);
    publisher = std::move(*started);
  }
  // The one device manager lives until the process ends, so it outlasts the
  // server, whose live-channel connections unregister from it as they end.
  static qv::DeviceManager manager(std::nullopt, std::move(openers));
  qv::routes::add_device_routes(router, manager, server.workers());
  if (demo) qv::routes::add_demo_routes(router, *simulator);
  if (publisher) {
    manager.set_event_observer([](const qv::Json& message, const std::shared_ptr<const std::string>& text) {
      publisher->offer(message, text);
    });
  }
  qv::routes::add_mqtt_routes(router, [] {
    return (publisher ? publisher->status() : qv::mqtt::MqttStatus{}).to_dict();
  });
  if (auto listening = server.listen(); !listening) return failed(1, listening.error().text);
  ServerEnd end;
  try {
    server.run();
  } catch (const std::exception& e) {
    end = failed(1, e.what());
  }
  // The links' threads may still report while the server goes away.
  manager.set_event_loop({});
  return end;
}

int run_headless(bool open_browser, bool demo, const std::optional<qv::mqtt::MqttSettings>& mqtt_settings) {
  if (open_browser) {
    qv::web::open_browser_later(std::string(qv::web::LOCAL_PAGE_ADDRESS), qv::web::BROWSER_DELAY);
  }
  std::cout << "QV-270-K Tool starting at " << qv::web::LOCAL_PAGE_ADDRESS << std::endl;
  return start_server(demo, mqtt_settings).exit_status;
}

}  // namespace

int main(int argc, char** argv) {
  qv::web::attach_console();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto switches = qv::web::parse_switches(args);
  const auto plan = qv::web::choose_launch(switches, qv::web::HAS_CONTROL_WINDOW);
  const auto mqtt_settings = qv::mqtt::load_settings(args);
  if (!mqtt_settings) qv::web::log_error(mqtt_settings.error().text);
  if constexpr (qv::web::HAS_CONTROL_WINDOW) {
    if (plan.mode == qv::web::LaunchMode::window) {
      // Started from the desktop there is no console: the window says why
      // nothing is served.
      return qv::web::run_gui([demo = switches.demo, mqtt_settings] {
        return mqtt_settings ? start_server(demo, *mqtt_settings).failure : mqtt_settings.error().text;
      });
    }
  }
  if (!mqtt_settings) return 2;
  return run_headless(plan.open_browser, switches.demo, *mqtt_settings);
}
