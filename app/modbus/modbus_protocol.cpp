/*
 * Builds Modbus RTU request frames and turns answer frames back into registers, coil flags, floats
 * and error text. The request builders check each field's range, throwing std::out_of_range, and
 * finish through append_crc. The register and coil parsers instead return an empty optional for a
 * frame that is damaged, too short or an exception answer. Floats travel as two registers, high
 * word first, in both directions. No state is kept here; ModbusConnection does the timing and the
 * port I/O.
 */
#include "modbus/modbus_protocol.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace qv {
namespace {

void require(bool in_range, const char* what) {
  if (!in_range) throw std::out_of_range(what);
}

// Appends the value as two bytes, high byte first, with negatives in two's complement: -2 becomes
// 0xFFFE and goes out as FF FE.
void put_signed16(Frame& frame, int value, const char* what) {
  require(value >= -32768 && value <= 32767, what);
  auto bits = static_cast<std::uint16_t>(value);
  frame.push_back(static_cast<std::uint8_t>(bits >> 8));
  frame.push_back(static_cast<std::uint8_t>(bits & 0xFF));
}

Frame request_head(int slave, std::uint8_t function_code) {
  require(slave >= 0 && slave <= 255, "Modbus slave address outside 0..255");
  return Frame{static_cast<std::uint8_t>(slave), function_code};
}

// FC 1, 3, 4 and 6 share one layout: two signed 16-bit fields.
Frame build_two_field_request(int slave, std::uint8_t function_code, int first, int second) {
  Frame frame = request_head(slave, function_code);
  put_signed16(frame, first, "Modbus address outside -32768..32767");
  put_signed16(frame, second, "Modbus count or value outside -32768..32767");
  return append_crc(frame);
}

}  // namespace

std::string exception_text(int code) {
  for (const auto& [known, text] : EXCEPTION_CODES) {
    if (known == code) return std::string(text);
  }
  return "Unknown exception (" + std::to_string(code) + ")";
}

Json ModbusMeasurement::to_dict() const {
  Json j;
  j["received_at"] = iso_local(received_at);
  j["water_cut_pct"] = rounded(water_cut_pct, 3);
  j["process_temp_c"] = rounded(process_temp_c, 2);
  j["capacitance_pf"] = rounded(capacitance_pf, 3);
  j["dielectric"] = rounded(dielectric, 4);
  j["device_online"] = device_online;
  j["water_detected"] = water_detected;
  j["temp_valid"] = temp_valid;
  j["cap_valid"] = cap_valid;
  return j;
}

Json ModbusTransaction::to_dict() const {
  Json j;
  j["timestamp"] = iso_local(timestamp);
  j["tx"] = to_hex(tx_frame);
  j["rx"] = to_hex(rx_frame);
  j["success"] = success;
  j["duration_ms"] = rounded(duration_ms, 1);
  j["error"] = error;
  j["function_code"] = function_code;
  j["description"] = description;
  return j;
}

// Bitwise CRC-16 with the reflected polynomial 0xA001, taking the low bit of each byte first.
// Empty data gives the start value 0xFFFF.
std::uint16_t crc16(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

Frame append_crc(std::span<const std::uint8_t> frame) {
  Frame out(frame.begin(), frame.end());
  std::uint16_t crc = crc16(frame);
  // The CRC goes out low byte first, unlike the other 16-bit fields. For 01 03 00 00 00 0A the CRC
  // is 0xCDC5, sent as C5 CD.
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  return out;
}

bool check_crc(std::span<const std::uint8_t> frame) {
  // Four bytes are an address, a function code and the CRC. The limit also keeps n - 2 from
  // wrapping on shorter input, and lets callers read frame[1] after a successful check.
  if (frame.size() < 4) return false;
  std::size_t n = frame.size();
  auto received = static_cast<std::uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
  return crc16(frame.first(n - 2)) == received;
}

double registers_to_float(int high_reg, int low_reg) {
  require(high_reg >= 0 && high_reg <= 0xFFFF && low_reg >= 0 && low_reg <= 0xFFFF,
          "Modbus register value outside 0..65535");
  // The two registers form the bit pattern of a single-precision float: 0x4148 and 0x0000 give
  // 0x41480000, which is 12.5.
  auto bits = (static_cast<std::uint32_t>(high_reg) << 16) | static_cast<std::uint32_t>(low_reg);
  return static_cast<double>(std::bit_cast<float>(bits));
}

std::pair<std::uint16_t, std::uint16_t> float_to_registers(double value) {
  // Finite doubles from FLT_MAX plus half its last place on round to infinity.
  const double overflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  // Infinities and NaN pass this check on purpose of the first condition and are converted as they
  // are; only finite values can be too large.
  require(!std::isfinite(value) || std::fabs(value) < overflow, "value too large for a single-precision float");
  // Those just above FLT_MAX round down to it; the cast itself is not defined for them.
  float single = std::isfinite(value) && std::fabs(value) > FLT_MAX
                     ? static_cast<float>(std::copysign(static_cast<double>(FLT_MAX), value))
                     : static_cast<float>(value);
  auto bits = std::bit_cast<std::uint32_t>(single);
  return {static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits & 0xFFFF)};
}

Frame build_read_input_registers(int slave, int start, int count) {
  return build_two_field_request(slave, FC_READ_INPUT, start, count);
}

Frame build_read_holding_registers(int slave, int start, int count) {
  return build_two_field_request(slave, FC_READ_HOLDING, start, count);
}

Frame build_read_coils(int slave, int start, int count) {
  return build_two_field_request(slave, FC_READ_COILS, start, count);
}

Frame build_write_single_register(int slave, int address, int value) {
  return build_two_field_request(slave, FC_WRITE_SINGLE, address, value);
}

Frame build_write_multiple_registers(int slave, int start, std::span<const int> values) {
  // The byte count sent below has a single byte: 127 registers make 254, while 128 would make 256
  // and wrap to 0.
  require(values.size() <= 127, "Modbus write of more than 127 registers");
  Frame frame = request_head(slave, FC_WRITE_MULTIPLE);
  put_signed16(frame, start, "Modbus address outside -32768..32767");
  put_signed16(frame, static_cast<int>(values.size()), "Modbus count outside -32768..32767");
  frame.push_back(static_cast<std::uint8_t>(values.size() * 2));
  for (int value : values) {
    require(value >= 0 && value <= 0xFFFF, "Modbus register value outside 0..65535");
    frame.push_back(static_cast<std::uint8_t>(value >> 8));
    frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
  }
  return append_crc(frame);
}

// Sends both halves of the float in one request, so the device never gets one half in a frame
// without the other. The frame is 13 bytes: 7 up to the byte count, 4 of data and 2 of CRC.
Frame build_write_float(int slave, int start, double value) {
  auto [high, low] = float_to_registers(value);
  const int values[] = {high, low};
  return build_write_multiple_registers(slave, start, values);
}

std::optional<Registers> parse_read_registers_response(std::span<const std::uint8_t> frame) {
  if (!check_crc(frame) || frame.size() < 5 || (frame[1] & 0x80)) return std::nullopt;
  std::size_t byte_count = frame[2];
  // Three header bytes, the declared data and two CRC bytes must be there. Four registers declare
  // 8 data bytes and so need 13. This also keeps the extra byte read for an odd count inside the
  // frame.
  if (frame.size() < 3 + byte_count + 2) return std::nullopt;
  // An odd byte count takes the byte after the declared data as the last low byte.
  Registers registers;
  for (std::size_t i = 0; i < byte_count; i += 2) {
    registers.push_back(static_cast<std::uint16_t>((frame[3 + i] << 8) | frame[3 + i + 1]));
  }
  return registers;
}

std::optional<std::vector<bool>> parse_read_coils_response(std::span<const std::uint8_t> frame,
                                                           std::size_t count) {
  if (!check_crc(frame) || frame.size() < 5 || (frame[1] & 0x80)) return std::nullopt;
  std::vector<bool> coils(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    // Coils are packed eight to a byte, lowest bit first, after three header bytes: coil 9 is bit
    // 1 of frame[4]. Coils whose byte would fall in the CRC or beyond stay false, so the result
    // has count entries even for a short answer.
    std::size_t offset = 3 + i / 8;
    if (offset < frame.size() - 2) coils[i] = (frame[offset] >> (i % 8)) & 1;
  }
  return coils;
}

std::optional<std::string> parse_exception(std::span<const std::uint8_t> frame) {
  // The high bit of the function code marks an exception, as in 0x83 for a failed function 3, and
  // the next byte is its code. The CRC is not checked here, so _transact calls check_crc first.
  if (frame.size() < 5 || !(frame[1] & 0x80)) return std::nullopt;
  return exception_text(frame[2]);
}

ModbusMeasurement parse_input_registers_to_measurement(std::span<const std::uint16_t> registers) {
  ModbusMeasurement m{.received_at = Clock::now()};
  double* fields[] = {&m.water_cut_pct, &m.process_temp_c, &m.capacitance_pf, &m.dielectric};
  // Each field takes the next two registers in the order of the array. Fields without a full pair
  // keep their defaults: five registers fill only the first two. The coil flags are not touched;
  // read_measurements sets them from its second exchange.
  for (std::size_t k = 0; k < 4 && registers.size() >= 2 * k + 2; ++k) {
    *fields[k] = registers_to_float(registers[2 * k], registers[2 * k + 1]);
  }
  return m;
}

}  // namespace qv
