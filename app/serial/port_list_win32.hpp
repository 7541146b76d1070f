// What a Windows device instance id tells of a USB serial adapter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct UsbIds {
  int vid = 0;  // 0 when the id names none
  int pid = 0;
  std::optional<std::string> serial_number;
};

// Reads the vendor and product IDs and the serial number from an instance id
// such as USB\VID_0403&PID_6001\A600ABCD or FTDIBUS\VID_0403+PID_6001+A600ABCDA\0000.
// An instance id that Windows made up (one holding '&' where the serial number
// would stand) gives no serial number.
UsbIds parse_instance_id(std::string_view id);

}  // namespace qv
