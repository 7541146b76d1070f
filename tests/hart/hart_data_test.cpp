/*
 * Checks how decoded HART replies are applied to a HartData record, how that record is rendered as
 * JSON, and how unit, response and device status codes become text. The helpers make a payload for
 * a command, wrap it in a HartFrame as if it had already been parsed, and hand it to
 * apply_hart_response, so no byte stream is involved. The tests then read the record's fields
 * directly or through to_dict and to_compact_json. Several replies may go into one record, which
 * shows what a later reply leaves alone.
 */
#include "hart/hart_data.hpp"

#include "common/format.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <tuple>

namespace qv {
namespace {

// The byte count includes the response code and the device status, which precede the data in a
// reply, hence the 2: five data bytes give a count of 7.
HartFrame reply(std::uint8_t command, Bytes data, std::uint8_t response_code = 0) {
  HartFrame f;
  f.delimiter = DELIMITER_SLAVE_TO_MASTER_LONG;
  f.command = command;
  f.response_code = response_code;
  f.data = std::move(data);
  f.byte_count = static_cast<std::uint8_t>(f.data.size() + 2);
  f.checksum_valid = true;
  return f;
}

// Most significant byte first, the order in which HART sends floats: 42.0f has the bits 0x42280000
// and gives 42 28 00 00.
Bytes f32(float v) {
  auto bits = std::bit_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// n groups of the 3 packed bytes of " B  "
Bytes packed_b(int n) {
  // The six-bit codes 100000, 000010, 100000 and 100000 for space, B, space, space run together to
  // 10000000 00101000 00100000, which is 80 28 20.
  Bytes out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), {0x80, 0x28, 0x20});
  return out;
}

// Payloads of the shortest length each command is accepted with, except for 151, which has one
// byte more. The minimum-length test relies on these sizes. A command without a case gets an empty
// payload.
Bytes command_data(std::uint8_t command) {
  switch (command) {
    case 0: return {0xFE, 0x11, 0x22, 5, 7, 1, 0, 0, 0, 0x33, 0x44, 0x55};
    case 1: return cat({{39}, f32(42.0f)});
    case 2: return cat({f32(12.5f), f32(53.125f)});
    case 3: return cat({f32(4.25f), {39}, f32(1.5f), {32}, f32(25.0f), {53}, f32(101.5f), {40}, f32(8.0f)});
    case 12: return packed_b(8);
    case 13: return cat({{0x50, 0x11, 0xED, 0xC3, 0x18, 0x20}, packed_b(4), {0, 0, 0}});
    case 147: return cat({f32(120.5f), f32(80.25f), f32(20.0f), f32(21.5f)});
    // Three one-byte codes, two floats and a four-byte counter make 3 + 8 + 4 = 15 bytes; the
    // counter 00 01 00 00 is 65536 with the high byte first.
    case 151: return cat({{1, 2, 3}, f32(3.3f), f32(45.0f), {0x00, 0x01, 0x00, 0x00}});
  }
  return {};
}

TEST(HartApply, command1_sets_the_primary_variable_and_its_unit) {
  HartData d;
  apply_hart_response(d, reply(1, {0x27, 0x42, 0x28, 0x00, 0x00}));
  EXPECT_EQ(d.pv_unit, 39);
  EXPECT_EQ(d.pv_value, 42.0);
  Json pv = d.to_dict()["pv"];
  EXPECT_EQ(to_compact_json(pv), R"({"value":42.0,"unit":"%"})");
}

TEST(HartApply, command0_sets_the_identity) {
  HartData d;
  apply_hart_response(d, reply(0, command_data(0)));
  EXPECT_EQ(d.manufacturer_id, 17);
  EXPECT_EQ(d.device_type, 34);
  EXPECT_EQ(d.device_id, 3359829u);
}

TEST(HartApply, command3_sets_loop_current_and_all_four_variables) {
  HartData d;
  apply_hart_response(d, reply(3, command_data(3)));
  EXPECT_EQ(d.loop_current_ma, 4.25);
  EXPECT_EQ(std::tie(d.pv_unit, d.pv_value), std::make_tuple(39, 1.5));
  EXPECT_EQ(std::tie(d.sv_unit, d.sv_value), std::make_tuple(32, 25.0));
  EXPECT_EQ(std::tie(d.tv_unit, d.tv_value), std::make_tuple(53, 101.5));
  EXPECT_EQ(std::tie(d.qv_unit, d.qv_value), std::make_tuple(40, 8.0));

  apply_hart_response(d, reply(2, command_data(2)));
  EXPECT_EQ(d.loop_current_ma, 12.5);
  EXPECT_EQ(d.percent_range, 53.125);
  EXPECT_EQ(d.pv_unit, 39);  // command 2 carries no units
  EXPECT_EQ(d.qv_unit, 40);
}

TEST(HartApply, texts_calibration_and_diagnostics) {
  HartData d;
  // Four commands fill one record, so one that cleared another's fields would show up here.
  // Trailing padding is cut from the packed texts: eight groups hold 32 characters, and the
  // message ends at its last B.
  for (std::uint8_t c : {12, 13, 147, 151}) apply_hart_response(d, reply(c, command_data(c)));
  EXPECT_EQ(d.message, " B   B   B   B   B   B   B   B");
  EXPECT_EQ(d.tag, "TAG-01");
  EXPECT_EQ(d.descriptor, " B   B   B   B");
  EXPECT_EQ(d.cal_water_pf, 120.5);
  EXPECT_EQ(d.cal_oil_pf, 80.25);
  EXPECT_EQ(d.cal_water_temp, 20.0);
  EXPECT_EQ(d.cal_oil_temp, 21.5);
  EXPECT_EQ(d.diag_sensor_status, 1);
  EXPECT_EQ(d.diag_error_code, 2);
  EXPECT_EQ(d.diag_warning_code, 3);
  // 3.3 has no exact float, so the expected value is the float widened to double; 45.0 and the
  // calibration values are exact and can be written plainly.
  EXPECT_EQ(d.diag_sensor_voltage, static_cast<double>(3.3f));
  EXPECT_EQ(d.diag_sensor_temp, 45.0);
  EXPECT_EQ(d.diag_measurement_count, 65536u);
}

TEST(HartApply, command151_with_14_bytes_keeps_the_measurement_count) {
  HartData d;
  // A 14-byte reply has the codes and both floats but only three of the counter's four bytes. The
  // 7 shows that the counter is left alone, not zeroed; the 9 below shows that the rest was still
  // applied.
  d.diag_measurement_count = 7;
  Bytes data = command_data(151);
  data.resize(14);
  data[0] = 9;
  apply_hart_response(d, reply(151, data));
  EXPECT_EQ(d.diag_sensor_status, 9);
  EXPECT_EQ(d.diag_sensor_temp, 45.0);
  EXPECT_EQ(d.diag_measurement_count, 7u);
}

TEST(HartApply, one_byte_short_of_the_minimum_changes_nothing) {
  // Each payload is first cut to one byte below its minimum and must leave the record equal to a
  // fresh one; the same record then takes it at the minimum length. For 151 that means 13 and then
  // 14 of the helper's 15 bytes.
  const std::pair<std::uint8_t, std::size_t> minimums[] = {{0, 12}, {1, 5},    {2, 8},    {3, 24},
                                                           {12, 24}, {13, 21}, {147, 16}, {151, 14}};
  for (auto [command, minimum] : minimums) {
    Bytes data = command_data(command);
    ASSERT_EQ(data.size(), command == 151 ? 15u : minimum) << int(command);
    data.resize(minimum - 1);
    HartData d;
    apply_hart_response(d, reply(command, data));
    EXPECT_EQ(d, HartData{}) << int(command);

    data = command_data(command);
    data.resize(minimum);
    apply_hart_response(d, reply(command, data));
    EXPECT_NE(d, HartData{}) << int(command);
  }
}

TEST(HartApply, error_codes_and_unknown_commands_change_nothing) {
  HartData d;
  // Both payloads are long enough, so the response codes 2 and 5 are what rejects them. The 30
  // bytes for 48 and 150 exceed the largest minimum, 24, which rules out length there too.
  apply_hart_response(d, reply(1, command_data(1), 2));
  apply_hart_response(d, reply(0, command_data(0), 5));
  apply_hart_response(d, reply(48, Bytes(30, 0x11)));
  apply_hart_response(d, reply(150, Bytes(30, 0x11)));
  EXPECT_EQ(d, HartData{});
}

TEST(HartDict, fresh_record_renders_zeros_in_fixed_key_order) {
  // Unit 0 has no text of its own and appears as its number. The compact text is compared, so a
  // moved key fails as much as a changed value.
  EXPECT_EQ(to_compact_json(HartData{}.to_dict()),
            R"({"manufacturer_id":0,"device_type":0,"device_id":0,)"
            R"("pv":{"value":0.0,"unit":"0"},"sv":{"value":0.0,"unit":"0"},)"
            R"("tv":{"value":0.0,"unit":"0"},"qv":{"value":0.0,"unit":"0"},)"
            R"("loop_current_ma":0.0,"percent_range":0.0,"tag":"","descriptor":"","message":"",)"
            R"("calibration":{"water_pf":0.0,"oil_pf":0.0,"water_temp":0.0,"oil_temp":0.0},)"
            R"("diagnostics":{"sensor_status":0,"error_code":0,"warning_code":0,)"
            R"("sensor_voltage":0.0,"sensor_temp":0.0,"measurement_count":0}})");
}

TEST(HartDict, single_precision_values_round_from_their_widened_double) {
  // Each value renders differently at 2, 3, 4 and 5 decimals, so each key's
  // count shows. 0.98765f widens to 0.98764997..., which rounds down.
  const double wire = _parse_float_be(Bytes{0x3F, 0x7C, 0xD6, 0xA1}, 0);
  // The four bytes are the float nearest to 0.98765. The second check makes sure that widening it
  // does not give the double literal, or the rounding below would prove nothing.
  ASSERT_EQ(wire, static_cast<double>(0.98765f));
  ASSERT_NE(wire, 0.98765);
  HartData d;
  d.pv_value = wire;                                   // 4 decimals
  d.sv_value = static_cast<double>(1.23456f);          // 4
  d.tv_value = static_cast<double>(7.65432f);          // 4
  d.qv_value = static_cast<double>(3.14159f);          // 4
  d.loop_current_ma = static_cast<double>(4.00006f);   // 4
  d.percent_range = static_cast<double>(12.34567f);    // 4
  d.cal_water_pf = static_cast<double>(1.23456f);      // 3
  d.cal_oil_pf = static_cast<double>(98.76543f);       // 3
  d.cal_water_temp = static_cast<double>(12.34567f);   // 2
  d.cal_oil_temp = static_cast<double>(2.71828f);      // 2
  d.diag_sensor_voltage = 1.23456;                     // 3
  d.diag_sensor_temp = static_cast<double>(25.4321f);  // 2
  Json j = d.to_dict();
  EXPECT_EQ(to_compact_json(j["pv"]["value"]), "0.9876");
  EXPECT_EQ(to_compact_json(j["sv"]["value"]), "1.2346");
  EXPECT_EQ(to_compact_json(j["tv"]["value"]), "7.6543");
  EXPECT_EQ(to_compact_json(j["qv"]["value"]), "3.1416");
  EXPECT_EQ(to_compact_json(j["loop_current_ma"]), "4.0001");
  EXPECT_EQ(to_compact_json(j["percent_range"]), "12.3457");
  EXPECT_EQ(to_compact_json(j["calibration"]["water_pf"]), "1.235");
  EXPECT_EQ(to_compact_json(j["calibration"]["oil_pf"]), "98.765");
  EXPECT_EQ(to_compact_json(j["calibration"]["water_temp"]), "12.35");
  EXPECT_EQ(to_compact_json(j["calibration"]["oil_temp"]), "2.72");
  EXPECT_EQ(to_compact_json(j["diagnostics"]["sensor_voltage"]), "1.235");
  EXPECT_EQ(to_compact_json(j["diagnostics"]["sensor_temp"]), "25.43");

  d.sv_value = 2.5e-5;
  EXPECT_EQ(to_compact_json(d.to_dict()["sv"]["value"]), "0.0");
}

TEST(HartDict, non_finite_values_render_as_null) {
  HartData d;
  // JSON has no notation for NaN or infinity, so such a value becomes null while its key and unit
  // stay.
  d.pv_value = std::numeric_limits<double>::quiet_NaN();
  d.diag_sensor_temp = -std::numeric_limits<double>::infinity();
  Json j = d.to_dict();
  EXPECT_TRUE(j["pv"]["value"].is_null());
  EXPECT_TRUE(j["diagnostics"]["sensor_temp"].is_null());
  EXPECT_EQ(to_compact_json(j["pv"]), R"({"value":null,"unit":"0"})");
}

TEST(HartTables, unit_texts_come_from_the_table_or_the_number) {
  EXPECT_EQ(UNIT_CODES.size(), 38u);
  const std::pair<int, const char*> cases[] = {
      {1, "inH2O"},   {9, "g/cm²"}, {15, "ft³/min"}, {18, "imp gal/min"}, {32, "°C"}, {38, "Ω"},
      {39, "%"},      {57, "%"},    {87, "m³"},      {153, "pF"},         {237, "none"},
      {0, "0"},       {36, "36"},   {43, "43"},      {200, "200"},
  };
  for (auto [code, text] : cases) EXPECT_EQ(unit_text(code), text) << code;
  // Byte-exact UTF-8: the text is the Greek capital omega U+03A9, not the separate ohm sign
  // U+2126, which looks the same.
  EXPECT_EQ(unit_text(38), "\xCE\xA9");
  // The literal is split because C is a hexadecimal digit and would otherwise be read as part of
  // the escape before it.
  EXPECT_EQ(unit_text(32), "\xC2\xB0" "C");

  HartData d;
  d.qv_unit = 200;
  EXPECT_EQ(d.to_dict()["qv"]["unit"], "200");
}

TEST(HartTables, response_codes_are_looked_up_whole) {
  EXPECT_EQ(RESPONSE_CODES.size(), 19u);
  // A code is not taken apart into bits: 17 is not read as 16 plus 1, although 16 has an entry.
  // Two codes, 14 and 32, share a text.
  const std::pair<int, const char*> cases[] = {
      {0, "Success"},
      {5, "Too few data bytes"},
      {7, "In write protect mode"},
      {14, "Command not implemented"},
      {16, "Busy"},
      {32, "Command not implemented"},
      {64, "Command response truncated"},
      {17, "Unknown (17)"},
      {33, "Unknown (33)"},
      {128, "Unknown (128)"},
      {136, "Unknown (136)"},
  };
  for (auto [code, text] : cases) EXPECT_EQ(describe_response_code(code), text) << code;
}

TEST(HartTables, device_status_lists_set_bits_from_bit_7_down) {
  using Texts = std::vector<std::string>;
  EXPECT_EQ(describe_device_status(0), Texts{});
  EXPECT_EQ(describe_device_status(0xFF),
            (Texts{"Device Malfunction", "Configuration Changed", "Cold Start", "More Status Available",
                   "Loop Current Fixed", "Loop Current Saturated", "Non-PV Out of Limits", "PV Out of Limits"}));
  EXPECT_EQ(describe_device_status(0x41), (Texts{"Configuration Changed", "PV Out of Limits"}));
  EXPECT_EQ(describe_device_status(0x40), (Texts{"Configuration Changed"}));
}

}  // namespace
}  // namespace qv
