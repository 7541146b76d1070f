/*
 * Checks Modbus RTU framing from CRC to JSON record against byte sequences written out as hex
 * text. A small helper turns that text into frames, which are compared with what the builders
 * produce or handed to the response parsers. Decoded registers then flow into a measurement, and
 * measurements and transactions into compact JSON. Several parser fixtures are sealed with
 * append_crc, so those tests lean on the CRC tests, which use literal CRC bytes. The tests share
 * no mutable state and can run in any order.
 */
#include "modbus/modbus_protocol.hpp"
#include "support/local_time.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace qv {
namespace {

// Builds a frame from hex digits, ignoring spaces, so "01 1F" and "011F" give the same two bytes.
// Input is not validated: other characters turn into meaningless nibbles, and an unpaired last
// digit is dropped.
Frame bytes(std::string_view hex) {
  Frame out;
  // Holds the first digit of a pair until the second arrives; -1 means no digit is waiting, since
  // 0 is a valid nibble.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Setting bit 0x20 lowercases a letter, so 'F' and 'f' both give 15.
    int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

TEST(Crc, check_value_over_the_nine_digits) {
  std::string_view digits = "123456789";
  // 0x4B37 is the published check value of CRC-16/MODBUS for these nine ASCII characters. The
  // string_view's size keeps the terminating zero out of the sum.
  EXPECT_EQ(crc16({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}), 0x4B37);
  // With no bytes to process, the result is the initial register value.
  EXPECT_EQ(crc16({}), 0xFFFF);
}

TEST(Crc, is_appended_low_byte_first) {
  // The CRC here is 0xCCF1, so F1 goes out before CC. Other fields in the frame put the high byte
  // first.
  EXPECT_EQ(append_crc(bytes("01 04 00 00 00 08")), bytes("01 04 00 00 00 08 F1 CC"));
  EXPECT_EQ(append_crc(bytes("01 10")), bytes("01 10 01 EC"));
}

TEST(Crc, check_needs_four_bytes_and_the_matching_tail) {
  EXPECT_FALSE(check_crc(bytes("")));
  EXPECT_FALSE(check_crc(bytes("01")));
  EXPECT_FALSE(check_crc(bytes("01 10")));
  // A 3-byte frame is refused even when its last two bytes are the CRC of the first.
  Frame three = append_crc(bytes("01"));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_FALSE(check_crc(three));
  EXPECT_TRUE(check_crc(bytes("01 10 01 EC")));
  EXPECT_FALSE(check_crc(bytes("01 10 EC 01")));  // CRC bytes swapped
  // One changed payload bit (10 to 11) under the old CRC must be noticed.
  EXPECT_FALSE(check_crc(bytes("01 11 01 EC")));
}

// The requests the link sends, byte for byte.
TEST(Builders, produce_the_reference_requests) {
  // Literal CRC bytes make these cases independent of crc16. In the float writes, 10.0 is
  // 0x41200000, sent as registers 4120 and 0000 behind a register count of 2 and a byte count of
  // 4. The last case fixes that an empty value list still yields a complete 9-byte frame with both
  // counts zero.
  struct Case {
    Frame built;
    std::string_view expected;
  } cases[] = {
      {build_read_input_registers(1, INPUT_REG_WATER_CUT, INPUT_REG_COUNT), "01 04 00 00 00 08 F1 CC"},
      {build_read_coils(1, COIL_DEVICE_ONLINE, COIL_COUNT), "01 01 00 00 00 04 3D C9"},
      {build_read_holding_registers(1, HOLDING_REG_PV_RANGE, HOLDING_REG_COUNT), "01 03 00 00 00 04 44 09"},
      {build_write_float(1, HOLDING_REG_PV_RANGE, 10.0), "01 10 00 00 00 02 04 41 20 00 00 E6 59"},
      {build_write_float(1, HOLDING_REG_PV_DAMPING, 2.5), "01 10 00 02 00 02 04 40 20 00 00 66 7C"},
      {build_write_single_register(1, 2, 300), "01 06 00 02 01 2C 28 47"},
      {build_read_holding_registers(255, 2, 8), "FF 03 00 02 00 08 F0 12"},
      {build_write_multiple_registers(1, 0, std::span<const int>{}), "01 10 00 00 00 00 00 09 50"},
  };
  for (const auto& c : cases) {
    // Comparing hex text instead of frames makes a failure readable as bytes on the wire.
    EXPECT_EQ(to_hex(c.built), to_hex(bytes(c.expected)));
    EXPECT_TRUE(check_crc(c.built));
  }
}

// Start addresses, read counts and the single-register value accept -32768 to 32767 and are sent
// in two's complement: -1 becomes FF FF and -32768 becomes 80 00.
TEST(Builders, encode_fields_as_signed_16_bit) {
  EXPECT_EQ(build_write_single_register(1, -1, -1), bytes("01 06 FF FF FF FF 88 5E"));
  EXPECT_EQ(build_read_input_registers(1, 32767, -32768), bytes("01 04 7F FF 80 00 B8 2E"));
  // Values in a multiple write follow another rule: they are unsigned, so 0xFFFF is accepted here
  // while -1 is refused in the next test.
  const int values[] = {0xFFFF};
  EXPECT_EQ(build_write_multiple_registers(1, -1, values), bytes("01 10 FF FF 00 01 02 FF FF BC E0"));
}

// The unit address must fit one byte, 0 to 255. A number such as 40000 is refused as an address or
// single-register value although it would fit 16 unsigned bits, because those fields are signed.
TEST(Builders, refuse_arguments_outside_their_fields) {
  EXPECT_THROW(build_read_input_registers(256, 0, 8), std::out_of_range);
  EXPECT_THROW(build_read_coils(-1, 0, 4), std::out_of_range);
  EXPECT_THROW(build_read_holding_registers(1, 32768, 4), std::out_of_range);
  EXPECT_THROW(build_read_holding_registers(1, -32769, 4), std::out_of_range);
  EXPECT_THROW(build_read_coils(1, 0, 65535), std::out_of_range);
  EXPECT_THROW(build_write_single_register(1, 0, 40000), std::out_of_range);
  // The address is checked even when there are no values to write.
  EXPECT_THROW(build_write_multiple_registers(1, 40000, std::span<const int>{}), std::out_of_range);
  const int negative[] = {-1};
  const int too_big[] = {0x10000};
  EXPECT_THROW(build_write_multiple_registers(1, 0, negative), std::out_of_range);
  EXPECT_THROW(build_write_multiple_registers(1, 0, too_big), std::out_of_range);
  EXPECT_THROW(build_write_float(300, 0, 1.0), std::out_of_range);
  // 1e39 is finite as a double but beyond the largest float, about 3.4e38.
  EXPECT_THROW(build_write_float(1, 0, 1e39), std::out_of_range);
}

// The byte count is a single byte: 127 registers need 254, while 128 would need 256 and no longer
// fit.
TEST(Builders, write_multiple_takes_at_most_127_registers) {
  std::vector<int> values(127, 0x1234);
  Frame frame = build_write_multiple_registers(1, 0, values);
  // Seven header bytes (unit, function, two for the address, two for the count, one byte count)
  // plus two CRC bytes make the 9, so the frame has 263 bytes.
  EXPECT_EQ(frame.size(), 9u + 2 * 127);
  EXPECT_EQ(frame[6], 254);
  EXPECT_EQ(frame[7], 0x12);
  EXPECT_EQ(frame[8], 0x34);
  values.push_back(0);
  EXPECT_THROW(build_write_multiple_registers(1, 0, values), std::out_of_range);
}

// The first register holds the upper half of the IEEE 754 single-precision pattern: 0.1 is
// 0x3DCCCCCD, split into 3DCC and CCCD.
TEST(FloatRegisters, convert_in_both_directions) {
  using Pair = std::pair<std::uint16_t, std::uint16_t>;
  EXPECT_EQ(float_to_registers(10.0), (Pair{0x4120, 0x0000}));
  EXPECT_EQ(float_to_registers(1.0), (Pair{0x3F80, 0x0000}));
  EXPECT_EQ(float_to_registers(0.1), (Pair{0x3DCC, 0xCCCD}));
  EXPECT_EQ(float_to_registers(-2.5), (Pair{0xC020, 0x0000}));
  EXPECT_EQ(registers_to_float(0x4120, 0x0000), 10.0);
  // Widened exactly, not rounded to the nearest short decimal.
  EXPECT_EQ(registers_to_float(0x3DCC, 0xCCCD), static_cast<double>(0.1f));
  EXPECT_NE(registers_to_float(0x3DCC, 0xCCCD), 0.1);
}

TEST(FloatRegisters, non_finite_patterns_decode_without_complaint) {
  EXPECT_TRUE(std::isnan(registers_to_float(0x7FC0, 0x0000)));
  EXPECT_EQ(registers_to_float(0x7F80, 0x0000), std::numeric_limits<double>::infinity());
  EXPECT_EQ(registers_to_float(0xFF80, 0x0000), -std::numeric_limits<double>::infinity());
  auto [high, low] = float_to_registers(std::nan(""));
  // NaN has many bit patterns, so only its definition is checked: exponent bits all ones here, and
  // a nonzero mantissa in the next line. Sign and payload stay open.
  EXPECT_EQ(high & 0x7F80, 0x7F80);
  EXPECT_NE((high & 0x007F) | low, 0);
  EXPECT_EQ(float_to_registers(-std::numeric_limits<double>::infinity()), (std::pair<std::uint16_t, std::uint16_t>{0xFF80, 0}));
}

TEST(FloatRegisters, refuse_values_outside_their_range) {
  // Registers are passed as wider integers, so both halves are range-checked to 0 to 0xFFFF before
  // being joined.
  EXPECT_THROW(registers_to_float(-1, 0), std::out_of_range);
  EXPECT_THROW(registers_to_float(0, 0x10000), std::out_of_range);
  const double max = FLT_MAX;
  // Up to half a last place above FLT_MAX rounds down to it; from there on it is too large.
  EXPECT_EQ(float_to_registers(max + std::ldexp(1.0, 102)), (std::pair<std::uint16_t, std::uint16_t>{0x7F7F, 0xFFFF}));
  EXPECT_EQ(float_to_registers(-max), (std::pair<std::uint16_t, std::uint16_t>{0xFF7F, 0xFFFF}));
  EXPECT_THROW(float_to_registers(max + std::ldexp(1.0, 103)), std::out_of_range);
  EXPECT_THROW(float_to_registers(-1e300), std::out_of_range);
}

// 10.0, 1.0, 2.0, 3.0 in eight registers.
constexpr std::string_view EIGHT_REGISTERS = "01 04 10 41 20 00 00 3F 80 00 00 40 00 00 00 40 40 00 00";

TEST(RegisterAnswer, byte_count_16_gives_eight_registers) {
  auto registers = parse_read_registers_response(append_crc(bytes(EIGHT_REGISTERS)));
  ASSERT_TRUE(registers);
  EXPECT_EQ(*registers, (Registers{0x4120, 0, 0x3F80, 0, 0x4000, 0, 0x4040, 0}));
  ModbusMeasurement m = parse_input_registers_to_measurement(*registers);
  EXPECT_EQ(m.water_cut_pct, 10.0);
  EXPECT_EQ(m.process_temp_c, 1.0);
  EXPECT_EQ(m.capacitance_pf, 2.0);
  EXPECT_EQ(m.dielectric, 3.0);
  // The registers carry only the four numbers, so the status flags keep their false defaults.
  EXPECT_FALSE(m.device_online || m.water_detected || m.temp_valid || m.cap_valid);
}

// Two registers make one float. The other three values keep their 0.0 default, so a zero does not
// by itself show that a value was received.
TEST(RegisterAnswer, byte_count_4_fills_only_the_water_cut) {
  auto registers = parse_read_registers_response(bytes("01 03 04 41 20 00 00 EF C5"));
  ASSERT_TRUE(registers);
  EXPECT_EQ(*registers, (Registers{0x4120, 0}));
  ModbusMeasurement m = parse_input_registers_to_measurement(*registers);
  EXPECT_EQ(m.water_cut_pct, 10.0);
  EXPECT_EQ(m.process_temp_c, 0.0);
  EXPECT_EQ(m.capacitance_pf, 0.0);
  EXPECT_EQ(m.dielectric, 0.0);
}

// The register count is rounded up: 3 bytes give 2 registers.
TEST(RegisterAnswer, odd_byte_count_borrows_the_next_byte) {
  // Byte count 3, frame exactly 3 + 3 + 2: the last register's low byte is the CRC's low byte.
  auto registers = parse_read_registers_response(bytes("01 03 03 AA BB CC 17 0B"));
  ASSERT_TRUE(registers);
  EXPECT_EQ(*registers, (Registers{0xAABB, 0xCC17}));
}

TEST(RegisterAnswer, bytes_beyond_the_declared_data_are_ignored) {
  // The declared count of 2 covers 00 01 only. The CRC is still computed over the whole frame,
  // including the two EE bytes.
  auto registers = parse_read_registers_response(append_crc(bytes("01 04 02 00 01 EE EE")));
  ASSERT_TRUE(registers);
  EXPECT_EQ(*registers, (Registers{0x0001}));
}

// Function 07 passes as a register answer, so matching an answer to its request is left to the
// caller. Codes with the 0x80 bit set are refused, as the next test shows.
TEST(RegisterAnswer, function_code_is_not_compared) {
  auto registers = parse_read_registers_response(append_crc(bytes("01 07 02 12 34")));
  ASSERT_TRUE(registers);
  EXPECT_EQ(*registers, (Registers{0x1234}));
}

TEST(RegisterAnswer, refused_frames_give_no_result) {
  const std::string_view refused[] = {
      "01 03 04 41 20 00 00 EF C6",  // CRC wrong
      "01 10 01 EC",                 // CRC-valid, under 5 bytes
      "01 83 02 00 00 91 84",        // exception bit
      "01 84 02 C2 C1",              // exception answer
      "01 04 06 00 01 00 02 52 45",  // claims 6 data bytes, holds 4
  };
  // Six declared bytes need a frame of 3 + 6 + 2 = 11, and this one has 9. Without this check, a
  // mistyped CRC would let the case pass for the wrong reason.
  EXPECT_TRUE(check_crc(bytes(refused[4]))) << "fixture must fail only on its byte count";
  for (auto frame : refused) EXPECT_FALSE(parse_read_registers_response(bytes(frame))) << frame;
}

TEST(RegisterAnswer, every_truncation_gives_no_result) {
  Frame full = append_crc(bytes(EIGHT_REGISTERS));
  // Starts at the empty frame and stops one byte short of the complete one, which would parse.
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(parse_read_registers_response(std::span(full).first(n))) << "cut at " << n;
  }
}

TEST(CoilAnswer, bits_are_taken_least_significant_first) {
  auto coils = parse_read_coils_response(bytes("01 01 01 0B 10 4F"), 4);
  ASSERT_TRUE(coils);
  // 0x0B is binary 1011: bits 0, 1 and 3 are set, so coil 2 is the false one. The four unused
  // upper bits are not returned.
  EXPECT_EQ(*coils, (std::vector<bool>{true, true, false, true}));
  coils = parse_read_coils_response(bytes("01 01 01 01 90 48"), 4);
  ASSERT_TRUE(coils);
  EXPECT_EQ(*coils, (std::vector<bool>{true, false, false, false}));
  // Coil 8 is bit 0 of the second data byte.
  coils = parse_read_coils_response(bytes("01 01 02 01 05 78 6F"), 11);
  ASSERT_TRUE(coils);
  // The second byte, 0x05, has bits 0 and 2 set, which are coils 8 and 10.
  EXPECT_EQ(*coils, (std::vector<bool>{true, false, false, false, false, false, false, false, true, false, true}));
}

TEST(CoilAnswer, coils_without_a_data_byte_are_false) {
  auto coils = parse_read_coils_response(bytes("01 01 00 21 90"), 4);
  ASSERT_TRUE(coils);
  // The result has as many entries as were asked for. Were the CRC byte 0x21 taken as data, coil 0
  // would come out true.
  EXPECT_EQ(*coils, std::vector<bool>(4, false));
  // The declared byte count is not used: one data byte, 10 coils asked.
  coils = parse_read_coils_response(bytes("01 01 01 0B 10 4F"), 10);
  ASSERT_TRUE(coils);
  EXPECT_EQ(*coils, (std::vector<bool>{true, true, false, true, false, false, false, false, false, false}));
}

TEST(CoilAnswer, refused_frames_give_no_result) {
  EXPECT_FALSE(parse_read_coils_response(bytes("01 01 01 0B 10 4E"), 4));
  EXPECT_FALSE(parse_read_coils_response(bytes("01 10 01 EC"), 4));
  EXPECT_FALSE(parse_read_coils_response(bytes("01 84 02 C2 C1"), 4));
  Frame full = bytes("01 01 01 0B 10 4F");
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(parse_read_coils_response(std::span(full).first(n), 4)) << "cut at " << n;
  }
}

// The code is the third byte. Codes without a known text still give a result, with the number in
// decimal, so an empty result means only that the frame is not an exception answer.
TEST(ExceptionAnswer, gives_the_text_of_its_code) {
  EXPECT_EQ(parse_exception(bytes("01 84 02 C2 C1")), "Illegal Data Address");
  EXPECT_EQ(parse_exception(bytes("01 84 04 42 C3")), "Device Failure");
  EXPECT_EQ(parse_exception(bytes("01 84 05 83 03")), "Unknown exception (5)");
  EXPECT_EQ(exception_text(1), "Illegal Function");
  EXPECT_EQ(exception_text(3), "Illegal Data Value");
  EXPECT_EQ(exception_text(11), "Unknown exception (11)");
  // The CRC is the caller's test.
  EXPECT_EQ(parse_exception(bytes("01 84 02 00 00")), "Illegal Data Address");
}

// The first frame lacks the 0x80 bit in its function byte; the second has it but is shorter than
// the required five bytes.
TEST(ExceptionAnswer, other_frames_give_no_result) {
  EXPECT_FALSE(parse_exception(bytes("01 01 01 0B 10 4F")));
  EXPECT_FALSE(parse_exception(bytes("01 84 02 C2")));
  Frame full = bytes("01 84 02 C2 C1");
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(parse_exception(std::span(full).first(n))) << "cut at " << n;
  }
}

TEST(MeasurementFromRegisters, fills_each_value_only_when_both_registers_are_there) {
  // The last two registers hold a valid 10.0 that belongs to no field; the case with count 10
  // shows they are ignored.
  const Registers all{0x4120, 0, 0x3F80, 0, 0x4000, 0, 0x4040, 0, 0x4120, 0};
  // An odd count leaves half a float, which is skipped: with 3 registers the first pair gives 10
  // and the lone third register leaves the temperature at 0.
  struct Case {
    std::size_t count;
    double water_cut, temp, cap, dielectric;
  } cases[] = {
      {0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {3, 10, 0, 0, 0},
      {5, 10, 1, 0, 0}, {7, 10, 1, 2, 0}, {10, 10, 1, 2, 3},
  };
  for (const auto& c : cases) {
    // Taken before the call because the parser stamps received_at itself, so the exact time cannot
    // be predicted, only bounded from below.
    auto before = Clock::now();
    ModbusMeasurement m = parse_input_registers_to_measurement(std::span(all).first(c.count));
    EXPECT_GE(m.received_at, before);
    EXPECT_EQ(m.water_cut_pct, c.water_cut) << c.count;
    EXPECT_EQ(m.process_temp_c, c.temp) << c.count;
    EXPECT_EQ(m.capacitance_pf, c.cap) << c.count;
    EXPECT_EQ(m.dielectric, c.dielectric) << c.count;
  }
}

// Water cut and capacitance keep 3 decimals, temperature 2 and dielectric 4. Rounding works on the
// stored binary value: 2.675 is held as slightly less than that, so it gives 2.67 and not 2.68.
TEST(MeasurementRecord, renders_keys_in_order_with_their_rounding) {
  ModbusMeasurement m{.received_at = test::local_time(2025, 3, 14, 9, 26, 53, 589793),
                      .water_cut_pct = 12.34567,
                      .process_temp_c = 2.675,
                      .capacitance_pf = 0.0005,
                      .dielectric = 2.00015,
                      .device_online = true,
                      .water_detected = false,
                      .temp_valid = true,
                      .cap_valid = false};
  EXPECT_EQ(to_compact_json(m.to_dict()),
            R"({"received_at":"2025-03-14T09:26:53.589793","water_cut_pct":12.346,"process_temp_c":2.67,)"
            R"("capacitance_pf":0.001,"dielectric":2.0002,"device_online":true,"water_detected":false,)"
            R"("temp_valid":true,"cap_valid":false})");
}

// JSON has no number for NaN or infinity, so both become null, whereas a field that was never set
// is written as 0.0.
TEST(MeasurementRecord, whole_second_has_no_fraction_and_non_finite_values_are_null) {
  ModbusMeasurement m{.received_at = test::local_time(2025, 3, 14, 9, 26, 53, 0),
                      .water_cut_pct = std::nan(""),
                      .process_temp_c = std::numeric_limits<double>::infinity()};
  Json j = m.to_dict();
  EXPECT_EQ(j["received_at"], "2025-03-14T09:26:53");
  EXPECT_TRUE(j["water_cut_pct"].is_null());
  EXPECT_TRUE(j["process_temp_c"].is_null());
  EXPECT_EQ(j["capacitance_pf"], 0.0);
  m.received_at = test::local_time(2025, 3, 14, 9, 26, 53, 7);
  // The fraction is padded to six digits; unpadded, 7 microseconds would read as seven tenths of a
  // second.
  EXPECT_EQ(m.to_dict()["received_at"], "2025-03-14T09:26:53.000007");
}

// Frames are written as lowercase hex without spaces, and a missing answer as an empty string. The
// duration keeps one decimal: 550.25 is exact in binary, a true tie, and goes to the even digit,
// 550.2.
TEST(TransactionRecord, renders_keys_in_order) {
  ModbusTransaction t{.timestamp = test::local_time(2025, 3, 14, 9, 26, 53, 500000),
                      .tx_frame = bytes("01 04 00 00 00 08 F1 CC"),
                      .rx_frame = {},
                      .success = false,
                      .duration_ms = 550.25,
                      .error = "No response",
                      .function_code = 4,
                      .description = "Read Input Registers"};
  EXPECT_EQ(to_compact_json(t.to_dict()),
            R"({"timestamp":"2025-03-14T09:26:53.500000","tx":"010400000008f1cc","rx":"","success":false,)"
            R"("duration_ms":550.2,"error":"No response","function_code":4,"description":"Read Input Registers"})");
  t.rx_frame = bytes("01 84 02 C2 C1");
  EXPECT_EQ(t.to_dict()["rx"], "018402c2c1");
}

}  // namespace
}  // namespace qv
