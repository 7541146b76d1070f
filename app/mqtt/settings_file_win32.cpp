// The settings file on Windows: %APPDATA%\QV270K\mqtt.json. This build has no
// MQTT publisher, so the file is only read to say so; who else may read it is
// not checked here.
#include "mqtt/settings_file.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qv::mqtt {

std::optional<std::filesystem::path> settings_file_path() {
  const char* appdata = std::getenv("APPDATA");
  if (appdata == nullptr || *appdata == '\0') return std::nullopt;
  return std::filesystem::path(appdata) / "QV270K" / "mqtt.json";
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

std::string host_name() {
  const char* name = std::getenv("COMPUTERNAME");
  return name == nullptr ? std::string() : std::string(name);
}

}  // namespace qv::mqtt
