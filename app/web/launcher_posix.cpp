// Opening the browser and the process's own path on POSIX systems.
#include "web/launcher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace qv::web {
namespace {

// xdg-open on Linux, open on macOS: chosen by the build.
constexpr const char* kBrowserOpener = QV_BROWSER_OPENER;

}  // namespace

void keep_from_children(std::intptr_t handle) {
  const int fd = static_cast<int>(handle);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool run_opener(const std::string& program, const std::string& address) {
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(address.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // Standard input, output and error only: a browser that the opener starts
  // outlives the tool, and must not keep its port or any of its files.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // In a session of its own, so that a browser it runs in its foreground is
  // not ended with the tool by Ctrl-C or by closing the tool's terminal.
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  // Reaped, so that no zombie stays behind.
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return true;
}

void open_browser(const std::string& address) { run_opener(kBrowserOpener, address); }

void attach_console() {}

std::filesystem::path executable_path() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace qv::web
