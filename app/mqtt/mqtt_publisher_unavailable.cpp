// The publisher of a build without libmosquitto.
#include "mqtt/mqtt_publisher.hpp"

namespace qv::mqtt {

Result<std::unique_ptr<MqttPublisher>> MqttPublisher::start(MqttSettings, std::string) {
  return Error{"MQTT is not available in this build"};
}

}  // namespace qv::mqtt
