// The event messages of the live channel: every kind the manager sends, built
// in one place so that each sender only picks its kind and fills the values.
#pragma once

#include "common/json.hpp"
#include "protocol/protocol.hpp"

#include <optional>
#include <string_view>

namespace qv::events {

// Each returns one message: `type` first, then its own keys in their order.

// The primary link connected (true, the mode and port of the connect), or
// disconnected or lost (false, "none", "").
Json connection(bool primary_connected, std::string_view primary_mode, std::string_view primary_port);
Json connection_closed();
Json streaming(bool active);
Json device_info(const DeviceInfo& info);
Json measurement(const Measurement& measurement);
// `status`: the logger's status object.
Json log_status(const Json& status);
// `entry`: a terminal entry (time, kind, text).
Json terminal(const Json& entry);
Json error(std::string_view message);
Json hart_connection(bool connected, std::string_view port);
// `hart_data`: the HART data object.
Json hart_data(const Json& hart_data);
Json modbus_polling(bool active);
// Each value rounded to 2 decimals; null when absent.
Json modbus_settings(const std::optional<double>& pv_range, const std::optional<double>& pv_damping);
// `measurement`: the Modbus measurement object.
Json modbus_measurement(const Json& measurement);

}  // namespace qv::events
