/*
 * Writes the publisher's status as JSON with a fixed set of keys: a disabled publisher's broker
 * and an empty last_error become null.
 */
#include "mqtt/mqtt_publisher.hpp"

namespace qv::mqtt {

Json MqttStatus::to_dict() const {
  Json out = Json::object();
  out["enabled"] = enabled;
  out["connected"] = connected;
  out["broker"] = enabled ? Json(broker) : Json(nullptr);
  out["queued"] = queued;
  out["dropped"] = dropped;
  out["last_error"] = last_error.empty() ? Json(nullptr) : Json(last_error);
  return out;
}

}  // namespace qv::mqtt
