// The publisher: hands the live channel's event messages to an MQTT broker.
// One implementation per build, chosen by CMake: on libmosquitto
// (mqtt_publisher_mosquitto.cpp) or, where the library is missing, one that
// only says so (mqtt_publisher_unavailable.cpp).
#pragma once

#include "common/json.hpp"
#include "common/result.hpp"
#include "mqtt/mqtt_settings.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qv::mqtt {

// GET /api/mqtt/status: the publisher's state for the page. Holds no secret:
// `broker` is the address without credentials.
struct MqttStatus {
  bool enabled = false;
  bool connected = false;
  std::string broker;
  std::size_t queued = 0;  // waiting or not yet acknowledged
  std::uint64_t dropped = 0;
  std::string last_error;  // of the latest failed connection, until one succeeds

  // enabled, connected, broker (null when off), queued, dropped, last_error
  // (null when none).
  Json to_dict() const;
};

class MqttPublisher {
 public:
  // Reconnection waits: 1 s after the first failure, doubling up to 60 s.
  static constexpr std::chrono::seconds FIRST_RETRY{1};
  static constexpr std::chrono::seconds LAST_RETRY{60};

  virtual ~MqttPublisher() = default;

  // Starts the publisher's network thread, which connects and keeps
  // reconnecting. An error when this build has no MQTT.
  static Result<std::unique_ptr<MqttPublisher>> start(MqttSettings settings, std::string tool_version);

  // One event message and its live-channel text, on the thread that
  // broadcast it. Only queues: never waits for the broker.
  virtual void offer(const Json& message, const std::shared_ptr<const std::string>& text) = 0;

  virtual MqttStatus status() const = 0;
};

}  // namespace qv::mqtt
