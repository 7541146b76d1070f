// A log file that only ever holds complete lines, and the user's home folder:
// the operating-system side of the CSV logger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace qv {

// The platform's line ending for text files.
#ifdef _WIN32
inline constexpr std::string_view LINE_END = "\r\n";
#else
inline constexpr std::string_view LINE_END = "\n";
#endif

class LogFile {
 public:
  // Creates the file at `path`, which must not exist yet. Empty when it
  // exists; throws std::system_error for any other failure.
  static std::optional<LogFile> create_new(const std::filesystem::path& path);

  LogFile(LogFile&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)),
        path_(std::move(other.path_)),
        size_(other.size_),
        torn_(other.torn_) {}
  LogFile& operator=(LogFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
      path_ = std::move(other.path_);
      size_ = other.size_;
      torn_ = other.torn_;
    }
    return *this;
  }
  ~LogFile() { close(); }

  // Hands one complete line (with its line ending) to the operating system in
  // one write. On failure the file is cut back to its last complete line and
  // std::system_error is thrown with the system's text.
  void append_line(std::string_view line);

  // Closes the file and removes it from the disk.
  void discard();

  // True once the file is no longer in any folder (deleted, or its folder
  // with it): what is written then reaches no file anyone can open.
  bool removed() const;

 private:
  LogFile(std::intptr_t handle, std::filesystem::path path);
  void close();

  std::intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE; -1 when closed
  std::filesystem::path path_;
  std::uint64_t size_ = 0;  // bytes of complete lines
  bool torn_ = false;       // a cut-off line could not yet be removed
};

// The user's home directory; empty when the system does not know one.
std::filesystem::path home_directory();

}  // namespace qv
