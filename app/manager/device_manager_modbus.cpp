// The manager's Modbus side: polling, the two settings and the link's reports.
// The Modbus link guards itself; the manager keeps nothing of what it reads,
// so Modbus measurements never reach the history, latest or the CSV log.
// Opening and closing the link are branches of the primary connect and
// disconnect (device_manager.cpp).
#include "manager/device_manager.hpp"

#include "manager/events.hpp"

namespace qv {

// A closed link starts no poller; the message then says so (active false)
// instead of announcing a poller that would at once report a loss. That
// report would close nothing but still claim the primary link gone, also
// while the text link is the one open.
void DeviceManager::modbus_start_polling(double interval) {
  modbus.start_polling(interval);
  _broadcast(events::modbus_polling(modbus.is_polling()));
}

void DeviceManager::modbus_stop_polling() {
  modbus.stop_polling();
  _broadcast(events::modbus_polling(false));
}

std::optional<ModbusSettings> DeviceManager::modbus_read_settings() {
  std::optional<ModbusSettings> settings = modbus.read_holding_registers();
  if (settings) _broadcast(events::modbus_settings(settings->pv_range, settings->pv_damping));
  return settings;
}

// Both writes report both settings as the link now holds them: the written
// one as clamped, the other as last read or written, or null.
bool DeviceManager::modbus_write_pv_range(double value) {
  if (!modbus.write_pv_range(value)) return false;
  _broadcast(events::modbus_settings(modbus.pv_range(), modbus.pv_damping()));
  return true;
}

bool DeviceManager::modbus_write_pv_damping(double value) {
  if (!modbus.write_pv_damping(value)) return false;
  _broadcast(events::modbus_settings(modbus.pv_range(), modbus.pv_damping()));
  return true;
}

// On the poller thread.
void DeviceManager::_on_modbus_measurement(const ModbusMeasurement& measurement) {
  _broadcast(events::modbus_measurement(measurement.to_dict()));
}

// On the thread that found the port gone, which has closed it already. A
// report that comes after the primary link has moved on concerns a port no
// longer in use and changes nothing: after a disconnect (a poller that
// outlived its wait) the mode is no longer "modbus"; after a new connect in
// mode "modbus", which can complete before the loss is reported, the link
// holds the new port open.
void DeviceManager::_on_modbus_disconnect() {
  std::lock_guard state(_state_mutex);
  if (primary_mode != MODE_MODBUS || modbus.is_connected()) return;
  primary_mode = MODE_NONE;
  ++_link_epoch;
  _broadcast(events::connection_closed());
}

}  // namespace qv
