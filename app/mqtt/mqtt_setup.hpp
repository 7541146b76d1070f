// The publisher's settings gathered from where they come from: the --mqtt
// switch, the variables QV270K_MQTT_USERNAME and QV270K_MQTT_PASSWORD, and
// the settings file.
#pragma once

#include "common/result.hpp"
#include "mqtt/mqtt_settings.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace qv::mqtt {

// None when the publisher stays off; an error for a refused switch or file.
Result<std::optional<MqttSettings>> load_settings(std::span<const std::string_view> args);

}  // namespace qv::mqtt
