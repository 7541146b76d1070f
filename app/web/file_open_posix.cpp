/*
 * Opens a file for sequential reading through Beast, then marks its descriptor close-on-exec.
 */
#include "web/file_open.hpp"

#include "web/launcher.hpp"

namespace qv::web {

boost::beast::file open_to_send(const std::filesystem::path& path, boost::beast::error_code& ec) {
  boost::beast::file file;
  file.open(path.c_str(), boost::beast::file_mode::scan, ec);
  // A failed open leaves no descriptor to mark.
  if (!ec) keep_from_children(file.native_handle());
  return file;
}

}  // namespace qv::web
