/*
 * Writes each line at a remembered offset, which moves on only once the whole line is in, so a
 * failed write can be cut off. If that cut fails too, the next append has to make it first. The
 * home folder comes from the environment, or else from the user database.
 */
#include "logging/log_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qv {
namespace {

[[noreturn]] void throw_errno(int err, const char* what, const std::filesystem::path& path) {
  throw std::system_error(err, std::system_category(), std::string(what) + " " + path.string());
}

}  // namespace

LogFile::LogFile(std::intptr_t fd, std::filesystem::path path) : handle_(fd), path_(std::move(path)) {}

std::optional<LogFile> LogFile::create_new(const std::filesystem::path& path) {
  int fd = -1;
  do {
    // O_EXCL makes the existence test and the creation one step, so a taken name gives EEXIST and
    // its file stays untouched.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    throw_errno(errno, "Cannot create", path);
  }
  return LogFile(fd, path);
}

void LogFile::close() {
  // The lines are with the operating system already; nothing is lost here.
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

void LogFile::append_line(std::string_view line) {
  if (torn_) {
    if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size_)) != 0) throw_errno(errno, "Cannot write", path_);
    torn_ = false;
  }
  std::size_t done = 0;
  while (done < line.size()) {
    // With size_ at 100 and a 40-byte line that stops after 25 bytes, the rest goes to offset 125;
    // if that fails, the file is cut back to 100.
    const ssize_t n = ::pwrite(static_cast<int>(handle_), line.data() + done, line.size() - done, static_cast<off_t>(size_ + done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Saved before ftruncate can change errno; a write of 0 bytes sets no errno, so it counts as
    // EIO.
    const int err = n < 0 ? errno : EIO;
    // No later line may be glued to the torn one.
    if (done > 0 && ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size_)) != 0) torn_ = true;
    throw_errno(err, "Cannot write", path_);
  }
  size_ += done;
}

bool LogFile::removed() const {
  struct stat info {};
  return ::fstat(static_cast<int>(handle_), &info) == 0 && info.st_nlink == 0;
}

void LogFile::discard() {
  close();
  ::unlink(path_.c_str());
}

std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // pw_dir points into buffer, so the text is copied into the path before buffer goes.
    return found->pw_dir;
  }
  return {};
}

}  // namespace qv
