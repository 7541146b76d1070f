// The analyzer's text command line: its commands, the measurement lines and
// the version table, the two records made from them, and the rows of the CSV
// log file.
#pragma once

#include "common/format.hpp"
#include "common/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view CMD_LOG_STOP = "log stop";
inline constexpr std::string_view CMD_LOG_CSV = "log csv";
inline constexpr std::string_view CMD_VERSION = "version";

// One parsed measurement line.
struct Measurement {
  TimePoint received_at;                // local wall-clock time of parsing
  std::int64_t timestamp_ms = 0;        // the analyzer's millisecond counter
  double capacitance_pf = 0.0;
  double water_cut_pct = 0.0;
  double process_temp_c = 0.0;
  double board_temp_c = 0.0;
  std::optional<double> current_ma;     // SIGNAL and INV lines only
  std::optional<double> voltage_out;    // INV lines only
  std::string status = "OK";

  // The measurement object: nine keys in field order, numbers rounded,
  // absent and non-finite values as null.
  Json to_dict() const;

  // The header line of a CSV log file (without line ending).
  static std::string csv_header();
  // This measurement as a CSV log row (without line ending): fixed-point
  // numbers, empty fields for absent values, 'nan'/'inf' kept as text, and
  // the status with each CR and LF turned into a blank, so a row stays one line.
  std::string to_csv_row() const;
};

// The CSV log row that marks a gap where the analyzer restarted, written at
// time `t` (without line ending).
std::string unavailable_csv_row(TimePoint t);

// The analyzer's firmware identity.
struct DeviceInfo {
  std::string product_name = "Unknown";
  std::string version = "0.0.0";
  std::string git_hash = "unknown";
  std::string build_date = "unknown";
  std::string uid;

  // The device identity object: the five fields in order, as strings.
  Json to_dict() const;
};

// The quick test: whether a received line looks like a measurement line
// (after its leading mark, the text before the first comma is an integer).
bool is_csv_line(std::string_view line);

// The full parse of a received line; empty when the line is rejected.
// received_at is the current local time.
std::optional<Measurement> parse_csv_line(std::string_view line);

// The identity in the answer to "version" (its lines joined with LF). Never
// fails: fields without a matching line keep their defaults.
DeviceInfo parse_version_response(std::string_view response);

// The status text stored for a trimmed status field: "Undercut..." and
// "Saturated" unchanged, a number as "12.3% of range" ("OK" for zero), any
// other text unchanged.
std::string _translate_status(std::string_view field);

// The text after the first colon of a cleaned table line, trimmed, with any
// trailing '|' removed; empty when there is no colon.
std::string _extract_value(std::string_view clean_line);

}  // namespace qv
