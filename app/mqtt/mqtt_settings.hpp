// The publisher's settings: the broker address of the --mqtt switch, the
// settings file and the two variables, and how they combine. Pure text
// handling; reading the file is settings_file_*.cpp.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::mqtt {

inline constexpr std::size_t DEFAULT_QUEUE_LIMIT = 10000;
inline constexpr std::string_view USERNAME_VARIABLE = "QV270K_MQTT_USERNAME";
inline constexpr std::string_view PASSWORD_VARIABLE = "QV270K_MQTT_PASSWORD";

// mqtt://host[:port]/prefix or mqtts://host[:port]/prefix.
struct BrokerUrl {
  bool tls = false;
  std::string host;
  int port = 1883;
  std::string prefix;  // without leading or trailing '/'

  // The address as shown to users: never carries credentials.
  std::string text() const;
};

// Refuses other schemes, a missing host or prefix, a bad port, wildcards in
// the prefix, and credentials in the address (whose text is not repeated).
Result<BrokerUrl> parse_broker_url(std::string_view url);

// Everything the publisher is started with. The secrets are never shown:
// nothing renders this record.
struct MqttSettings {
  BrokerUrl broker;
  std::string name;  // the topic level after the prefix
  std::string username;
  std::string password;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::size_t queue_limit = DEFAULT_QUEUE_LIMIT;
};

// The settings file's keys, as read; the URL is still text.
struct FileSettings {
  std::optional<std::string> url, name, username, password, ca_file, cert_file, key_file;
  std::optional<std::size_t> queue_limit;
};

// The settings file's JSON object: every key optional, unknown keys and
// wrong types refused.
Result<FileSettings> parse_settings_file(std::string_view text);

// What the command line asked for: --mqtt=URL or --mqtt URL. An error for a
// --mqtt without its address.
Result<std::optional<std::string>> find_mqtt_switch(std::span<const std::string_view> args);

// The settings from their three sources: the switch's URL wins over the
// file's, the variables' user name and password over the file's. None when
// no URL is given at all (the publisher stays off).
struct SettingsSources {
  std::optional<std::string> switch_url;
  std::optional<std::string> env_username;
  std::optional<std::string> env_password;
  FileSettings file;
  std::string host_name;  // the name when the file gives none
};
Result<std::optional<MqttSettings>> resolve_settings(const SettingsSources& sources);

// One topic level made from a name: '+', '#', '/', control characters and
// bytes that are not UTF-8 replaced by '_'; "qv270k" for an empty name.
std::string topic_level(std::string_view name);

}  // namespace qv::mqtt
