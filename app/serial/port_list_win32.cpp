// The port listing through SetupAPI: every present device of the Ports and
// Modem classes that has a COM port name.
#include "serial/port_list.hpp"
#include "serial/port_list_win32.hpp"

#include "common/win32_text.hpp"

#include <windows.h>
#include <cfgmgr32.h>
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>

#include <cctype>
#include <vector>

namespace qv {
namespace {

// Reads exactly the first four characters and ignores what follows: "0403&PID" runs through 0, 4,
// 64 to 1027 (0x0403). Shorter text or a non-hex character among the four gives no value.
std::optional<int> hex4(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  int value = 0;
  for (char c : text.substr(0, 4)) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'A' && c <= 'F')                     ? c - 'A' + 10
                      : (c >= 'a' && c <= 'f')                     ? c - 'a' + 10
                                                                   : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

// The search is case-sensitive, so both arguments must be upper case. A missing key and malformed
// digits both give 0, the value for unknown.
int id_after(std::string_view upper, std::string_view key) {
  const auto at = upper.find(key);
  if (at == std::string_view::npos) return 0;
  return hex4(upper.substr(at + key.size())).value_or(0);
}

std::string upper_of(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Asks twice: the first call has no buffer and only learns the size in bytes, the second fetches
// the text. A property that is absent or not a string gives no value.
std::optional<std::string> registry_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  DWORD type = 0;
  DWORD size = 0;
  ::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  // The extra zeroed element ends the text even if the stored value lacks its terminator: 10 bytes
  // get 6 elements.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                           size, nullptr) ||
      (type != REG_SZ && type != REG_MULTI_SZ)) {
    return std::nullopt;
  }
  return narrow(buffer.data());  // the first string of a list
}

std::optional<std::string> port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return std::nullopt;
  wchar_t buffer[256] = {};
  // Keeps the last element out of reach, so the name stays terminated however it was stored; a
  // name too long for the rest fails the query and counts as none.
  DWORD size = sizeof buffer - sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS status =
      ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return narrow(buffer);
}

// A failure gives an empty id, which parses to zero IDs and no serial number.
std::string instance_id_of(DEVINST instance) {
  wchar_t buffer[MAX_DEVICE_ID_LEN + 1] = {};
  if (::CM_Get_Device_IDW(instance, buffer, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
  return narrow(buffer);
}

void add_class(const GUID& device_class, std::vector<PortRecord>& records) {
  HDEVINFO set = ::SetupDiGetClassDevsW(&device_class, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA device{};
  // SetupAPI checks this size and refuses the structure without it, which would end the loop below
  // at once.
  device.cbSize = sizeof device;
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    auto name = port_name(set, device);
    // Printer ports share the class; only COM ports can be opened here.
    if (!name || !upper_of(*name).starts_with("COM")) continue;
    PortRecord r;
    r.device = *name;
    r.description = registry_property(set, device, SPDRP_FRIENDLYNAME);
    // Not every device has a friendly name; the plain device description stands in for it.
    if (!r.description) r.description = registry_property(set, device, SPDRP_DEVICEDESC);
    UsbIds ids = parse_instance_id(instance_id_of(device.DevInst));
    // A function of a composite device: its parent carries the serial number.
    DEVINST parent = 0;
    if (ids.vid != 0 && !ids.serial_number && ::CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS) {
      const UsbIds up = parse_instance_id(instance_id_of(parent));
      // The parent may be a hub or another device with a serial number of its own, so it counts
      // only when both IDs match.
      if (up.vid == ids.vid && up.pid == ids.pid) ids.serial_number = up.serial_number;
    }
    // Without a vendor ID the port is not treated as USB: manufacturer and serial number stay
    // unset and both IDs stay 0.
    if (ids.vid != 0) {
      r.manufacturer = registry_property(set, device, SPDRP_MFG);
      r.serial_number = ids.serial_number;
      r.vid = ids.vid;
      r.pid = ids.pid;
    }
    records.push_back(std::move(r));
  }
  ::SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

// Keys are matched in an upper-case copy, but the serial number is cut from the original to keep
// its letter case. The copy has the same length, so positions agree.
UsbIds parse_instance_id(std::string_view id) {
  UsbIds out;
  const std::string upper = upper_of(id);
  out.vid = id_after(upper, "VID_");
  out.pid = id_after(upper, "PID_");
  if (out.vid == 0) return out;
  // ENUMERATOR\DEVICE\INSTANCE
  const auto first = id.find('\\');
  const auto second = first == std::string_view::npos ? first : id.find('\\', first + 1);
  if (upper.starts_with("USB\\") && second != std::string_view::npos) {
    const std::string_view instance = id.substr(second + 1);
    if (!instance.empty() && instance.find('&') == std::string_view::npos) out.serial_number = std::string(instance);
  } else if (upper.starts_with("FTDIBUS\\") && first != std::string_view::npos) {
    // FTDI's own bus: VID_xxxx+PID_xxxx+SERIAL
    const std::string_view device = id.substr(first + 1, second - first - 1);
    // For VID_0403+PID_6001+A600ABCDA the signs stand at 8 and 17, so the serial number starts at
    // 18. With no sign at all, npos + 1 wraps to 0 and the outer search finds nothing either.
    const auto plus = device.find('+', device.find('+') + 1);
    if (device.find('+') != std::string_view::npos && plus != std::string_view::npos && plus + 1 < device.size()) {
      out.serial_number = std::string(device.substr(plus + 1));
    }
  }
  return out;
}

// Ports come before modems, each in SetupAPI's order; a class that cannot be opened adds nothing
// and does not stop the other.
std::vector<PortRecord> enumerate_ports() {
  std::vector<PortRecord> records;
  add_class(GUID_DEVCLASS_PORTS, records);
  add_class(GUID_DEVCLASS_MODEM, records);
  return records;
}

}  // namespace qv
