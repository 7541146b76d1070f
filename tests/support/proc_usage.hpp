// What this process holds, read from /proc: threads, open descriptors and
// heap in use, for tests and benchmarks that prove nothing leaks.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qv::test {

struct ProcUsage {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  std::size_t heap_bytes = 0;  // allocated and not freed, mapped blocks included (0 under a sanitizer's allocator)
  long rss_kib = 0;
};

inline std::size_t entries_in(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator{}));
}

inline ProcUsage proc_usage() {
  ProcUsage usage;
  usage.threads = entries_in("/proc/self/task");
  // The listing holds a descriptor of its own while it runs.
  usage.descriptors = entries_in("/proc/self/fd") - 1;
  // Large blocks (a line buffer, a log's history) are mapped on their own and
  // counted apart from the arenas.
  const struct mallinfo2 heap = mallinfo2();
  usage.heap_bytes = heap.uordblks + heap.hblkhd;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_kib = std::stol(line.substr(6));
  }
  return usage;
}

}  // namespace qv::test
