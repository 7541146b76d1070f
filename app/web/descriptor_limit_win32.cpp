#include "web/descriptor_limit.hpp"

#include <cstdio>

namespace qv::web {

// Windows has no descriptor limit for sockets (they are kernel handles, of
// which a process may hold about 16 million); the C runtime's own limit on
// open files is raised to its maximum.
std::size_t raise_descriptor_limit() {
  _setmaxstdio(8192);
  return 1 << 24;
}

}  // namespace qv::web
