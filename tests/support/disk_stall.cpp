/*
 * Defines a pwrite that waits at the shared gate, if set, before calling the system's.
 */
#include "support/disk_stall.hpp"

#include <atomic>
#include <dlfcn.h>
#include <unistd.h>

namespace qv::test {
namespace {

std::atomic<Gate*> stall{nullptr};

}  // namespace

void stall_disk_at(Gate* gate) { stall = gate; }

}  // namespace qv::test

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  // The result is ignored, so an unreleased gate only delays the write ten seconds.
  if (qv::test::Gate* gate = qv::test::stall.load()) gate->hold();
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  // RTLD_NEXT skips this definition; calling pwrite by name would recurse.
  static const auto system_pwrite = reinterpret_cast<Pwrite>(::dlsym(RTLD_NEXT, "pwrite"));
  return system_pwrite(fd, data, size, offset);
}
