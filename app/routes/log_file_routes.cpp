// The CSV files of the log folder, listed and downloaded. A download names a
// file of the listing; nothing from the request is joined to a path.
#include "logging/log_folder.hpp"
#include "routes/routes.hpp"

namespace qv::routes {
namespace {

using web::Request;
using web::Response;
using web::Task;

Task<Response> log_files(const DataLogger& logger) {
  Json files = Json::array();
  for (const auto& entry : list_log_files(logger.directory())) files.push_back(entry.to_dict());
  co_return Response::json(files);
}

Task<Response> log_file(const DataLogger& logger, Request request) {
  const std::string& name = request.params.text("name");
  auto file = find_log_file(logger.directory(), name);
  if (!file) co_return Response::detail(404, "Not Found");
  Response answer{200, "text/csv; charset=utf-8", "", {}};
  answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
  answer.file = std::move(*file);
  co_return answer;
}

}  // namespace

void add_log_file_routes(web::Router& router, DeviceManager& manager) {
  const DataLogger* logger = &manager.logger;
  router.get("/api/log/files", {}, [logger](Request) { return log_files(*logger); });
  router.get("/api/log/files/{name:text}", {},
             [logger](Request request) { return log_file(*logger, std::move(request)); });
}

}  // namespace qv::routes
