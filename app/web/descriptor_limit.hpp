// The number of descriptors the process may hold.
#pragma once

#include <cstddef>

namespace qv::web {

// Raises the soft limit on open descriptors to the hard one, so that many
// connections fit (a desktop's usual soft limit is 1024), and returns the
// limit now in force.
std::size_t raise_descriptor_limit();

}  // namespace qv::web
