/*
 * Builds the small JSON answers the route handlers share, and registers the device routes by
 * handing the same router and manager to each group's own function in turn.
 */
#include "routes/routes.hpp"

namespace qv::routes {

Json success_answer(bool success) {
  Json answer = Json::object();
  answer["success"] = success;
  return answer;
}

Json error_answer(const std::string& text) {
  Json answer = Json::object();
  answer["error"] = text;
  return answer;
}

void add_device_routes(web::Router& router, DeviceManager& manager, web::WorkerPool& workers) {
  add_analyzer_routes(router, manager, workers);
  add_modbus_routes(router, manager, workers);
  add_hart_routes(router, manager, workers);
  add_log_file_routes(router, manager);
}

}  // namespace qv::routes
