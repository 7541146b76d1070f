// The device routes of the web application: the state, live-channel and
// analyzer routes, with the Modbus and HART routes beside them, all on the
// one DeviceManager.
#pragma once

#include "manager/device_manager.hpp"
#include "web/async.hpp"
#include "web/router.hpp"

#include <functional>

namespace qv::sim {
class Simulator;
}

namespace qv::routes {

// The answers the route files share: {"success": <success>} and {"error": <text>}.
Json success_answer(bool success = true);
Json error_answer(const std::string& text);

// Every device route, the live channel /ws and the start-up hook that hands
// the event loop to `manager`. Blocking calls run on `workers`. Both must
// outlive the router.
void add_device_routes(web::Router& router, DeviceManager& manager, web::WorkerPool& workers);

// State, history, primary link, terminal commands, streaming, logging, /ws
// and the start-up hook (analyzer_routes.cpp).
void add_analyzer_routes(web::Router& router, DeviceManager& manager, web::WorkerPool& workers);

// Polling, single reads, the two settings and the transaction log of the
// Modbus link (modbus_routes.cpp).
void add_modbus_routes(web::Router& router, DeviceManager& manager, web::WorkerPool& workers);

// The HART modem's connect and disconnect, commands, data and transaction
// log (hart_routes.cpp).
void add_hart_routes(web::Router& router, DeviceManager& manager, web::WorkerPool& workers);

// The CSV files of the logger's folder: the listing and each file's download
// (log_file_routes.cpp).
void add_log_file_routes(web::Router& router, DeviceManager& manager);

// The simulated analyzer's steering commands and state, under /api/demo/
// (demo_routes.cpp); added only in demo mode.
void add_demo_routes(web::Router& router, sim::Simulator& simulator);

// GET /api/mqtt/status, answered with what `mqtt_status` returns
// (mqtt_routes.cpp).
void add_mqtt_routes(web::Router& router, std::function<Json()> mqtt_status);

}  // namespace qv::routes
