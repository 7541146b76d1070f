/*
 * Turns the analyzer's text into records and the records into JSON or CSV rows. is_csv_line looks
 * at the counter alone, while parse_csv_line checks the other fields too, so a line can pass the
 * first and be rejected by the second. A version answer takes a separate path:
 * parse_version_response picks out its lines and _extract_value cuts the value from each.
 */
#include "protocol/protocol.hpp"

#include "common/utf8.hpp"
#include "protocol/number_rules.hpp"

#include <array>

namespace qv {
namespace {

// The analyzer's prompt may precede an answer line: one "> " or ">> ".
std::string_view without_mark(std::string_view line) {
  // At most one mark is removed, and its blank is required: ">5,1" stays as it is and then fails
  // the integer rule.
  if (line.starts_with("> ")) return line.substr(2);
  if (line.starts_with(">> ")) return line.substr(3);
  return line;
}

// Fields 6 and 8: an empty field is an absent value, anything else must be a
// number. Empty outer optional: the line is rejected.
std::optional<std::optional<double>> optional_decimal(std::string_view field) {
  // Only a field of no characters is absent. A field of blanks goes to parse_decimal, which finds
  // no digit, and so the line is rejected.
  if (field.empty()) return std::optional<double>{};
  auto value = parse_decimal(field);
  if (!value) return std::nullopt;
  return value;
}

void append_field(std::string& row, const std::optional<double>& value, int decimals) {
  // The comma is written even for an absent value, so the later columns keep their places.
  row.push_back(',');
  if (value) row += fixed_text(*value, decimals);
}

}  // namespace

Json Measurement::to_dict() const {
  Json j = json_object(9);
  j["received_at"] = iso_local(received_at);
  j["timestamp_ms"] = timestamp_ms;
  j["capacitance_pf"] = rounded(capacitance_pf, 3);
  j["water_cut_pct"] = rounded(water_cut_pct, 3);
  j["process_temp_c"] = rounded(process_temp_c, 2);
  j["board_temp_c"] = rounded(board_temp_c, 2);
  j["current_ma"] = rounded(current_ma, 3);
  j["voltage_out"] = rounded(voltage_out, 3);
  j["status"] = status;
  return j;
}

std::string Measurement::csv_header() {
  return "datetime,timestamp_ms,capacitance_pf,water_cut_pct,process_temp_c,board_temp_c,"
         "current_ma,voltage_out,status";
}

std::string Measurement::to_csv_row() const {
  std::string row;
  row.reserve(128 + status.size());
  row += iso_local(received_at);
  row.push_back(',');
  row += std::to_string(timestamp_ms);
  append_field(row, capacitance_pf, 3);
  append_field(row, water_cut_pct, 3);
  append_field(row, process_temp_c, 2);
  append_field(row, board_temp_c, 2);
  append_field(row, current_ma, 3);
  append_field(row, voltage_out, 3);
  row.push_back(',');
  // A line break inside a field would start a new row in every reader of the
  // file: each becomes a blank.
  for (char c : status) row.push_back(c == '\r' || c == '\n' ? ' ' : c);
  return row;
}

// The row has the nine columns of csv_header: the time, five zeros, two empty fields for current
// and voltage, and the status.
std::string unavailable_csv_row(TimePoint t) { return iso_local(t) + ",0,0,0,0,0,,,UNAVAILABLE"; }

Json DeviceInfo::to_dict() const {
  Json j = Json::object();
  j["product_name"] = product_name;
  j["version"] = version;
  j["git_hash"] = git_hash;
  j["build_date"] = build_date;
  j["uid"] = uid;
  return j;
}

bool is_csv_line(std::string_view line) {
  const std::string_view rest = without_mark(line);
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos || comma == 0) return false;
  // The digits are checked but not converted, so a counter beyond 64 bits passes here and is
  // rejected by parse_csv_line.
  return passes_integer_rule(rest.substr(0, comma));
}

std::optional<Measurement> parse_csv_line(std::string_view line) {
  const std::string_view rest = without_mark(line);
  // Only the first nine fields carry meaning; the rest are only counted.
  std::array<std::string_view, 9> fields;
  std::size_t n = 0;
  // Each pass takes the text up to the next comma, or to the end of the line. Empty fields count
  // as well: "1,2," gives three, the last one empty.
  for (std::size_t start = 0;;) {
    const std::size_t comma = rest.find(',', start);
    if (n < fields.size()) fields[n] = rest.substr(start, comma == std::string_view::npos ? comma : comma - start);
    ++n;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The counter and four numbers fill five fields, yet a sixth must exist. With six or seven
  // fields, those after the fifth are ignored, current and voltage stay absent and the status
  // stays "OK".
  if (n < 6) return std::nullopt;

  Measurement m;
  auto counter = parse_integer(fields[0]);
  if (!counter) return std::nullopt;
  m.timestamp_ms = *counter;
  double* const numbers[] = {&m.capacitance_pf, &m.water_cut_pct, &m.process_temp_c, &m.board_temp_c};
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = parse_decimal(fields[i + 1]);
    if (!value) return std::nullopt;
    *numbers[i] = *value;
  }
  // The field count selects the layout: from eight fields on, the sixth is the current and the
  // seventh the status. With exactly eight, the last is not looked at.
  if (n >= 8) {
    auto current = optional_decimal(fields[5]);
    if (!current) return std::nullopt;
    m.current_ma = *current;
    // Kept as valid UTF-8 so that the log file stays readable text.
    m.status = _translate_status(sanitize_utf8(trim_space(fields[6])));
  }
  if (n >= 9) {
    // Voltage is read only when a ninth field follows it. An empty field leaves it absent, but
    // text that is no number rejects the whole line.
    auto voltage = optional_decimal(fields[7]);
    if (!voltage) return std::nullopt;
    m.voltage_out = *voltage;
    // The DIP switch setting is checked but not kept.
    if (!trim_space(fields[8]).empty() && !passes_integer_rule(fields[8])) return std::nullopt;
  }
  m.received_at = Clock::now();
  return m;
}

std::string _translate_status(std::string_view field) {
  if (field.starts_with("Undercut") || field == "Saturated") return std::string(field);
  if (auto value = parse_decimal(field)) {
    // Only an exact zero, "-0" included, becomes "OK"; "12.34" gives "12.3% of range". A "nan" is
    // unequal to zero and so takes the range form.
    if (*value == 0.0) return "OK";
    return fixed_text(*value, 1) + "% of range";
  }
  return std::string(field);
}

std::string _extract_value(std::string_view clean_line) {
  // Splitting at the first colon keeps later ones in the value: "Built: 10:30" gives "10:30".
  const std::size_t colon = clean_line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view value = trim_space(clean_line.substr(colon + 1));
  while (!value.empty() && value.back() == '|') value = trim_space(value.substr(0, value.size() - 1));
  return std::string(value);
}

DeviceInfo parse_version_response(std::string_view response) {
  DeviceInfo info;
  struct Key {
    std::string_view text;
    std::string DeviceInfo::*field;
  };
  static constexpr Key keys[] = {
      {"Product:", &DeviceInfo::product_name}, {"Version:", &DeviceInfo::version},
      {"Git Hash:", &DeviceInfo::git_hash},    {"Built:", &DeviceInfo::build_date},
      {"UID:", &DeviceInfo::uid},
  };
  // The bound includes response.size(), so an empty response or a final LF gives one more, empty
  // line, which matches no key. The loop still ends, because start moves past the end after the
  // last line.
  for (std::size_t start = 0; start <= response.size();) {
    std::size_t end = response.find('\n', start);
    if (end == std::string_view::npos) end = response.size();
    std::string without_bars;
    for (char c : response.substr(start, end - start)) {
      if (c != '|') without_bars.push_back(c);
    }
    const std::string_view clean = trim_space(without_bars);
    for (const Key& key : keys) {
      // The label may stand anywhere in the line, and the first match in the order of `keys` wins.
      // "| Version: 1.2 |" loses its bars and stores "1.2". A repeated label overwrites the
      // earlier value, and a label with nothing after it replaces the default with an empty
      // string.
      if (clean.find(key.text) != std::string_view::npos) {
        info.*key.field = _extract_value(clean);
        break;
      }
    }
    start = end + 1;
  }
  return info;
}

}  // namespace qv
