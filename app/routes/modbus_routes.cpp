// The Modbus routes: polling, one measurement on demand, the two settings and
// the transaction log. Each makes one call, into the manager or, where the
// manager adds nothing, into its Modbus link: inline on the event loop for
// the short calls, on a worker thread for the exchanges with the device.
#include "routes/routes.hpp"

#include <algorithm>
#include <cstdint>

namespace qv::routes {
namespace {

using web::Request;
using web::Response;
using web::Task;
namespace param = web::param;

// The layer's refusal of a poll interval below zero, in the form of its
// other parameter refusals.
Response negative_interval_refusal() {
  Json problem = Json::object();
  problem["loc"] = Json::array({"query", "interval"});
  problem["msg"] = "Input should be greater than or equal to 0";
  problem["type"] = "greater_than_equal";
  Json body = Json::object();
  body["detail"] = Json::array({std::move(problem)});
  return Response::json(body, 422);
}

}  // namespace

void add_modbus_routes(web::Router& router, DeviceManager& manager, web::WorkerPool& workers) {
  DeviceManager* m = &manager;
  web::WorkerPool* pool = &workers;

  // Non-finite intervals never get here: the layer refuses them as numbers.
  router.post("/api/modbus/poll/start", {param::decimal("interval", 1.0)}, [m](Request request) -> Task<Response> {
    const double interval = request.params.decimal("interval");
    if (interval < 0.0) co_return negative_interval_refusal();
    m->modbus_start_polling(interval);
    co_return Response::json(success_answer());
  });
  // Holds the loop until the poller has ended, at most 3.0 s.
  router.post("/api/modbus/poll/stop", {}, [m](Request) -> Task<Response> {
    m->modbus_stop_polling();
    co_return Response::json(success_answer());
  });
  // Straight to the link: the pages see this measurement only in the next
  // snapshot, as modbus_latest.
  router.post("/api/modbus/read", {}, [m, pool](Request) -> Task<Response> {
    auto measurement = co_await web::on_worker(*pool, [m] { return m->modbus.read_measurements(); });
    co_return Response::json(measurement ? measurement->to_dict() : error_answer("No response"));
  });
  // A GET, but it talks to the device and tells every page: no other site may ask for it.
  router.get(
      "/api/modbus/settings", {},
      [m, pool](Request) -> Task<Response> {
        auto settings = co_await web::on_worker(*pool, [m] { return m->modbus_read_settings(); });
        co_return Response::json(settings ? settings->to_dict() : error_answer("No response"));
      },
      {.changes_state = true});
  router.post("/api/modbus/settings/pv_range", {param::decimal("value")}, [m, pool](Request request) -> Task<Response> {
    const double value = request.params.decimal("value");
    const bool written = co_await web::on_worker(*pool, [m, value] { return m->modbus_write_pv_range(value); });
    co_return Response::json(success_answer(written));
  });
  router.post("/api/modbus/settings/pv_damping", {param::decimal("value")},
              [m, pool](Request request) -> Task<Response> {
                const double value = request.params.decimal("value");
                const bool written =
                    co_await web::on_worker(*pool, [m, value] { return m->modbus_write_pv_damping(value); });
                co_return Response::json(success_answer(written));
              });
  // A negative limit gives the whole log, as 0 does; any limit beyond the
  // log's capacity gives the whole log too.
  router.get("/api/modbus/transactions", {param::integer("limit", 50)}, [m](Request request) -> Task<Response> {
    const std::int64_t limit = std::clamp<std::int64_t>(request.params.integer("limit"), 0,
                                                        static_cast<std::int64_t>(ModbusConnection::MAX_TRANSACTIONS));
    co_return Response::json(m->modbus.get_transactions(static_cast<int>(limit)));
  });
}

}  // namespace qv::routes
