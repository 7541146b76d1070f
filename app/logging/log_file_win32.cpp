// Log files on Windows: created with FILE_SHARE_READ, so that other programs
// (a spreadsheet, a text viewer) can read a file while the tool writes it.
#include "logging/log_file.hpp"

#include "common/win32_text.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>
#include <system_error>
#include <utility>

namespace qv {
namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Its text is the one given: std::system_error would append the C++ runtime's
// own text for the code (FormatMessageA, in the ANSI code page) after ours.
class Win32Error : public std::system_error {
 public:
  Win32Error(DWORD code, std::string text)
      : std::system_error(static_cast<int>(code), std::system_category()), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

[[noreturn]] void throw_error(DWORD code, const char* what, const std::filesystem::path& path) {
  throw Win32Error(code, std::string(what) + " " + narrow(path.wstring()) + ": " + win32_error_text(code));
}

// Moves the end of the file back to `size`: no later line is glued to a torn one.
bool cut_back(HANDLE h, std::uint64_t size) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  return ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
}

}  // namespace

LogFile::LogFile(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}

std::optional<LogFile> LogFile::create_new(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::nullopt;
    throw_error(code, "Cannot create", path);
  }
  return LogFile(reinterpret_cast<std::intptr_t>(h), path);
}

void LogFile::close() {
  // The lines are with the operating system already; nothing is lost here.
  if (handle_ != -1) ::CloseHandle(as_handle(std::exchange(handle_, -1)));
}

void LogFile::append_line(std::string_view line) {
  HANDLE h = as_handle(handle_);
  if (torn_) {
    if (!cut_back(h, size_)) throw_error(::GetLastError(), "Cannot write", path_);
    torn_ = false;
  }
  std::size_t done = 0;
  while (done < line.size()) {
    // A write at an offset, as the file's end stands after its last whole line.
    OVERLAPPED at{};
    const std::uint64_t offset = size_ + done;
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(line.size() - done, 1u << 30));
    if (::WriteFile(h, line.data() + done, chunk, &n, &at) && n > 0) {
      done += n;
      continue;
    }
    const DWORD code = n == 0 && ::GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT : ::GetLastError();
    if (done > 0 && !cut_back(h, size_)) torn_ = true;
    throw_error(code, "Cannot write", path_);
  }
  size_ += done;
}

bool LogFile::removed() const {
  // A file deleted while open stays until its last handle closes; it is
  // marked for deletion meanwhile, or has no name left.
  FILE_STANDARD_INFO info{};
  return ::GetFileInformationByHandleEx(as_handle(handle_), FileStandardInfo, &info, sizeof info) &&
         (info.DeletePending || info.NumberOfLinks == 0);
}

void LogFile::discard() {
  close();
  ::DeleteFileW(path_.c_str());
}

std::filesystem::path home_directory() {
  // The profile folder itself, as the user's environment names it; not the
  // Documents known folder, which a company may have moved to a server.
  wchar_t buffer[32768];
  const DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", buffer, static_cast<DWORD>(std::size(buffer)));
  if (n > 0 && n < std::size(buffer)) return std::filesystem::path(std::wstring(buffer, n));
  PWSTR profile = nullptr;
  std::filesystem::path found;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile))) found = profile;
  ::CoTaskMemFree(profile);
  return found;
}

}  // namespace qv
