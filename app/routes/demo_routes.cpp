// The demo routes, present only with --demo: the simulated analyzer's
// steering commands and its state, so a demonstration or a browser test can
// pull the plug on any link, not only through the text line.
#include "routes/routes.hpp"
#include "sim/simulator.hpp"

namespace qv::routes {
namespace {

using web::Request;
using web::Response;
using web::Task;
namespace param = web::param;

Json sample_json(const sim::Sample& s) {
  Json j = Json::object();
  j["counter_ms"] = s.counter_ms;
  j["water_cut_pct"] = round_to(s.water_cut_pct, 3);
  j["capacitance_pf"] = round_to(s.capacitance_pf, 3);
  j["dielectric"] = round_to(s.dielectric, 4);
  j["process_temp_c"] = round_to(s.process_temp_c, 2);
  j["board_temp_c"] = round_to(s.board_temp_c, 2);
  j["pv_range"] = round_to(s.pv_range, 2);
  j["pv_damping"] = round_to(s.pv_damping, 2);
  j["loop_current_ma"] = round_to(s.loop_current_ma, 3);
  j["percent_range"] = round_to(s.percent_range, 2);
  return j;
}

}  // namespace

void add_demo_routes(web::Router& router, sim::Simulator& simulator) {
  sim::Simulator* sim = &simulator;
  // One steering command, as typed on the simulator's text line.
  router.post("/api/demo/command", {param::text("command")}, [sim](Request request) -> Task<Response> {
    const std::string& command = request.params.text("command");
    auto answer = sim->command(command);
    Json body = Json::object();
    body["success"] = answer.has_value() && !answer->starts_with("ERROR");
    body["answer"] = answer ? *answer : sim->run(command);
    co_return Response::json(body);
  });
  router.get("/api/demo/state", {}, [sim](Request) -> Task<Response> {
    Json body = Json::object();
    body["seed"] = sim->device().seed();
    body["held"] = sim->device().held();
    body["process"] = sample_json(sim->device().sample());
    Json ports = Json::array();
    for (const auto& r : sim->port_records()) ports.push_back(r.device);
    body["plugged"] = std::move(ports);
    body["faults"] = sim->command("faults").value_or("");
    co_return Response::json(body);
  });
}

}  // namespace qv::routes
