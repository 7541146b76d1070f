// The manager's HART side: opening and closing the modem link, the six
// commands and the summary of each frame that comes back. All HART state
// lives in the link; nothing here touches the primary link, streaming, the
// CSV log, the history or the terminal log (only the link's open failures
// and losses reach the terminal log, through _on_error).
#include "manager/device_manager.hpp"

#include "common/format.hpp"
#include "hart/hart_data.hpp"
#include "manager/events.hpp"

namespace qv {
namespace {

// Broadcasts the accumulated data after an exchange that brought a frame and
// renders the frame; nothing for an exchange without one.
template <class Poll>
std::optional<Json> run_command(DeviceManager& manager, Poll poll) {
  std::optional<HartFrame> frame = poll();
  if (!frame) return std::nullopt;
  // Read after the link has let go of the exchange: an exchange from another
  // thread that ended meanwhile may already show in it.
  manager._broadcast(events::hart_data(manager.hart.hart_data().to_dict()));
  return DeviceManager::_frame_to_dict(*frame);
}

}  // namespace

bool DeviceManager::connect_hart(const std::string& port) {
  std::lock_guard order(_hart_mutex);
  _disconnect_hart_locked();
  // A port that cannot be opened is reported by the link through _on_error.
  if (!hart.connect(port)) return false;
  std::lock_guard state(_state_mutex);
  // The modem may be gone again already; its loss was reported under this lock.
  if (!hart.is_connected()) return false;
  _broadcast(events::hart_connection(true, port));
  return true;
}

void DeviceManager::disconnect_hart() {
  std::lock_guard order(_hart_mutex);
  _disconnect_hart_locked();
}

void DeviceManager::_disconnect_hart_locked() {
  hart.disconnect();
  _broadcast(events::hart_connection(false, ""));
}

// The modem went away; the link has closed itself and reported why. A
// connect that has already replaced it is left to speak for itself.
void DeviceManager::_on_hart_disconnect() {
  std::lock_guard state(_state_mutex);
  if (!hart.is_connected()) _broadcast(events::hart_connection(false, ""));
}

std::optional<Json> DeviceManager::hart_cmd0(int polling_address) {
  return run_command(*this, [&] { return hart.poll_cmd0(polling_address); });
}
std::optional<Json> DeviceManager::hart_cmd1() {
  return run_command(*this, [&] { return hart.poll_cmd1(); });
}
std::optional<Json> DeviceManager::hart_cmd2() {
  return run_command(*this, [&] { return hart.poll_cmd2(); });
}
std::optional<Json> DeviceManager::hart_cmd3() {
  return run_command(*this, [&] { return hart.poll_cmd3(); });
}
std::optional<Json> DeviceManager::hart_cmd147() {
  return run_command(*this, [&] { return hart.poll_cmd147(); });
}
std::optional<Json> DeviceManager::hart_cmd151() {
  return run_command(*this, [&] { return hart.poll_cmd151(); });
}

Json DeviceManager::_frame_to_dict(const HartFrame& frame) {
  Json flags = Json::array();
  for (const std::string& flag : describe_device_status(frame.device_status)) flags.push_back(flag);
  Json summary = Json::object();
  summary["command"] = frame.command;
  summary["response_code"] = frame.response_code;
  summary["response_text"] = describe_response_code(frame.response_code);
  summary["device_status"] = frame.device_status;
  summary["status_flags"] = std::move(flags);
  summary["checksum_valid"] = frame.checksum_valid;
  summary["data_hex"] = to_hex(frame.data);
  summary["raw_hex"] = to_hex(frame.raw);
  return summary;
}

}  // namespace qv
