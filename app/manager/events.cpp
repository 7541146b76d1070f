/*
 * Builds the JSON event messages and keeps nothing between calls. Small messages start from the
 * one-argument typed, which sets only the type, and the builder then adds its own keys. Messages
 * whose data already exists as an object go through the two-argument typed, which puts that
 * object's keys at the top level beside the type instead of nesting them.
 */
#include "manager/events.hpp"

namespace qv::events {
namespace {

Json typed(std::string_view type) {
  Json message = Json::object();
  message["type"] = type;
  return message;
}

// The message of `type` followed by the keys of `body`, in its order. The
// values are moved: most bodies are made for the message alone.
Json typed(std::string_view type, Json body) {
  // One more than the body's size, to count the type key. A body must not hold a type key of its
  // own, as the loop would overwrite the one set here.
  Json message = json_object(body.size() + 1);
  message["type"] = type;
  for (auto& [key, value] : body.items()) message[key] = std::move(value);
  return message;
}

}  // namespace

Json connection(bool primary_connected, std::string_view primary_mode, std::string_view primary_port) {
  Json message = typed("connection");
  message["primary_connected"] = primary_connected;
  message["primary_mode"] = primary_mode;
  message["primary_port"] = primary_port;
  return message;
}

Json connection_closed() { return connection(false, "none", ""); }

Json streaming(bool active) {
  Json message = typed("streaming");
  message["active"] = active;
  return message;
}

Json device_info(const DeviceInfo& info) { return typed("device_info", info.to_dict()); }

Json measurement(const Measurement& measurement) { return typed("measurement", measurement.to_dict()); }

// The status is copied into the by-value body, so the moves in typed empty that copy and leave the
// caller's object intact.
Json log_status(const Json& status) { return typed("log_status", status); }

Json terminal(const Json& entry) { return typed("terminal", entry); }

Json error(std::string_view message_text) {
  Json message = typed("error");
  message["message"] = message_text;
  return message;
}

Json hart_connection(bool connected, std::string_view port) {
  Json message = typed("hart_connection");
  message["connected"] = connected;
  message["port"] = port;
  return message;
}

Json hart_data(const Json& hart_data) { return typed("hart_data", hart_data); }

Json modbus_polling(bool active) {
  Json message = typed("modbus_polling");
  message["active"] = active;
  return message;
}

Json modbus_settings(const std::optional<double>& pv_range, const std::optional<double>& pv_damping) {
  Json message = typed("modbus_settings");
  message["pv_range"] = rounded(pv_range, 2);
  message["pv_damping"] = rounded(pv_damping, 2);
  return message;
}

Json modbus_measurement(const Json& measurement) { return typed("modbus_measurement", measurement); }

}  // namespace qv::events
