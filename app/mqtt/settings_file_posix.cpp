/*
 * Finds the settings file, reads it under an ownership and permission check, and supplies the host
 * name. The read opens first and then examines the descriptor, so the checks and the bytes concern
 * the same file. An absent file gives an empty optional, while other failures give an error naming
 * the path.
 */
#include "mqtt/settings_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv::mqtt {
namespace {

// Closes the descriptor when the read ends, whichever way.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // Without a usable HOME, the password database entry of the effective user gives the folder.
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> settings_file_path() {
  std::filesystem::path base;
  // Only an absolute path is accepted; a relative or empty value falls through to the home folder.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    base = config;
  } else if (auto home = home_folder()) {
    base = *home / ".config";
  } else {
    return std::nullopt;
  }
  return base / "qv270k" / "mqtt.json";
}

Result<std::optional<std::string>> read_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return Error{"cannot read the MQTT settings file " + path.string() + ": " + std::strerror(errno)};
  }
  FileCloser closer{fd};
  // Checked on the open file, so it cannot be swapped between check and read.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return Error{"cannot read the MQTT settings file " + path.string() + ": " + std::strerror(errno)};
  }
  // Opening a directory for reading can succeed, so the type needs its own test.
  if (!S_ISREG(info.st_mode)) return Error{"the MQTT settings file " + path.string() + " is not a file"};
  // No group or other bit may be set: mode 0640 leaves 040 under the mask and is refused, 0600
  // leaves 0 and passes.
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Error{"the MQTT settings file " + path.string() +
                 " is refused: other users can read or change it (it may hold a password); make it yours "
                 "and private with: chmod 600 " + path.string()};
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"cannot read the MQTT settings file " + path.string() + ": " + std::strerror(errno)};
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

std::string host_name() {
  char name[256] = {};
  // The last byte is withheld from the call and stays zero, so the name is terminated even if it
  // was cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace qv::mqtt
