#include "web/file_open.hpp"

#include <windows.h>

namespace qv::web {

// Beast's own opening shares the file for reading only, which fails while
// any other handle may write it: the file being logged would not download.
boost::beast::file open_to_send(const std::filesystem::path& path, boost::beast::error_code& ec) {
  boost::beast::file file;
  // No security attributes: the handle is not inherited.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    ec.assign(static_cast<int>(::GetLastError()), boost::system::system_category());
    return file;
  }
  file.native_handle(handle);
  ec = {};
  return file;
}

}  // namespace qv::web
