// What the field device has reported over HART, accumulated reply by reply,
// and the code tables that turn protocol numbers into texts.
#pragma once

#include "common/json.hpp"
#include "hart/hart_protocol.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct HartData {
  int manufacturer_id = 0;
  int device_type = 0;
  std::uint32_t device_id = 0;  // 24 bits
  double pv_value = 0.0;
  int pv_unit = 0;
  double sv_value = 0.0;
  int sv_unit = 0;
  double tv_value = 0.0;
  int tv_unit = 0;
  double qv_value = 0.0;
  int qv_unit = 0;
  double loop_current_ma = 0.0;
  double percent_range = 0.0;
  std::string tag;
  std::string descriptor;
  std::string message;
  double cal_water_pf = 0.0;
  double cal_oil_pf = 0.0;
  double cal_water_temp = 0.0;
  double cal_oil_temp = 0.0;
  int diag_sensor_status = 0;
  int diag_error_code = 0;
  int diag_warning_code = 0;
  double diag_sensor_voltage = 0.0;
  double diag_sensor_temp = 0.0;
  std::uint32_t diag_measurement_count = 0;

  // The HART data object; non-finite values are written as null.
  Json to_dict() const;

  bool operator==(const HartData&) const = default;
};

// Overwrites the fields that the frame's command carries, when the response
// code is 0 and the data are long enough; ignores everything else. The check
// byte is the caller's business.
void apply_hart_response(HartData& hart_data, const HartFrame& frame);

struct CodeText {
  int code;
  std::string_view text;
};

inline constexpr std::array<CodeText, 38> UNIT_CODES = {{
    {1, "inH2O"},        {2, "inHg"},      {3, "ftH2O"},  {4, "mmH2O"},   {5, "mmHg"},    {6, "psi"},
    {7, "bar"},          {8, "mbar"},      {9, "g/cm²"},  {10, "kg/cm²"}, {11, "Pa"},     {12, "kPa"},
    {13, "torr"},        {14, "atm"},      {15, "ft³/min"}, {16, "gal/min"}, {17, "L/min"}, {18, "imp gal/min"},
    {19, "m³/hr"},       {20, "ft/s"},     {32, "°C"},    {33, "°F"},     {34, "°R"},     {35, "K"},
    {38, "Ω"},           {39, "%"},        {40, "mA"},    {41, "V"},      {42, "mV"},     {53, "pF"},
    {57, "%"},           {87, "m³"},       {88, "ft³"},   {89, "gal"},    {130, "pF"},    {131, "pF/m"},
    {153, "pF"},         {237, "none"},
}};

// The first status byte of a reply, looked up whole.
inline constexpr std::array<CodeText, 19> RESPONSE_CODES = {{
    {0, "Success"},
    {1, "Undefined"},
    {2, "Invalid selection"},
    {3, "Passed parameter too large"},
    {4, "Passed parameter too small"},
    {5, "Too few data bytes"},
    {6, "Device-specific command error"},
    {7, "In write protect mode"},
    {8, "Update failure"},
    {9, "Applied process too high"},
    {10, "Applied process too low"},
    {11, "Block not found"},
    {12, "Block download error"},
    {13, "Lock device error"},
    {14, "Command not implemented"},
    {15, "Access denied"},
    {16, "Busy"},
    {32, "Command not implemented"},
    {64, "Command response truncated"},
}};

// The field device status flags, bit 7 first.
inline constexpr std::array<CodeText, 8> DEVICE_STATUS_FLAGS = {{
    {0x80, "Device Malfunction"},
    {0x40, "Configuration Changed"},
    {0x20, "Cold Start"},
    {0x10, "More Status Available"},
    {0x08, "Loop Current Fixed"},
    {0x04, "Loop Current Saturated"},
    {0x02, "Non-PV Out of Limits"},
    {0x01, "PV Out of Limits"},
}};

// The unit's text, or the code in decimal when the table lacks it.
std::string unit_text(int code);
// The response code's text, or "Unknown (<n>)".
std::string describe_response_code(int code);
// One text per set bit, bit 7 first; empty for 0.
std::vector<std::string> describe_device_status(int status);

}  // namespace qv
