// The three interfaces as bytes in, bytes out, read back through the tool's
// own codecs.
#include "hart/hart_data.hpp"
#include "modbus/modbus_protocol.hpp"
#include "protocol/protocol.hpp"
#include "sim/responders.hpp"

#include <gtest/gtest.h>

namespace qv::sim {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One device with damping off and the process held, so what the interfaces
// report can be compared with the model exactly.
class Responders : public ::testing::Test {
 protected:
  // Damping goes off first, so the forced cut is reported in full and not approached slowly. The
  // value 37.5 has an exact binary form and passes through a float unchanged.
  Responders() {
    device.set_pv_damping(0.0);
    device.force_water_cut(37.5);
    device.hold(true);
  }
  // Responders work on this device and these faults by reference, so a test can change either
  // after building a responder and see it in the next answer.
  SimDevice device{11};
  Faults faults;
};

TEST_F(Responders, text_line_answers_the_commands_with_crlf_lines) {
  // The handler is asked about commands beyond the device's own. An empty result means it does not
  // know the command, and the responder then reports an unknown one. Its answers end in a bare LF
  // and leave the responder with CRLF.
  TextResponder text(device, faults, [](std::string_view l) -> std::optional<std::string> {
    if (l == "help") return std::string("Simulator:\n  hold\n");
    if (l == "hold") return std::string("Process held\n");
    return std::nullopt;
  });
  // Commands split across feeds and ended by CR, LF or both.
  EXPECT_EQ(text_of(text.feed(bytes_of("vers"))), "");
  const std::string version = text_of(text.feed(bytes_of("ion\r\n")));
  const DeviceInfo info = parse_version_response(version);
  EXPECT_EQ(info.product_name, "QV-270-K");
  EXPECT_EQ(info.version, "2.4.1");
  EXPECT_EQ(info.git_hash, "5e1f0c9a");
  EXPECT_EQ(info.build_date, "2026-11-30 14:02:11");
  EXPECT_EQ(info.uid, device.identity().uid);
  EXPECT_NE(version.find("+---"), std::string::npos);

  EXPECT_EQ(text_of(text.feed(bytes_of("log stop\r"))), "Logging stopped\r\n");
  EXPECT_EQ(text_of(text.feed(bytes_of("bogus\n"))), "ERROR: Unknown command: bogus\r\n");
  EXPECT_EQ(text_of(text.feed(bytes_of("hold\n"))), "Process held\r\n");
  // Empty lines are skipped without an error, which also keeps CR LF from counting as two
  // commands.
  EXPECT_EQ(text_of(text.feed(bytes_of("\r\n\r\n"))), "");
  const std::string help = text_of(text.feed(bytes_of("help\n")));
  // The help text joins two sources: the device's own commands, such as "log csv", and the text
  // from the handler.
  EXPECT_NE(help.find("log csv"), std::string::npos);
  EXPECT_NE(help.find("  hold\r\n"), std::string::npos);
  for (const char* multi : {"status", "cal", "diag"}) {
    const std::string answer = text_of(text.feed(bytes_of(std::string(multi) + "\n")));
    EXPECT_GE(std::count(answer.begin(), answer.end(), '\n'), 3) << multi;
    EXPECT_EQ(answer.find("ERROR"), std::string::npos) << multi;
  }
  // An over-long command gets one error answer, not one for each piece of it.
  EXPECT_EQ(text_of(text.feed(bytes_of(std::string(300, 'a') + "\n"))), "ERROR: Command too long\r\n");
}

TEST_F(Responders, measurement_lines_parse_in_each_layout) {
  // An empty handler is allowed; the device's own commands work without one.
  TextResponder text(device, faults, {});
  struct Case {
    const char* layout;
    double cut;
    std::string status;
    bool current, voltage;
  };
  // The layout decides which optional columns exist: CAP has neither current nor voltage, SIGNAL
  // adds the current, INV adds both. The status text follows the cut against the default range of
  // 100, so 120 reads as saturated and -1.25 as undercut.
  for (const Case& c : std::vector<Case>{{"CAP", 37.5, "OK", false, false},
                                         {"SIGNAL", 37.5, "37.5% of range", true, false},
                                         {"INV", 37.5, "37.5% of range", true, true},
                                         {"INV", 120.0, "Saturated", true, true},
                                         {"SIGNAL", -1.25, "Undercut: -1.25", true, false}}) {
    EXPECT_EQ(text_of(text.feed(bytes_of(std::string("log layout ") + c.layout + "\n"))),
              std::string("Layout: ") + c.layout + "\r\n");
    // Forcing a cut works while the process is held, and with damping off the next line shows it
    // in full.
    device.force_water_cut(c.cut);
    const std::string line = text_of(text.feed(bytes_of("log csv\r\n")));
    ASSERT_TRUE(line.ends_with("\r\n"));
    // The parser takes the line without its CRLF, so the last two characters are cut off.
    auto m = parse_csv_line(line.substr(0, line.size() - 2));
    ASSERT_TRUE(m) << line;
    const Sample s = device.sample();
    EXPECT_NEAR(m->water_cut_pct, c.cut, 1e-3) << c.layout;
    EXPECT_NEAR(m->capacitance_pf, s.capacitance_pf, 1e-3);
    EXPECT_NEAR(m->process_temp_c, s.process_temp_c, 1e-2);
    EXPECT_NEAR(m->board_temp_c, s.board_temp_c, 1e-2);
    // The counter keeps running while the process is held, and the sample is taken after the line
    // was made, so up to a second of difference is accepted.
    EXPECT_NEAR(static_cast<double>(m->timestamp_ms), static_cast<double>(s.counter_ms), 1000.0);
    EXPECT_EQ(m->status, c.status) << c.layout;
    EXPECT_EQ(m->current_ma.has_value(), c.current) << c.layout;
    EXPECT_EQ(m->voltage_out.has_value(), c.voltage) << c.layout;
    if (c.current) {
      EXPECT_NEAR(*m->current_ma, s.loop_current_ma, 1e-3);
    }
  }
  EXPECT_EQ(text_of(text.feed(bytes_of("log layout XYZ\n"))), "ERROR: Layout must be CAP, SIGNAL or INV\r\n");
}

TEST_F(Responders, text_faults_spoil_the_next_measurement_lines) {
  TextResponder text(device, faults, {});
  // The spoiled line still passes as CSV at first look but fails to parse, so a reader has to
  // check both.
  faults.malformed(1);
  std::string line = text_of(text.feed(bytes_of("log csv\n")));
  EXPECT_TRUE(is_csv_line(line));
  EXPECT_FALSE(parse_csv_line(line.substr(0, line.size() - 2)));
  faults.long_line(1, 70000);
  // The size is the 70000 characters asked for plus CR and LF.
  EXPECT_EQ(text.feed(bytes_of("log csv\n")).size(), 70002u);
  // Both faults were set for one line, so this one must be normal again.
  line = text_of(text.feed(bytes_of("log csv\n")));
  EXPECT_TRUE(parse_csv_line(line.substr(0, line.size() - 2)));
}

// A refused or unreadable answer becomes an empty list, so the size checks in the tests fail
// cleanly instead of reading a missing value.
Registers registers_of(const Bytes& answer) {
  auto regs = parse_read_registers_response(answer);
  return regs ? *regs : Registers{};
}

TEST_F(Responders, modbus_slave_serves_the_register_map) {
  ModbusResponder modbus(device, faults);
  const Sample s = device.sample();
  // Eight registers hold four 32-bit floats, two registers each.
  auto input = registers_of(modbus.answer(build_read_input_registers(1, 0, 8)));
  ASSERT_EQ(input.size(), 8u);
  const ModbusMeasurement m = parse_input_registers_to_measurement(input);
  EXPECT_EQ(m.water_cut_pct, static_cast<float>(s.water_cut_pct));
  EXPECT_EQ(m.process_temp_c, static_cast<float>(s.process_temp_c));
  EXPECT_EQ(m.capacitance_pf, static_cast<float>(s.capacitance_pf));
  EXPECT_EQ(m.dielectric, static_cast<float>(s.dielectric));

  auto coils = parse_read_coils_response(modbus.answer(build_read_coils(1, 0, 4)), 4);
  ASSERT_TRUE(coils);
  EXPECT_EQ(*coils, (std::vector<bool>{true, true, true, true}));
  // Part of the map, from an inner start.
  auto part = registers_of(modbus.answer(build_read_input_registers(1, 2, 2)));
  EXPECT_EQ(registers_to_float(part.at(0), part.at(1)), static_cast<float>(s.process_temp_c));

  // Writes are clamped and kept; the echo names start and count.
  const Bytes echo = modbus.answer(build_write_float(1, HOLDING_REG_PV_RANGE, 150.0));
  // The echo repeats the start, 0, and the count, 2, but not the value. The clamping from 150 to
  // 100 is therefore visible only when the registers are read back.
  EXPECT_EQ(echo, append_crc(Bytes{1, 16, 0, 0, 0, 2}));
  modbus.answer(build_write_float(1, HOLDING_REG_PV_DAMPING, 2.5));
  auto holding = registers_of(modbus.answer(build_read_holding_registers(1, 0, 4)));
  ASSERT_EQ(holding.size(), 4u);
  EXPECT_EQ(registers_to_float(holding[0], holding[1]), 100.0);
  EXPECT_EQ(registers_to_float(holding[2], holding[3]), 2.5);
  modbus.answer(build_write_float(1, HOLDING_REG_PV_RANGE, 0.0));
  EXPECT_EQ(device.sample().pv_range, SimDevice::PV_RANGE_MIN);
  // A write to the broadcast address is applied and not answered.
  EXPECT_TRUE(modbus.answer(build_write_float(0, HOLDING_REG_PV_RANGE, 40.0)).empty());
  EXPECT_EQ(device.sample().pv_range, 40.0);
}

TEST_F(Responders, modbus_slave_refuses_what_the_map_lacks) {
  ModbusResponder modbus(device, faults);
  const int values[] = {1, 2, 3};
  struct Case {
    const char* what;
    Bytes request;
    std::optional<std::string> exception;  // nothing: no answer at all
  };
  Bytes bad_crc = build_read_input_registers(1, 0, 8);
  // One flipped bit in the last CRC byte is enough; such a request must stay unanswered, since its
  // address cannot be relied on.
  bad_crc.back() ^= 1;
  Bytes short_count = build_write_multiple_registers(1, 0, values);
  // Byte 6 is the byte count, after address, function, start and register count. Three registers
  // need 6 bytes, so 4 contradicts the request.
  short_count[6] = 4;
  // The old CRC is cut off and a new one added, so the request is refused for its count and not
  // dropped for its checksum.
  short_count = append_crc(Bytes(short_count.begin(), short_count.end() - 2));
  // The bounds follow from eight input registers, four holding registers and four coils. Start 7
  // with count 2 would touch input register 8, and three values from 2 would touch holding
  // register 4. A count of 126 is one above the protocol's limit for a read.
  for (const Case& c : std::vector<Case>{
           {"write single", build_write_single_register(1, 0, 1), "Illegal Function"},
           {"function 5", append_crc(Bytes{1, 5, 0, 0, 0xFF, 0}), "Illegal Function"},
           {"input past the map", build_read_input_registers(1, 7, 2), "Illegal Data Address"},
           {"holding past the map", build_read_holding_registers(1, 0, 5), "Illegal Data Address"},
           {"coils past the map", build_read_coils(1, 4, 1), "Illegal Data Address"},
           {"write past the map", build_write_multiple_registers(1, 2, values), "Illegal Data Address"},
           {"count 0", build_read_input_registers(1, 0, 0), "Illegal Data Value"},
           {"count 126", build_read_holding_registers(1, 0, 126), "Illegal Data Value"},
           {"byte count wrong", short_count, "Illegal Data Value"},
           {"other slave", build_read_input_registers(2, 0, 8), std::nullopt},
           {"bad CRC", bad_crc, std::nullopt},
       }) {
    const Bytes answer = modbus.answer(c.request);
    if (!c.exception) {
      EXPECT_TRUE(answer.empty()) << c.what;
      continue;
    }
    EXPECT_TRUE(check_crc(answer)) << c.what;
    // An exception repeats the function code with its top bit set, so function 3 comes back as
    // 0x83.
    EXPECT_EQ(answer.at(1), c.request[1] | 0x80) << c.what;
    EXPECT_EQ(parse_exception(answer), c.exception) << c.what;
  }
  // Code 4 is set for one request, so the next one gets normal data.
  faults.exception(4, 1);
  EXPECT_EQ(parse_exception(modbus.answer(build_read_input_registers(1, 0, 8))), "Device Failure");
  EXPECT_TRUE(parse_read_registers_response(modbus.answer(build_read_input_registers(1, 0, 8))));
}

TEST_F(Responders, modbus_frames_end_at_their_length_or_at_the_lines_silence) {
  ModbusResponder modbus(device, faults);
  // Known length: complete with its last byte, in however many pieces.
  const Bytes req = build_read_input_registers(1, 0, 8);
  EXPECT_TRUE(modbus.feed(std::span(req).first(3)).empty());
  EXPECT_EQ(registers_of(modbus.feed(std::span(req).subspan(3))).size(), 8u);
  EXPECT_TRUE(modbus.idle().empty());
  const Bytes write = build_write_float(1, HOLDING_REG_PV_DAMPING, 3.0);
  // The request has 13 bytes: seven of header, four of data and two of CRC. The first twelve leave
  // just the last CRC byte missing.
  EXPECT_TRUE(modbus.feed(std::span(write).first(12)).empty());
  EXPECT_TRUE(check_crc(modbus.feed(std::span(write).subspan(12))));
  // Unknown length, or a damaged frame: the silence ends it.
  const Bytes other = append_crc(Bytes{1, 0x2B, 0x0E, 1, 0});
  // The length cannot be told from this function code, so feed() holds the bytes and idle() takes
  // them as one frame.
  EXPECT_TRUE(modbus.feed(other).empty());
  EXPECT_EQ(parse_exception(modbus.idle()), "Illegal Function");
  Bytes damaged = req;
  // This flips a bit in the last CRC byte. The frame has its full length but gets no answer, and
  // idle() drops it, so the good request that follows is read from its own first byte.
  damaged[7] ^= 1;
  EXPECT_TRUE(modbus.feed(damaged).empty());
  EXPECT_TRUE(modbus.idle().empty());
  EXPECT_EQ(registers_of(modbus.feed(req)).size(), 8u);
}

TEST_F(Responders, hart_device_answers_its_commands_with_the_data_layouts) {
  HartResponder hart(device);
  const Sample s = device.sample();
  const Identity id = device.identity();
  HartData data;
  // Replies are folded into one HartData, so the checks at the end see what all the commands
  // brought together. The checks in here are EXPECT, because ASSERT needs a function that returns
  // nothing.
  auto ask = [&](const Bytes& request) {
    auto reply = parse_hart_response(hart.answer(request));
    EXPECT_TRUE(reply && reply->checksum_valid);
    if (reply) apply_hart_response(data, *reply);
    return reply;
  };
  // Command 0 uses the short frame with poll address 0. It is the one that brings the identity the
  // long address is made from.
  auto r0 = ask(build_cmd0(0));
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->delimiter, DELIMITER_SLAVE_TO_MASTER_SHORT);
  EXPECT_EQ(data.manufacturer_id, id.manufacturer_id);
  EXPECT_EQ(data.device_type, id.device_type);
  EXPECT_EQ(data.device_id, id.device_id);
  // The comparisons above would also pass with zero on both sides, so this excludes an identity
  // that was never filled in.
  EXPECT_NE(data.manufacturer_id, 0);
  const Bytes addr = hart.long_address();
  for (auto build : {&build_cmd1, &build_cmd2, &build_cmd3, &build_cmd147, &build_cmd151}) {
    auto r = ask(build(addr));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->delimiter, DELIMITER_SLAVE_TO_MASTER_LONG);
    EXPECT_EQ(r->address, addr);
    EXPECT_EQ(r->response_code, 0);
  }
  // Commands 12 and 13 bring the message, the tag and the descriptor compared at the end.
  ask(build_hart_frame(12, addr));
  ask(build_hart_frame(13, addr));
  EXPECT_EQ(data.pv_value, static_cast<float>(s.water_cut_pct));
  EXPECT_EQ(unit_text(data.pv_unit), "%");
  EXPECT_EQ(data.sv_value, static_cast<float>(s.process_temp_c));
  EXPECT_EQ(unit_text(data.sv_unit), "°C");
  EXPECT_EQ(data.tv_value, static_cast<float>(s.board_temp_c));
  EXPECT_EQ(unit_text(data.tv_unit), "°C");
  EXPECT_EQ(data.qv_value, static_cast<float>(s.capacitance_pf));
  EXPECT_EQ(unit_text(data.qv_unit), "pF");
  EXPECT_EQ(data.loop_current_ma, static_cast<float>(s.loop_current_ma));
  EXPECT_EQ(data.percent_range, static_cast<float>(s.percent_range));
  EXPECT_EQ(data.cal_water_pf, static_cast<float>(device.calibration().water_pf));
  EXPECT_EQ(data.cal_oil_pf, static_cast<float>(device.calibration().oil_pf));
  EXPECT_EQ(data.diag_measurement_count, s.measurement_count);
  EXPECT_EQ(data.diag_sensor_temp, static_cast<float>(s.process_temp_c));
  EXPECT_EQ(data.tag, "QV270K");
  EXPECT_EQ(data.descriptor, "WATER CUT SIM");
  EXPECT_EQ(data.message, "SIMULATED QV-270-K ANALYZER");
}

TEST_F(Responders, hart_device_answers_only_its_addresses) {
  HartResponder hart(device);
  Bytes addr = hart.long_address();
  ASSERT_EQ(addr.size(), 5u);
  Bytes other = addr;
  // One changed bit in the last address byte makes it another device, which this one must leave to
  // answer.
  other[4] ^= 1;
  Bytes slave_bit = addr;
  slave_bit[0] &= 0x7F;  // secondary master: still this device
  Bytes bad_check = build_cmd3(addr);
  bad_check[bad_check.size() - 1] ^= 1;
  EXPECT_TRUE(hart.answer(build_cmd0(1)).empty());
  // Command 3 with a one-byte address gets no answer, even though the same command is served at
  // the long address.
  EXPECT_TRUE(hart.answer(build_hart_frame(3, std::vector<std::uint8_t>{0x80}, {}, 5, false)).empty());
  EXPECT_TRUE(hart.answer(build_cmd3(other)).empty());
  EXPECT_TRUE(hart.answer(bad_check).empty());
  EXPECT_FALSE(hart.answer(build_cmd3(slave_bit)).empty());
  // An unknown command at the right address is answered with a response code, unlike a wrong
  // address or checksum, which meets silence.
  auto unsupported = parse_hart_response(hart.answer(build_hart_frame(48, addr)));
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(describe_response_code(unsupported->response_code), "Command not implemented");
  // A request fed in pieces completes once; noise before it is dropped at idle.
  const Bytes req = build_cmd0(0);
  EXPECT_TRUE(hart.feed(Bytes{0x00, 0x13}).empty());
  EXPECT_TRUE(hart.idle().empty());
  EXPECT_TRUE(hart.feed(std::span(req).first(7)).empty());
  EXPECT_TRUE(parse_hart_response(hart.feed(std::span(req).subspan(7))));
}

TEST_F(Responders, hart_device_finds_a_request_behind_noise_without_a_pause) {
  HartResponder hart(device);
  const Bytes req = build_cmd0(0);
  struct Case {
    const char* what;
    Bytes noise;
  };
  // In the second case two preamble bytes lead into 0x37 instead of a request, so the search has
  // to start over. In the third the request's own preambles simply lengthen the run already
  // received.
  for (const Case& c : std::vector<Case>{{"noise bytes", Bytes(100000, 0x00)},
                                         {"noise then preambles", Bytes{0x13, 0xFF, 0xFF, 0x37}},
                                         {"endless preambles", Bytes(100000, 0xFF)}}) {
    // The line never falls quiet: the device keeps listening for preambles
    // and a delimiter, as a field device does.
    for (std::size_t at = 0; at < c.noise.size(); at += 512) {
      // The noise goes in pieces of 512 bytes. Of 100000 bytes the last piece has 160, and the min
      // keeps the subspan inside the buffer.
      EXPECT_TRUE(hart.feed(std::span(c.noise).subspan(at, std::min<std::size_t>(512, c.noise.size() - at))).empty())
          << c.what;
    }
    auto reply = parse_hart_response(hart.feed(req));
    ASSERT_TRUE(reply) << c.what;
    EXPECT_TRUE(reply->checksum_valid) << c.what;
    EXPECT_EQ(reply->command, 0) << c.what;
    // Nothing is left after the reply, so the pause that follows does not bring a second answer.
    EXPECT_TRUE(hart.idle().empty());
  }
}

TEST_F(Responders, hart_status_flags_a_water_cut_out_of_range) {
  HartResponder hart(device);
  device.force_water_cut(120.0);
  auto r = parse_hart_response(hart.answer(build_cmd1(hart.long_address())));
  ASSERT_TRUE(r);
  // The whole list is compared, so 120 against a range of 100 must set this flag and no other.
  EXPECT_EQ(describe_device_status(r->device_status), std::vector<std::string>{"PV Out of Limits"});
}

}  // namespace
}  // namespace qv::sim
