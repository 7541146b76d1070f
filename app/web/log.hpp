// The server's own log: warnings and errors only, on standard error.
#pragma once

#include <iostream>
#include <string_view>

namespace qv::web {

inline void log_warning(std::string_view text) { std::cerr << "WARNING: " << text << std::endl; }
inline void log_error(std::string_view text) { std::cerr << "ERROR: " << text << std::endl; }

}  // namespace qv::web
