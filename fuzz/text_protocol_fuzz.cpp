// The analyzer's text lines: the quick measurement-line test, the full parse
// with both renderings of what it accepts, and the version table.
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  const std::string_view input = fuzz::as_text(data, size);

  // A line as the serial reader hands it over: decoded, cut at LF, trimmed.
  const std::string decoded = sanitize_utf8(input);
  const std::string_view line = trim_space(std::string_view(decoded).substr(0, decoded.find('\n')));
  const bool looks_like_csv = is_csv_line(line);
  if (auto m = parse_csv_line(line)) {
    fuzz::require(looks_like_csv, "a parsed line passes the quick test");
    (void)to_event_json(m->to_dict());
    const std::string row = m->to_csv_row();
    fuzz::require(row.find('\n') == std::string::npos, "a CSV row is one line");
  }

  // The answer to "version", any number of lines, raw bytes included.
  DeviceInfo info = parse_version_response(input);
  (void)to_compact_json(info.to_dict());
  (void)to_event_json(info.to_dict());
  (void)_translate_status(trim_space(line));
  (void)_extract_value(line);
  return 0;
}
