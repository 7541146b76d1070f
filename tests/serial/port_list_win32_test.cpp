// What the Windows port listing reads from a device's instance id.
#include "serial/port_list_win32.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The ids are read as four hex digits in either case. The serial number is the last part of a USB
// id unless it contains "&"; in the FTDIBUS form it is the third piece joined by "+", and the
// trailing 0000 is not used.
TEST(InstanceIdTest, usb_ids_and_serial_number_come_from_the_instance_id) {
  struct Case {
    std::string id;
    int vid;
    int pid;
    std::optional<std::string> serial;
  };
  // An unreadable VID gives 0 and no serial number, though the PID beside it is still read:
  // "VID_12G4&PID_0001\X" yields 0, 1 and nothing.
  const std::vector<Case> cases = {
      {"USB\\VID_0403&PID_6001\\A600ABCD", 0x0403, 0x6001, "A600ABCD"},
      {"usb\\vid_10c4&pid_ea60\\0001", 0x10c4, 0xea60, "0001"},
      // A function of a composite device: Windows made the instance part up.
      {"USB\\VID_2341&PID_0043&MI_00\\6&1A2B3C4D&0&0000", 0x2341, 0x0043, std::nullopt},
      {"USB\\VID_067B&PID_2303\\5&2C8E1F3&0&2", 0x067b, 0x2303, std::nullopt},
      {"FTDIBUS\\VID_0403+PID_6001+A600ABCDA\\0000", 0x0403, 0x6001, "A600ABCDA"},
      {"FTDIBUS\\VID_0403+PID_6015\\0000", 0x0403, 0x6015, std::nullopt},
      {"ACPI\\PNP0501\\1", 0, 0, std::nullopt},
      {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}\\7&1234", 0, 0, std::nullopt},
      {"USB\\VID_12G4&PID_0001\\X", 0, 0x0001, std::nullopt},
      {"USB\\VID_04", 0, 0, std::nullopt},
      {"", 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const UsbIds ids = parse_instance_id(c.id);
    EXPECT_EQ(ids.vid, c.vid) << c.id;
    EXPECT_EQ(ids.pid, c.pid) << c.id;
    EXPECT_EQ(ids.serial_number, c.serial) << c.id;
  }
}

}  // namespace
}  // namespace qv
