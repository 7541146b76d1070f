/*
 * Picks fixed-offset fields out of a parsed HART reply, stores them in the device record and
 * renders that record as JSON. A reply is first measured against a per-command minimum length, and
 * the field reads after that rely on it instead of checking bounds themselves. Units stay numeric
 * in the record and become text only when the JSON is built. The unit and response code lookups
 * share one table search, while the device status is tested bit by bit.
 */
#include "hart/hart_data.hpp"

#include <algorithm>
#include <span>

namespace qv {
namespace {

// Big-endian, most significant byte first: 01 02 03 with width 3 gives 0x010203, or 66051. There
// is no bounds check, so the caller must know that offset + width bytes exist.
std::uint32_t unsigned_be(std::span<const std::uint8_t> data, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | data[offset + i];
  return value;
}

// Minimum data length of each command that updates the record.
std::size_t minimum_length(std::uint8_t command) {
  // Zero marks a command that leaves the record alone. The other values cover the furthest
  // unconditional read, as in command 3, whose last float starts at 20 and ends at 24.
  switch (command) {
    case 0: return 12;
    case 1: return 5;
    case 2: return 8;
    case 3: return 24;
    case 12: return 24;
    case 13: return 21;
    case 147: return 16;
    case 151: return 14;
    default: return 0;
  }
}

// The result points into the table itself, so it is good for as long as the table is.
const CodeText* find_code(std::span<const CodeText> table, int code) {
  auto it = std::find_if(table.begin(), table.end(), [code](const CodeText& row) { return row.code == code; });
  return it == table.end() ? nullptr : &*it;
}

Json variable(double value, int unit) { return Json{{"value", rounded(value, 4)}, {"unit", unit_text(unit)}}; }

}  // namespace

void apply_hart_response(HartData& d, const HartFrame& frame) {
  const std::size_t minimum = minimum_length(frame.command);
  // Leaving before the first assignment keeps a refused reply from updating the record halfway.
  if (frame.response_code != 0 || minimum == 0 || frame.data.size() < minimum) return;
  std::span<const std::uint8_t> data = frame.data;
  auto f32 = [&](std::size_t offset) { return _parse_float_be(data, offset); };

  switch (frame.command) {
    case 0:
      d.manufacturer_id = data[1];
      d.device_type = data[2];
      d.device_id = unsigned_be(data, 9, 3);
      break;
    case 1:
      d.pv_unit = data[0];
      d.pv_value = f32(1);
      break;
    case 2:
      d.loop_current_ma = f32(0);
      d.percent_range = f32(4);
      break;
    case 3:
      d.loop_current_ma = f32(0);
      d.pv_unit = data[4];
      d.pv_value = f32(5);
      d.sv_unit = data[9];
      d.sv_value = f32(10);
      d.tv_unit = data[14];
      d.tv_value = f32(15);
      d.qv_unit = data[19];
      d.qv_value = f32(20);
      break;
    case 12:
      d.message = _unpack_string(data, 0, 24);
      break;
    case 13:
      d.tag = _unpack_string(data, 0, 6);
      d.descriptor = _unpack_string(data, 6, 12);
      break;
    case 147:
      d.cal_water_pf = f32(0);
      d.cal_oil_pf = f32(4);
      d.cal_water_temp = f32(8);
      d.cal_oil_temp = f32(12);
      break;
    case 151:
      d.diag_sensor_status = data[0];
      d.diag_error_code = data[1];
      d.diag_warning_code = data[2];
      d.diag_sensor_voltage = f32(3);
      d.diag_sensor_temp = f32(7);
      // The count fills bytes 11 to 14, so a 14-byte reply passes the minimum without holding all
      // of it; the earlier count then stays.
      if (data.size() >= 15) d.diag_measurement_count = unsigned_be(data, 11, 4);
      break;
  }
}

Json HartData::to_dict() const {
  return Json{
      {"manufacturer_id", manufacturer_id},
      {"device_type", device_type},
      {"device_id", device_id},
      {"pv", variable(pv_value, pv_unit)},
      {"sv", variable(sv_value, sv_unit)},
      {"tv", variable(tv_value, tv_unit)},
      {"qv", variable(qv_value, qv_unit)},
      {"loop_current_ma", rounded(loop_current_ma, 4)},
      {"percent_range", rounded(percent_range, 4)},
      {"tag", tag},
      {"descriptor", descriptor},
      {"message", message},
      {"calibration",
       Json{{"water_pf", rounded(cal_water_pf, 3)},
            {"oil_pf", rounded(cal_oil_pf, 3)},
            {"water_temp", rounded(cal_water_temp, 2)},
            {"oil_temp", rounded(cal_oil_temp, 2)}}},
      {"diagnostics",
       Json{{"sensor_status", diag_sensor_status},
            {"error_code", diag_error_code},
            {"warning_code", diag_warning_code},
            {"sensor_voltage", rounded(diag_sensor_voltage, 3)},
            {"sensor_temp", rounded(diag_sensor_temp, 2)},
            {"measurement_count", diag_measurement_count}}},
  };
}

// A record that has had no reply has unit 0, which is not in the table and so reads "0".
std::string unit_text(int code) {
  const CodeText* row = find_code(UNIT_CODES, code);
  return row ? std::string(row->text) : std::to_string(code);
}

std::string describe_response_code(int code) {
  const CodeText* row = find_code(RESPONSE_CODES, code);
  return row ? std::string(row->text) : "Unknown (" + std::to_string(code) + ")";
}

std::vector<std::string> describe_device_status(int status) {
  std::vector<std::string> texts;
  for (const CodeText& flag : DEVICE_STATUS_FLAGS) {
    // A status of 0x41 matches 0x40 and 0x01, giving "Configuration Changed" and then "PV Out of
    // Limits".
    if (status & flag.code) texts.emplace_back(flag.text);
  }
  return texts;
}

}  // namespace qv
