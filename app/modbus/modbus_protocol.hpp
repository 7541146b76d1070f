// Modbus RTU framing and the analyzer's register map. Pure functions: no port,
// no thread, no state.
//
// Builders and the float conversions refuse an argument outside its field's
// range by throwing std::out_of_range: the program's own callers never pass
// one, so it is a bug in the caller. Parsers never fail: an answer that does
// not pass their tests gives an empty optional.
#pragma once

#include "common/format.hpp"
#include "common/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

using Frame = std::vector<std::uint8_t>;
using Registers = std::vector<std::uint16_t>;

inline constexpr int DEFAULT_SLAVE_ADDRESS = 1;
inline constexpr int DEFAULT_BAUDRATE = 9600;

inline constexpr int INPUT_REG_WATER_CUT = 0;
inline constexpr int INPUT_REG_PROCESS_TEMP = 2;
inline constexpr int INPUT_REG_CAPACITANCE = 4;
inline constexpr int INPUT_REG_DIELECTRIC = 6;
inline constexpr int INPUT_REG_COUNT = 8;

inline constexpr int HOLDING_REG_PV_RANGE = 0;
inline constexpr int HOLDING_REG_PV_DAMPING = 2;
inline constexpr int HOLDING_REG_COUNT = 4;

inline constexpr int COIL_DEVICE_ONLINE = 0;
inline constexpr int COIL_WATER_DETECTED = 1;
inline constexpr int COIL_TEMP_VALID = 2;
inline constexpr int COIL_CAP_VALID = 3;
inline constexpr int COIL_COUNT = 4;

inline constexpr std::uint8_t FC_READ_COILS = 1;
inline constexpr std::uint8_t FC_READ_HOLDING = 3;
inline constexpr std::uint8_t FC_READ_INPUT = 4;
inline constexpr std::uint8_t FC_WRITE_SINGLE = 6;
inline constexpr std::uint8_t FC_WRITE_MULTIPLE = 16;

inline constexpr std::array<std::pair<int, std::string_view>, 4> EXCEPTION_CODES{{
    {1, "Illegal Function"},
    {2, "Illegal Data Address"},
    {3, "Illegal Data Value"},
    {4, "Device Failure"},
}};

// The text of an exception code; "Unknown exception (<n>)" for codes outside the table.
std::string exception_text(int code);

// One reading of the input registers and coils. The doubles hold the device's
// single-precision values widened exactly; rounding happens only in to_dict.
struct ModbusMeasurement {
  TimePoint received_at;
  double water_cut_pct = 0.0;
  double process_temp_c = 0.0;
  double capacitance_pf = 0.0;
  double dielectric = 0.0;
  bool device_online = false;
  bool water_detected = false;
  bool temp_valid = false;
  bool cap_valid = false;

  Json to_dict() const;
};

// One request and everything received for it.
struct ModbusTransaction {
  TimePoint timestamp;
  Frame tx_frame;
  Frame rx_frame;
  bool success = false;
  double duration_ms = 0.0;
  std::string error;
  int function_code = 0;
  std::string description;

  Json to_dict() const;
};

// CRC-16/MODBUS.
std::uint16_t crc16(std::span<const std::uint8_t> data);
// The frame followed by its CRC, low byte first.
Frame append_crc(std::span<const std::uint8_t> frame);
// True when the last two bytes are the CRC of the rest; false under 4 bytes.
bool check_crc(std::span<const std::uint8_t> frame);

// A float spread over two registers, high register (sign, exponent) first.
double registers_to_float(int high_reg, int low_reg);
std::pair<std::uint16_t, std::uint16_t> float_to_registers(double value);

// Start addresses, counts and the FC 6 value go out in signed 16-bit
// encoding, so they take -32768..32767 (-1 is sent as 0xFFFF).
Frame build_read_input_registers(int slave, int start, int count);
Frame build_read_holding_registers(int slave, int start, int count);
Frame build_read_coils(int slave, int start, int count);
Frame build_write_single_register(int slave, int address, int value);
// At most 127 values (the byte count is one byte), each 0..65535.
Frame build_write_multiple_registers(int slave, int start, std::span<const int> values);
Frame build_write_float(int slave, int start, double value);

// Register values of an FC 3/4 answer.
std::optional<Registers> parse_read_registers_response(std::span<const std::uint8_t> frame);
// `count` coils of an FC 1 answer; coils without a data byte read as false.
std::optional<std::vector<bool>> parse_read_coils_response(std::span<const std::uint8_t> frame,
                                                           std::size_t count);
// The text of an exception answer. The CRC is not tested here.
std::optional<std::string> parse_exception(std::span<const std::uint8_t> frame);

// The measurement in the input registers, stamped now; values whose
// registers are missing stay 0.0 and the coil flags stay false.
ModbusMeasurement parse_input_registers_to_measurement(std::span<const std::uint16_t> registers);

}  // namespace qv
