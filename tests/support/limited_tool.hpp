// The tool as a child process under a descriptor limit, its output dropped,
// for tests and benchmarks of what it does when descriptors run short.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qv::test {

// Forks and starts `program --no-gui --no-browser` with RLIMIT_NOFILE set to
// soft / hard; the child's id (or -1). The caller ends and waits for it.
inline pid_t start_with_descriptor_limit(const char* program, rlim_t soft, rlim_t hard) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit limit{soft, hard};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(program, program, "--no-gui", "--no-browser", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

}  // namespace qv::test
