// The HART routes: connecting and disconnecting the modem, the six commands,
// the accumulated device data and the transaction log. Connects and commands
// wait on the device and run on a worker thread, and so does the disconnect,
// which may wait for a connect; the rest runs inline.
#include "routes/routes.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace qv::routes {
namespace {

using web::Request;
using web::Response;
using web::Task;
namespace param = web::param;


// The manager operation of a supported command number, none for any other.
std::optional<std::function<std::optional<Json>()>> command_operation(DeviceManager& manager, std::int64_t cmd_num,
                                                                      std::int64_t polling_address) {
  // Only the low six bits of a polling address count, so any whole number
  // may be passed on.
  const int address = static_cast<int>(polling_address & 0x3F);
  switch (cmd_num) {
    case 0: return [&manager, address] { return manager.hart_cmd0(address); };
    case 1: return [&manager] { return manager.hart_cmd1(); };
    case 2: return [&manager] { return manager.hart_cmd2(); };
    case 3: return [&manager] { return manager.hart_cmd3(); };
    case 147: return [&manager] { return manager.hart_cmd147(); };
    case 151: return [&manager] { return manager.hart_cmd151(); };
    default: return std::nullopt;
  }
}

Task<Response> connect_hart(DeviceManager& manager, web::WorkerPool& workers, Request request) {
  const std::string port = request.params.text("port");
  const bool connected = co_await web::on_worker(workers, [&] { return manager.connect_hart(port); });
  Json answer = Json::object();
  answer["success"] = connected;
  answer["port"] = port;
  co_return Response::json(answer);
}

Task<Response> hart_command(DeviceManager& manager, web::WorkerPool& workers, Request request) {
  const std::int64_t cmd_num = request.params.integer("cmd_num");
  auto operation = command_operation(manager, cmd_num, request.params.integer("polling_address"));
  // Nothing goes to the device for a number it is not asked about.
  if (!operation) co_return Response::json(error_answer("Command " + std::to_string(cmd_num) + " not supported"));
  std::optional<Json> summary = co_await web::on_worker(workers, std::move(*operation));
  co_return Response::json(summary ? *summary : error_answer("No response"));
}

// On a worker: a connect under way is waited for (it may be waiting up to
// 2.5 s for its port), and the loop serves the pages meanwhile. An exchange
// in progress is not waited for.
Task<Response> disconnect_hart(DeviceManager& manager, web::WorkerPool& workers, Request) {
  co_await web::on_worker(workers, [&] { manager.disconnect_hart(); });
  co_return Response::json(success_answer());
}

// After a disconnect the link still holds its data; this reports it closed.
Task<Response> hart_data(DeviceManager& manager, Request) {
  if (!manager.hart.is_connected()) co_return Response::json(error_answer("HART not connected"));
  co_return Response::json(manager.hart.hart_data().to_dict());
}

// A negative limit gives the whole log, as 0 does; so does a limit beyond
// the log's capacity.
Task<Response> hart_transactions(DeviceManager& manager, Request request) {
  const std::int64_t limit =
      std::clamp<std::int64_t>(request.params.integer("limit"), 0, std::numeric_limits<int>::max());
  co_return Response::json(manager.hart.get_transactions(static_cast<int>(limit)));
}

}  // namespace

void add_hart_routes(web::Router& router, DeviceManager& manager, web::WorkerPool& workers) {
  DeviceManager* m = &manager;
  web::WorkerPool* pool = &workers;

  router.post("/api/hart/connect", {param::text("port")},
              [m, pool](Request request) { return connect_hart(*m, *pool, std::move(request)); });
  router.post("/api/hart/disconnect", {},
              [m, pool](Request request) { return disconnect_hart(*m, *pool, std::move(request)); });
  router.post("/api/hart/cmd/{cmd_num}", {param::integer("polling_address", 0)},
              [m, pool](Request request) { return hart_command(*m, *pool, std::move(request)); });
  router.get("/api/hart/data", {}, [m](Request request) { return hart_data(*m, std::move(request)); });
  router.get("/api/hart/transactions", {param::integer("limit", 50)},
             [m](Request request) { return hart_transactions(*m, std::move(request)); });
}

}  // namespace qv::routes
