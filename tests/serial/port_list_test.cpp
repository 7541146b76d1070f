/*
 * Feeds hand-made port records to port_entries and checks the JSON array that comes back: which
 * records stay, what their keys hold and how they are ordered. The last test asks the real machine
 * through enumerate_ports instead, so it can check only general properties of what it finds.
 */
#include "serial/port_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using qv::Json;
using qv::PortRecord;

namespace {

PortRecord rec(std::string device, std::optional<std::string> description, int vid = 0, int pid = 0,
               std::optional<std::string> manufacturer = std::nullopt,
               std::optional<std::string> serial = std::nullopt) {
  // The braces fill by position, with manufacturer and serial ahead of the ids, unlike the
  // parameters. Swapping the two optional strings would still compile.
  return PortRecord{std::move(device), std::move(description), std::move(manufacturer), std::move(serial), vid, pid};
}

std::vector<std::string> devices_of(const Json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["device"].get<std::string>());
  return out;
}

}  // namespace

// The match is exact: "n/a" drops a port but "N/A" does not, and an empty description counts as
// present.
TEST(PortEntries, ports_without_an_identifying_description_are_left_out) {
  struct Case {
    PortRecord record;
    bool listed;
  };
  const std::vector<Case> cases = {
      {rec("/dev/ttyUSB0", "CP2102 USB to UART"), true},
      {rec("/dev/ttyUSB1", std::nullopt), false},
      {rec("/dev/ttyUSB2", "n/a"), false},
      {rec("/dev/ttyUSB3", "N/A"), true},
      {rec("/dev/ttyS0", "/dev/ttyS0"), false},
      {rec("/dev/ttyS1", "ttyS1"), true},  // not the device name as it stands
      {rec("/dev/ttyS2", ""), true},
  };
  for (const auto& c : cases) {
    Json entries = qv::port_entries({c.record});
    EXPECT_EQ(entries.size(), c.listed ? 1u : 0u) << c.record.device;
  }
}

TEST(PortEntries, an_entry_has_six_text_keys_in_order) {
  Json entries = qv::port_entries({rec("/dev/ttyACM0", "QV-270-K", 0x0483, 0x5740, "STMicro", "A1B2")});
  ASSERT_EQ(entries.size(), 1u);
  // Comparing the dumped text pins the key order and the quotes, which keep the leading zero of
  // 0483.
  EXPECT_EQ(entries[0].dump(),
            R"({"device":"/dev/ttyACM0","description":"QV-270-K","manufacturer":"STMicro",)"
            R"("serial_number":"A1B2","vid":"0483","pid":"5740"})");
}

// Zero stands for no id and gives empty text, not "0000", while 1 is padded to "0001".
TEST(PortEntries, usb_ids_are_four_lower_case_hex_digits_or_empty) {
  struct Case {
    int id;
    std::string text;
  };
  const std::vector<Case> cases = {{0, ""}, {0x1, "0001"}, {0x0403, "0403"}, {0xABCD, "abcd"}, {0xFFFF, "ffff"}};
  for (const auto& c : cases) {
    Json entries = qv::port_entries({rec("/dev/ttyUSB0", "adapter", c.id, c.id)});
    ASSERT_EQ(entries.size(), 1u);
    // On failure the id prints in decimal, so 0x0403 shows as 1027.
    EXPECT_EQ(entries[0]["vid"], c.text) << c.id;
    EXPECT_EQ(entries[0]["pid"], c.text) << c.id;
  }
}

TEST(PortEntries, missing_manufacturer_and_serial_number_are_empty_text) {
  Json entries = qv::port_entries({rec("COM3", "Standard port")});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["manufacturer"], "");
  EXPECT_EQ(entries[0]["serial_number"], "");
  EXPECT_EQ(entries[0]["vid"], "");
  EXPECT_EQ(entries[0]["pid"], "");
}

// Bytes compare as unsigned: '/' (0x2F) comes before 'C' (0x43) and 'c' (0x63), COM10 before COM3
// because '1' is below '3', and 0xC3 after the digits. COM1 is dropped for its description.
TEST(PortEntries, entries_sort_by_device_in_byte_order_keeping_equal_names_in_order) {
  Json entries = qv::port_entries({
      rec("COM3", "third"),
      rec("COM10", "tenth"),
      rec("/dev/ttyUSB0", "first of two"),
      rec("com1", "lower case"),
      rec("/dev/ttyUSB0", "second of two"),
      rec("COM\xC3\xA9", "non-ASCII"),
      rec("COM1", "n/a"),
  });
  EXPECT_EQ(devices_of(entries),
            (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB0", "COM10", "COM3", "COM\xC3\xA9", "com1"}));
  // Only the descriptions tell the two equal devices apart, so these lines show that the sort is
  // stable.
  EXPECT_EQ(entries[0]["description"], "first of two");
  EXPECT_EQ(entries[1]["description"], "second of two");
}

TEST(PortEntries, no_ports_give_an_empty_array) {
  Json entries = qv::port_entries({});
  // A null JSON value would count as empty too, so the type is checked separately.
  EXPECT_TRUE(entries.is_array());
  EXPECT_TRUE(entries.empty());
}

TEST(EnumeratePorts, every_record_names_a_device_of_this_machine) {
  const auto records = qv::enumerate_ports();
  if (records.empty()) GTEST_SKIP() << "this machine has no serial ports";
  for (const auto& r : records) {
    ASSERT_FALSE(r.device.empty());
#ifdef _WIN32
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.device.rfind("COM", 0), 0u) << r.device;
#else
    EXPECT_EQ(r.device.rfind("/dev/", 0), 0u) << r.device;
    EXPECT_TRUE(std::filesystem::exists(r.device)) << r.device;
#endif
  }
}
