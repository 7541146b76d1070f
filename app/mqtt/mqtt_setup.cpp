/*
 * Gathers the raw settings from switch, environment, host name and file into one SettingsSources,
 * which resolve_settings turns into the result. The first refused source ends the load with its
 * error.
 */
#include "mqtt/mqtt_setup.hpp"

#include "mqtt/settings_file.hpp"

#include <cstdlib>
#include <string>

namespace qv::mqtt {
namespace {

std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // A variable that is set but empty counts as not set.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

Result<std::optional<MqttSettings>> load_settings(std::span<const std::string_view> args) {
  auto switch_url = find_mqtt_switch(args);
  if (!switch_url) return switch_url.error();
  SettingsSources sources;
  sources.switch_url = std::move(*switch_url);
  sources.env_username = variable(USERNAME_VARIABLE);
  sources.env_password = variable(PASSWORD_VARIABLE);
  sources.host_name = host_name();
  if (const auto path = settings_file_path()) {
    auto text = read_private_file(*path);
    if (!text) return text.error();
    // A missing file is no error: sources.file then keeps its initial value and the other sources
    // still count.
    if (*text) {
      auto file = parse_settings_file(**text);
      if (!file) return Error{file.error().text + " (" + path->string() + ")"};
      sources.file = std::move(*file);
    }
  }
  return resolve_settings(sources);
}

}  // namespace qv::mqtt
