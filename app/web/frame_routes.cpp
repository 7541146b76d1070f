#include "web/frame_routes.hpp"

#include "serial/port_list.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::web {
namespace {

std::string read_page(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the page " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read the page " + file.string());
  return std::move(text).str();
}

// GET /: the page file, read afresh on every request.
Task<Response> index(std::filesystem::path page) { co_return Response::html(read_page(page)); }

// GET /api/ports: the operating system is asked anew on every request.
Task<Response> list_ports(std::function<std::vector<PortRecord>()> more_ports) {
  Json entries = port_entries(enumerate_ports());
  if (more_ports) {
    // In their own order, after the real ones.
    for (const auto& record : more_ports()) entries.push_back(port_entries({record}).at(0));
  }
  co_return Response::json(entries);
}

}  // namespace

void add_frame_routes(Router& router, const std::filesystem::path& static_dir,
                      std::function<std::vector<PortRecord>()> more_ports) {
  router.mount_static("/static", static_dir);
  router.get("/", {}, [page = static_dir / "index.html"](Request) { return index(page); });
  router.get("/api/ports", {}, [more_ports = std::move(more_ports)](Request) { return list_ports(more_ports); });
}

}  // namespace qv::web
