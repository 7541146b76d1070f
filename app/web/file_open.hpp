// Opening a file to send it as an answer's body.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file.hpp>

#include <filesystem>

namespace qv::web {

// Opens `path` for reading from the start, leaving other programs free to
// go on writing it: the logger keeps its current file open while a page
// downloads it. The file is kept from child processes. Not open, and `ec`
// set, when it cannot be opened.
boost::beast::file open_to_send(const std::filesystem::path& path, boost::beast::error_code& ec);

}  // namespace qv::web
