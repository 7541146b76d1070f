// The routes of the state, the history, the primary link, terminal commands,
// streaming and logging, and the live channel. Each makes one call into the
// manager or its logger: inline on the event loop for short calls, on a
// worker thread for calls that wait on the device.
#include "routes/routes.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace qv::routes {
namespace {

using web::Request;
using web::Response;
using web::Task;
namespace param = web::param;

// The prefix of a terminal command on the live channel, letter case exact.
constexpr std::string_view LIVE_COMMAND_PREFIX = "cmd:";


Task<Response> connect(DeviceManager& manager, web::WorkerPool& workers, Request request) {
  const std::string port = request.params.text("port");
  const std::string mode = request.params.text("mode");
  const bool connected = co_await web::on_worker(workers, [&] { return manager.connect_primary(port, mode); });
  if (connected && (mode == DeviceManager::MODE_USB || mode == DeviceManager::MODE_RS485_TERMINAL)) {
    co_await web::sleep_for(DeviceManager::LOG_STOP_PAUSE);
    // The identity reaches the pages as an event message, not in this answer.
    co_await web::on_worker(workers, [&] { manager.get_device_info(); });
  }
  Json answer = Json::object();
  answer["success"] = connected;
  answer["port"] = port;
  answer["mode"] = mode;
  co_return Response::json(answer);
}

Task<Response> command(DeviceManager& manager, web::WorkerPool& workers, Request request) {
  const std::string command_text = request.params.text("command");
  std::string response = co_await web::on_worker(workers, [&] { return manager.send_command(command_text); });
  Json answer = Json::object();
  answer["command"] = command_text;
  answer["response"] = std::move(response);
  co_return Response::json(answer);
}

// One text message of a live-channel client. The connection reads its next
// message only when this has finished, so one client's commands run one
// after another. The response reaches every page as terminal messages.
Task<> live_text(DeviceManager& manager, web::WorkerPool& workers, std::string text) {
  if (!text.starts_with(LIVE_COMMAND_PREFIX)) co_return;
  std::string command_text = text.substr(LIVE_COMMAND_PREFIX.size());
  co_await web::on_worker(workers, [&] { manager.send_command(command_text); });
}

// Hands the running event loop to the manager, once, before the first request.
void startup(DeviceManager& manager, LoopPost loop) { manager.set_event_loop(std::move(loop)); }

// The live channel: every page registered while its connection lasts, its
// "cmd:" texts run as terminal commands.
web::LiveHandlers websocket_endpoint(DeviceManager& manager, web::WorkerPool& workers) {
  DeviceManager* m = &manager;
  web::WorkerPool* pool = &workers;
  return web::LiveHandlers{
      .on_open = [m](const std::shared_ptr<LiveClient>& client) { m->register_ws(client); },
      .on_text = [m, pool](std::shared_ptr<LiveClient>, std::string text) {
        return live_text(*m, *pool, std::move(text));
      },
      .on_close = [m](const std::shared_ptr<LiveClient>& client) { m->unregister_ws(client); },
  };
}

// A handler that runs `call` inline and answers with its JSON.
template <class Call>
web::Handler inline_json(Call call) {
  return [call = std::move(call)](Request request) -> Task<Response> {
    co_return Response::json(call(request));
  };
}

// The same with `call` on a worker, for work that waits (for the disk, for
// the links' threads) while the loop serves the pages.
template <class Call>
web::Handler worker_json(web::WorkerPool& workers, Call call) {
  return [&workers, call = std::move(call)](Request request) -> Task<Response> {
    co_return Response::json(co_await web::on_worker(workers, [&] { return call(request); }));
  };
}

}  // namespace

void add_analyzer_routes(web::Router& router, DeviceManager& manager, web::WorkerPool& workers) {
  DeviceManager* m = &manager;
  web::WorkerPool* pool = &workers;

  router.on_startup([m](LoopPost loop) { startup(*m, std::move(loop)); });

  router.post("/api/connect", {param::text("port"), param::text("mode", std::string(DeviceManager::MODE_USB))},
              [m, pool](Request request) { return connect(*m, *pool, std::move(request)); });
  // On a worker: it waits for the link's threads to end, and for a connect
  // under way to have opened its port, while the loop serves the pages.
  router.post("/api/disconnect", {}, worker_json(workers, [m](const Request&) {
                m->disconnect_primary();
                return success_answer();
              }));
  router.post("/api/command", {param::text("command")},
              [m, pool](Request request) { return command(*m, *pool, std::move(request)); });
  router.post("/api/stream/start", {param::integer("interval", 1)}, inline_json([m](const Request& request) {
                m->start_streaming(request.params.integer("interval"));
                return success_answer();
              }));
  router.post("/api/stream/stop", {}, inline_json([m](const Request&) {
                m->stop_streaming();
                return success_answer();
              }));
  // On a worker: opening and closing the file wait for the disk, and for a
  // row being written, so a slow disk (a stalled USB stick or share) would
  // otherwise hold every page. A failure to create the folder or the file is
  // not caught: the answer is the server's internal error and logging stays
  // off.
  router.post("/api/log/start", {}, worker_json(workers, [m](const Request&) {
                m->logger.start();
                return m->logger.status();
              }));
  router.post("/api/log/stop", {}, worker_json(workers, [m](const Request&) {
                m->logger.stop();
                return m->logger.status();
              }));
  router.get("/api/log/status", {}, inline_json([m](const Request&) { return m->logger.status(); }));
  router.get("/api/state", {}, [m](Request) -> Task<Response> {
    co_return Response{200, "application/json", m->get_state_text(), {}};
  });
  router.get("/api/history", {param::integer("limit", 500)},
             inline_json([m](const Request& request) { return m->get_history(request.params.integer("limit")); }));

  router.websocket("/ws", websocket_endpoint(manager, workers));
}

}  // namespace qv::routes
