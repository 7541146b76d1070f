#include "routes/routes.hpp"

namespace qv::routes {

void add_device_routes(web::Router& router, DeviceManager& manager, web::WorkerPool& workers) {
  add_analyzer_routes(router, manager, workers);
  add_modbus_routes(router, manager, workers);
  add_hart_routes(router, manager, workers);
}

}  // namespace qv::routes
