// The routes of the tool's frame: the page, the port listing and the static files.
#pragma once

#include "serial/port_list.hpp"
#include "web/router.hpp"

#include <filesystem>
#include <functional>
#include <vector>

namespace qv::web {

// GET / (`index`): the page file static_dir/index.html, read afresh on every
// request. GET /api/ports (`list_ports`): the serial ports, asked anew inline.
// /static/...: the files of static_dir, if it exists now.
// `more_ports`, when given, adds its ports after the real ones.
void add_frame_routes(Router& router, const std::filesystem::path& static_dir,
                      std::function<std::vector<PortRecord>()> more_ports = {});

}  // namespace qv::web
