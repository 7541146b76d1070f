// GET /api/mqtt/status: the MQTT publisher's state, read by the page every
// few seconds. The route sees only the status, never the publisher's settings.
#include "routes/routes.hpp"

#include <utility>

namespace qv::routes {

void add_mqtt_routes(web::Router& router, std::function<Json()> mqtt_status) {
  router.get("/api/mqtt/status", {}, [status = std::move(mqtt_status)](web::Request) -> web::Task<web::Response> {
    co_return web::Response::json(status());
  });
}

}  // namespace qv::routes
