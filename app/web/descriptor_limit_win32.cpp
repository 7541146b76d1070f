#include "web/descriptor_limit.hpp"

#include <cstdio>

namespace qv::web {

// Windows has no descriptor limit for sockets (they are kernel handles, of
// which a process may hold about 16 million); the C runtime's own limit on
// open files is raised to its maximum: 8192 in the Universal CRT, 2048 in
// msvcrt.dll, which refuses more.
std::size_t raise_descriptor_limit() {
  if (_setmaxstdio(8192) == -1) _setmaxstdio(2048);
  return 1 << 24;
}

}  // namespace qv::web
