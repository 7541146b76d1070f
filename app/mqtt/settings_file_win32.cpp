// The settings file on Windows: %APPDATA%\QV270K\mqtt.json. This build has no
// MQTT publisher, so the file is only read to say so; who else may read it is
// not checked here.
#include "mqtt/settings_file.hpp"

#include "common/win32_text.hpp"

#include <windows.h>

#include <fstream>
#include <sstream>

namespace qv::mqtt {
namespace {

// As the system holds it, in UTF-16: getenv() gives the ANSI code page, in
// which a user name beyond it (Cyrillic on a Western system) turns into '?'.
std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, static_cast<DWORD>(std::size(buffer)));
  return n > 0 && n < std::size(buffer) ? std::wstring(buffer, n) : std::wstring();
}

}  // namespace

std::optional<std::filesystem::path> settings_file_path() {
  const std::wstring appdata = variable(L"APPDATA");
  if (appdata.empty()) return std::nullopt;
  return std::filesystem::path(appdata) / L"QV270K" / L"mqtt.json";
}

Result<std::optional<std::string>> read_private_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<std::string>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read the MQTT settings file " + path.string()};
  std::stringstream text;
  text << in.rdbuf();
  return std::optional<std::string>(text.str());
}

std::string host_name() { return narrow(variable(L"COMPUTERNAME")); }

}  // namespace qv::mqtt
