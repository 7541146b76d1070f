/*
 * Pins down how text lines from the analyzer become measurements and how those are written out
 * again. Tables of literal lines go through the quick test, the full parse, the status translation
 * and the version table reader, and sample() supplies the measurement for the JSON and CSV
 * renderings. The last tests feed malformed UTF-8, seeded random edits and every prefix of one
 * line through the same functions. They check properties instead of fixed results, foremost that a
 * line the full parse accepts must also pass the quick test.
 */
#include "protocol/protocol.hpp"

#include "common/json.hpp"
#include "support/local_time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <random>

namespace qv {
namespace {

// Expected when a field overflows a double, as 1e400 does, and also fed to the renderers as an
// input.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Compares unequal even to itself, so a parsed NaN has to be checked through expect_same().
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The quick test judges only the text before the first comma, after taking off one leading "> " or
// ">> ". That text must read as an integer, so "1234," passes with nothing behind the comma and
// "1.0,..." fails. Range is not looked at: twenty nines pass here, although the full parse turns
// down a counter beyond 64 bits.
TEST(QuickTest, recognises_measurement_lines) {
  struct Case {
    const char* line;
    bool expected;
  } cases[] = {
      {"1234,1.5,20.0,35.2,40.1,30.0", true},
      {"> 1234,1.5,20.0,35.2,40.1,30.0", true},
      {">> 1234,1.5,20.0,35.2,40.1,30.0", true},
      {">1234,1.5,20.0,35.2,40.1,30.0", false},
      {">>1234,1.5,20.0,35.2,40.1,30.0", false},
      {">>> 1234,1,2,3,4,5", false},
      {"> > 1234,1,2,3,4,5", false},           // only one mark is removed
      {">  1234,1,2,3,4,5", true},             // the blank left over is whitespace of the number
      {",1,2,3,4,5", false},
      {"> ,1,2,3,4,5", false},
      {"1234", false},
      {"12a,1,2,3,4,5", false},
      {"1234,1,2,3,4", true},                  // the full parse rejects it later
      {"1234,", true},
      {"1_000 ,1,2,3,4,5", true},
      {"1.0,1,2,3,4,5", false},
      {"-5,x", true},
      {"99999999999999999999,1,2,3,4,5", true},
      {"Version: 1.2,3", false},
      {"", false},
      {">", false},
      {"> ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_csv_line(c.line), c.expected) << '"' << c.line << '"';
}

// Holds what a parse must yield, apart from the receive time, which is different on each run and
// is checked against the clock instead.
struct Expected {
  std::int64_t timestamp_ms;
  double capacitance_pf, water_cut_pct, process_temp_c, board_temp_c;
  // An empty optional means the layout has no such field or the field was empty. It stays distinct
  // from a measured 0.
  std::optional<double> current_ma, voltage_out;
  std::string status;
};

// Compares two doubles so that an expected NaN is met by any NaN; plain equality would fail even
// on a correct result.
void expect_same(double got, double want, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what;
  } else {
    // Exact equality is meant here: the parser and the compiler should both turn the same decimal
    // text, such as 35.2, into the same double.
    EXPECT_EQ(got, want) << what;
  }
}

// The number of fields picks the layout: six, seven, eight, or nine and more. The first five
// fields mean the same in each, so "1,2,3,4,5,x,y" gives 1 to 5 and drops the rest. With nine
// fields the last must be an integer, blank or empty: "1_0" and even twenty nines pass, while
// "1.0" and "x" reject the whole line.
TEST(FullParse, reads_every_layout_and_rejects_what_does_not_fit) {
  struct Case {
    std::string line;
    std::optional<Expected> expected;
  } cases[] = {
      // CAP: six fields, the sixth ignored
      {"> 1234,1.5,20.0,35.2,40.1,30.0", Expected{1234, 1.5, 20.0, 35.2, 40.1, {}, {}, "OK"}},
      {">> 1234,1.5,20.0,35.2,40.1,x", Expected{1234, 1.5, 20.0, 35.2, 40.1, {}, {}, "OK"}},
      {"1_000 ,1,2,3,4,5", Expected{1000, 1, 2, 3, 4, {}, {}, "OK"}},
      {"  7 , 1.5 ,\xC2\xA0" "2\t,3,4,", Expected{7, 1.5, 2, 3, 4, {}, {}, "OK"}},
      // seven fields: six and seven ignored
      {"1,2,3,4,5,x,y", Expected{1, 2, 3, 4, 5, {}, {}, "OK"}},
      // SIGNAL: current and status; field 8 ignored
      {"100,1.5,20.0,35.2,40.1,4.5,12.34,30.0", Expected{100, 1.5, 20, 35.2, 40.1, 4.5, {}, "12.3% of range"}},
      {"100,1,2,3,4,,OK,30", Expected{100, 1, 2, 3, 4, {}, {}, "OK"}},
      {"100,1,2,3,4,5,,30", Expected{100, 1, 2, 3, 4, 5, {}, ""}},
      {"100,1,2,3,4,5,  Undercut: 1.25 ,x", Expected{100, 1, 2, 3, 4, 5, {}, "Undercut: 1.25"}},
      {"100,1,2,3,4,5,0.0,x", Expected{100, 1, 2, 3, 4, 5, {}, "OK"}},
      {"100,1,2,3,4, ,OK,30", std::nullopt},  // a blank is not an empty field
      {"100,1,2,3,4,x,OK,30", std::nullopt},
      // INV: current, status, voltage, DIP switch tested
      {"100,1,2,3,4,5.5,Saturated,2.5,3", Expected{100, 1, 2, 3, 4, 5.5, 2.5, "Saturated"}},
      {"100,1,2,3,4,5.5,OK,2.5, ", Expected{100, 1, 2, 3, 4, 5.5, 2.5, "OK"}},
      {"100,1,2,3,4,5.5,OK,2.5,", Expected{100, 1, 2, 3, 4, 5.5, 2.5, "OK"}},
      {"100,1,2,3,4,5.5,OK,2.5,1_0", Expected{100, 1, 2, 3, 4, 5.5, 2.5, "OK"}},
      {"100,1,2,3,4,5.5,OK,2.5,99999999999999999999", Expected{100, 1, 2, 3, 4, 5.5, 2.5, "OK"}},
      {"100,1,2,3,4,5.5,OK,,3", Expected{100, 1, 2, 3, 4, 5.5, {}, "OK"}},
      {"100,1,2,3,4,,OK,,", Expected{100, 1, 2, 3, 4, {}, {}, "OK"}},
      {"100,1,2,3,4,5.5,OK,2.5,3,extra,,", Expected{100, 1, 2, 3, 4, 5.5, 2.5, "OK"}},
      {"100,1,2,3,4,5.5,OK,2.5,1.0", std::nullopt},
      {"100,1,2,3,4,5.5,OK,2.5,x", std::nullopt},
      {"100,1,2,3,4,5.5,OK, ,3", std::nullopt},
      // non-finite numbers are numbers
      {"1,nan,inf,-Infinity,1e400,5", Expected{1, kNan, kInf, -kInf, kInf, {}, {}, "OK"}},
      // the counter's range
      {"-9223372036854775808,1,2,3,4,5", Expected{std::numeric_limits<std::int64_t>::min(), 1, 2, 3, 4, {}, {}, "OK"}},
      {"9223372036854775808,1,2,3,4,5", std::nullopt},
      // too few fields, bad fields 1 to 5
      {"1234,1,2,3,4", std::nullopt},
      {"", std::nullopt},
      {",,,,,", std::nullopt},
      {"1.0,1,2,3,4,5", std::nullopt},
      {">1234,1,2,3,4,5", std::nullopt},
      {"100,x,2,3,4,5", std::nullopt},
      {"100,1,2,3,,5", std::nullopt},
      {"100,1,2,3,4 4,5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE('"' + c.line + '"');
    // Taken before the parse so that the receive time can be bracketed from both sides.
    const auto before = Clock::now();
    const auto m = parse_csv_line(c.line);
    // Has to stop the test on a mismatch, since the code below dereferences both optionals.
    ASSERT_EQ(m.has_value(), c.expected.has_value());
    if (!m) continue;
    const Expected& e = *c.expected;
    // Callers may use the quick test as a filter only if it never turns away a line the full parse
    // would take.
    EXPECT_TRUE(is_csv_line(c.line));
    EXPECT_EQ(m->timestamp_ms, e.timestamp_ms);
    expect_same(m->capacitance_pf, e.capacitance_pf, "capacitance");
    expect_same(m->water_cut_pct, e.water_cut_pct, "water cut");
    expect_same(m->process_temp_c, e.process_temp_c, "process temperature");
    expect_same(m->board_temp_c, e.board_temp_c, "board temperature");
    // Optionals are compared whole, so a missing current does not pass for a current of 0.
    EXPECT_EQ(m->current_ma, e.current_ma);
    EXPECT_EQ(m->voltage_out, e.voltage_out);
    EXPECT_EQ(m->status, e.status);
    // Both bounds are inclusive because two readings of the clock can be equal.
    EXPECT_GE(m->received_at, before);
    EXPECT_LE(m->received_at, Clock::now());
  }
}

// A field that reads as a number becomes "OK" when it is zero and otherwise a text with one
// decimal; anything else is kept as it is. The zero test comes before rounding: 0.04 gives "0.0%
// of range" and not "OK", whereas 1e-400 underflows to zero and does give "OK". NaN and the
// infinities count as numbers too.
TEST(StatusTranslation, keeps_words_and_turns_numbers_into_range_text) {
  struct Case {
    const char* field;
    const char* expected;
  } cases[] = {
      {"0", "OK"},
      {"0.0", "OK"},
      {"-0.0", "OK"},
      {"1e-400", "OK"},
      {"0.04", "0.0% of range"},
      {"0.05", "0.1% of range"},       // the double lies just above the tie
      {"0.25", "0.2% of range"},       // exact tie: even digit
      {"12.34", "12.3% of range"},
      {"-5", "-5.0% of range"},
      {"1e2", "100.0% of range"},
      {"1_0", "10.0% of range"},
      {"nan", "nan% of range"},
      {"inf", "inf% of range"},
      {"-Infinity", "-inf% of range"},
      {"Undercut: 1.25", "Undercut: 1.25"},
      {"Undercut", "Undercut"},
      {"Undercut12", "Undercut12"},
      {"Saturated", "Saturated"},
      {"saturated", "saturated"},
      {"Saturated!", "Saturated!"},
      {"", ""},
      {"OK", "OK"},
      {"12.3%", "12.3%"},
  };
  for (const auto& c : cases) EXPECT_EQ(_translate_status(c.field), c.expected) << '"' << c.field << '"';
}

TEST(VersionTable, reads_each_key_and_keeps_defaults_otherwise) {
  const char* table =
      "+------------------------------+\n"
      "| QV-270-K Firmware            |\n"
      "+------------------------------+\n"
      "| Product: QV-270-K            |\n"
      "| Version: 1.2.3               |\n"
      "| Git Hash: a1b2c3d            |\n"
      "| Built: 2024-01-01 12:00:00   |\n"
      "| UID: 0011-2233-4455          |\r\n"
      "+------------------------------+";
  // The table mixes frame lines, a title without a colon and one CR LF ending, none of which may
  // leak into a value.
  const DeviceInfo info = parse_version_response(table);
  EXPECT_EQ(info.product_name, "QV-270-K");
  EXPECT_EQ(info.version, "1.2.3");
  EXPECT_EQ(info.git_hash, "a1b2c3d");
  EXPECT_EQ(info.build_date, "2024-01-01 12:00:00");
  EXPECT_EQ(info.uid, "0011-2233-4455");

  // Lines without a known key are passed over, so each field keeps its default.
  const DeviceInfo none = parse_version_response("no table here\n| nothing |\n\n");
  // Comparing the serialised text checks the defaults, the key names and the key order in one go.
  EXPECT_EQ(to_compact_json(none.to_dict()),
            R"({"product_name":"Unknown","version":"0.0.0","git_hash":"unknown","build_date":"unknown","uid":""})");
  EXPECT_EQ(to_compact_json(parse_version_response("").to_dict()), to_compact_json(DeviceInfo{}.to_dict()));

  // When a key comes twice, the later line overwrites the earlier one.
  const DeviceInfo later = parse_version_response("Product: A\nProduct: B");
  EXPECT_EQ(later.product_name, "B");

  // The key is found although another word stands before it in the line.
  const DeviceInfo firmware = parse_version_response("| Firmware Version: 2.1 |");
  EXPECT_EQ(firmware.version, "2.1");

  // One line fills one field at most. Version is taken here, its value runs to the end of the
  // line, and Built keeps its default.
  const DeviceInfo both = parse_version_response("Version: 1.0 Built: today");
  EXPECT_EQ(both.version, "1.0 Built: today");
  EXPECT_EQ(both.build_date, "unknown");

  // Bars are removed inside the value as well, so "12|34" becomes "1234". A key with nothing
  // behind it stores the empty text over the default "unknown".
  const DeviceInfo bars = parse_version_response("|| UID: 12|34 ||\n| Git Hash: |");
  EXPECT_EQ(bars.uid, "1234");
  EXPECT_EQ(bars.git_hash, "");

  // the keys are case-sensitive
  EXPECT_EQ(parse_version_response("version: 9").version, "0.0.0");
}

// Cutting at the first colon keeps the later ones, which a time such as 12:00:00 depends on. Bars
// and blanks around the value go, including the no-break space and the ideographic space of the
// last case. A line without a colon gives the empty text.
TEST(VersionTable, value_is_the_text_after_the_first_colon) {
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"Version: 1.2.3", "1.2.3"},
      {"Built: 2024-01-01 12:00:00", "2024-01-01 12:00:00"},
      {"Key: value ||", "value"},
      {"Key: value | | ", "value"},
      {"Key:", ""},
      {": x", "x"},
      {"no colon", ""},
      {"Key:\xC2\xA0v\xE3\x80\x80", "v"},
  };
  for (const auto& c : cases) EXPECT_EQ(_extract_value(c.line), c.expected) << '"' << c.line << '"';
}

// Leaves current, voltage and status at their defaults, so the rendering tests also see how unset
// values are written. Capacitance and water cut have more decimals than the output keeps.
Measurement sample() {
  Measurement m;
  // The last argument is microseconds; at 0 the rendered time carries no fraction.
  m.received_at = test::local_time(2024, 3, 9, 7, 5, 3, 0);
  m.timestamp_ms = 1234;
  m.capacitance_pf = 12.34567;
  m.water_cut_pct = 45.6789;
  m.process_temp_c = 30.0;
  m.board_temp_c = 35.5;
  return m;
}

TEST(MeasurementObject, has_nine_keys_in_order_with_rounding) {
  Measurement m = sample();
  // The exact text fixes the key order as well. 12.34567 is rounded to 12.346, 30.0 keeps its
  // decimal point, and the unset optionals stay in the object as null.
  EXPECT_EQ(to_compact_json(m.to_dict()),
            R"({"received_at":"2024-03-09T07:05:03","timestamp_ms":1234,"capacitance_pf":12.346,)"
            R"("water_cut_pct":45.679,"process_temp_c":30.0,"board_temp_c":35.5,"current_ma":null,)"
            R"("voltage_out":null,"status":"OK"})");

  // A fraction that is not zero is written with six digits, so 42 becomes ".000042".
  m.received_at += std::chrono::microseconds(42);
  // 0.125 is exact in binary and so a true tie, which goes to the even digit: 0.12.
  m.process_temp_c = 0.125;
  // The nearest double to 2.675 lies slightly below it, so this is no tie and gives 2.67.
  m.board_temp_c = 2.675;
  m.current_ma = 4.0005;
  m.voltage_out = -0.0001;
  m.status = "12.3% of range";
  const Json j = m.to_dict();
  EXPECT_EQ(j["received_at"], "2024-03-09T07:05:03.000042");
  EXPECT_EQ(j["process_temp_c"].get<double>(), 0.12);
  EXPECT_EQ(j["board_temp_c"].get<double>(), 2.67);
  EXPECT_EQ(j["current_ma"].get<double>(), 4.0);  // 4.0005 lies below the tie
  // Rounding may leave a negative zero here, which equals 0.0, so the sign is not checked.
  EXPECT_EQ(j["voltage_out"].get<double>(), 0.0);
  EXPECT_EQ(j["status"], "12.3% of range");

  // JSON has no notation for NaN or infinity, so these values must become null, in optional fields
  // too.
  m.capacitance_pf = kNan;
  m.water_cut_pct = kInf;
  m.current_ma = -kInf;
  const Json odd = m.to_dict();
  EXPECT_TRUE(odd["capacitance_pf"].is_null());
  EXPECT_TRUE(odd["water_cut_pct"].is_null());
  EXPECT_TRUE(odd["current_ma"].is_null());
  EXPECT_NO_THROW(to_compact_json(odd));
}

TEST(CsvRows, header_data_and_marker_rows_are_exact) {
  EXPECT_EQ(Measurement::csv_header(),
            "datetime,timestamp_ms,capacitance_pf,water_cut_pct,process_temp_c,board_temp_c,"
            "current_ma,voltage_out,status");

  Measurement m = sample();
  m.capacitance_pf = 1.2;
  // The CSV has fixed decimals, three for capacitance, water cut, current and voltage and two for
  // the temperatures, hence "1.200" and "30.00". Unset optionals leave empty cells, so the columns
  // do not shift.
  EXPECT_EQ(m.to_csv_row(), "2024-03-09T07:05:03,1234,1.200,45.679,30.00,35.50,,,OK");

  m.received_at += std::chrono::microseconds(500'000);
  m.timestamp_ms = -1;
  // Unlike the JSON, the CSV writes non-finite values out as nan, inf and -inf.
  m.capacitance_pf = kNan;
  m.water_cut_pct = -kInf;
  m.process_temp_c = kInf;
  // Rounds to zero but keeps its sign, which gives "-0.00".
  m.board_temp_c = -1e-9;
  m.current_ma = 0.0005;   // lies above the tie
  m.voltage_out = 2.5;
  // An empty status still leaves its comma, so the row ends in one and has nine cells.
  m.status = "";
  EXPECT_EQ(m.to_csv_row(), "2024-03-09T07:05:03.500000,-1,nan,-inf,inf,-0.00,0.001,2.500,");

  // The row has as many cells as a data row: the time, five zeros, two empty cells and the marker
  // word.
  EXPECT_EQ(unavailable_csv_row(test::local_time(2024, 12, 31, 23, 59, 59, 1)),
            "2024-12-31T23:59:59.000001,0,0,0,0,0,,,UNAVAILABLE");
}

// Each CR or LF is replaced by one blank of its own, so "\r\n" turns into two blanks. Tabs, form
// feeds and the Unicode separators U+0085 and U+2028 pass through unchanged. Without the
// replacement, one status could spread over two rows of the file.
TEST(CsvRows, a_line_break_inside_the_status_becomes_a_blank_and_nothing_else_changes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Und\rforged-row", "Und forged-row"},
      {"a\nb", "a b"},
      {"\r\n", "  "},
      {"x\r\r\ny\n", "x   y "},
      {"\t\v\f keep \xC2\x85\xE2\x80\xA8", "\t\v\f keep \xC2\x85\xE2\x80\xA8"},
  };
  Measurement m = sample();
  m.current_ma = 4.5;
  for (const auto& [status, written] : cases) {
    m.status = status;
    EXPECT_EQ(m.to_csv_row(), "2024-03-09T07:05:03,1234,12.346,45.679,30.00,35.50,4.500,," + written) << status;
    EXPECT_EQ(m.to_dict()["status"], status);  // the measurement itself keeps it
  }
  // From the analyzer: a CR alone ends no line, so it reaches the status.
  const auto parsed = parse_csv_line("1234,1,2,3,4,5,Und\rforged-row,6,0");
  ASSERT_TRUE(parsed);
  // Only the end is compared because the row starts with the time of the parse.
  EXPECT_TRUE(parsed->to_csv_row().ends_with(",5.000,6.000,Und forged-row")) << parsed->to_csv_row();
}

TEST(ArbitraryBytes, invalid_utf8_is_rejected_or_kept_readable) {
  // The literal is split after \xFF because the hex escape would otherwise swallow the digits 34.
  EXPECT_FALSE(is_csv_line("12\xFF" "34,1,2,3,4,5"));
  EXPECT_FALSE(parse_csv_line("12\xFF" "34,1,2,3,4,5"));
  EXPECT_FALSE(parse_csv_line("\xD9,1,2,3,4,5"));
  // C0 B1 is an overlong encoding of the digit 1. A lenient decoder would accept it as a number.
  EXPECT_FALSE(parse_csv_line("1,\xC0\xB1,2,3,4,5"));
  // An encoded surrogate, which UTF-8 does not allow.
  EXPECT_FALSE(parse_csv_line("1,\xED\xA0\x80,2,3,4,5"));
  // Digits outside ASCII count as digits: an Arabic-Indic one as the counter and a fullwidth one
  // in front of ".5".
  const auto arabic = parse_csv_line("\xD9\xA1,\xEF\xBC\x91.5,2,3,4,5");
  ASSERT_TRUE(arabic);
  EXPECT_EQ(arabic->timestamp_ms, 1);
  EXPECT_EQ(arabic->capacitance_pf, 1.5);
  const auto status = parse_csv_line("1,2,3,4,5,6,\xFF\xFEOK\xC3,8");
  ASSERT_TRUE(status);
  // In the status, malformed bytes do not reject the line. FF, FE and the cut-off C3 each become
  // one replacement character, three in all.
  EXPECT_EQ(status->status, "\xEF\xBF\xBD\xEF\xBF\xBDOK\xEF\xBF\xBD");
}

// Valid lines with random edits (pieces that matter to the rules and random
// bytes inserted, replaced or removed); every accepted line must also pass the
// quick test and render without failing.
TEST(ArbitraryBytes, random_edits_never_break_the_parser) {
  // The seeds cover layouts of six, eight, nine and seven fields, so the edits start from each of
  // them.
  const std::string seeds[] = {"> 1234,1.5,20.0,35.2,40.1,30.0", "100,1.5,20.0,35.2,40.1,4.5,12.34,30.0",
                               "100,1,2,3,4,5.5,Saturated,2.5,3", "1,2,3,4,5,6,7"};
  // Holds separators, number parts, marks, non-ASCII digits and broken UTF-8, since single random
  // bytes would seldom hit the rules that matter.
  const std::string pieces[] = {"0", "9", ",", ".", "_", "-", "+", "e", " ", ">", "> ", "nan", "inf",
                                "\xD9\xA3", "\xEF\xBC\x95", "\xC2\xA0", "\xFF", "\xC3", "\xE2\x80",
                                std::string(1, '\0'), "\r", "Undercut:", "x"};
  // A fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(20240309);
  // Gives 0 to n - 1. n must not be 0, because n - 1 would wrap around to the largest value.
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int accepted = 0;
  int rejected = 0;
  for (int i = 0; i < 50'000; ++i) {
    std::string line = seeds[below(std::size(seeds))];
    for (std::size_t edits = 1 + below(3); edits > 0; --edits) {
      // May equal the line's length, which insert, replace and erase all accept; it also keeps the
      // argument above 0 once the line is empty.
      const std::size_t at = below(line.size() + 1);
      // One time in four the piece is a single random byte, otherwise one from the list.
      const std::string piece = below(4) == 0 ? std::string(1, static_cast<char>(below(256))) : pieces[below(std::size(pieces))];
      switch (below(3)) {
        case 0: line.insert(at, piece); break;
        case 1: line.replace(at, 1, piece); break;
        default: line.erase(at, 1 + below(3)); break;
      }
    }
    const bool quick = is_csv_line(line);
    const auto m = parse_csv_line(line);
    if (!m) {
      ++rejected;
      continue;
    }
    ++accepted;
    // The implication runs one way only: a rejected line may well have passed the quick test.
    ASSERT_TRUE(quick) << '"' << line << '"';
    const std::string row = m->to_csv_row();
    // Eight commas mean nine cells. The status cannot add one, since the parser splits the line at
    // commas.
    ASSERT_EQ(std::count(row.begin(), row.end(), ','), 8) << '"' << line << '"';
    ASSERT_EQ(row.find_first_of("\r\n"), std::string::npos) << '"' << line << '"';
    ASSERT_NO_THROW(to_compact_json(m->to_dict())) << '"' << line << '"';
  }
  // the edits reach both the accepting and the rejecting paths
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(rejected, 1000);
}

TEST(ArbitraryBytes, every_cut_of_a_line_is_handled) {
  const std::string line = "> 100,1.5,20.0,35.2,40.1,4.5,12.34,2.5,3";
  for (std::size_t cut = 0; cut <= line.size(); ++cut) {
    const std::string part = line.substr(0, cut);
    const auto m = parse_csv_line(part);
    // Commas plus one, so the empty prefix counts as one field. The first accepted prefix is 25
    // characters long, "> 100,1.5,20.0,35.2,40.1,", with an empty sixth field.
    const auto fields = std::count(part.begin(), part.end(), ',') + 1;
    // Every cut leaves the first five fields whole once a sixth has begun, and
    // every later field of this line still fits its layout when cut.
    EXPECT_EQ(m.has_value(), fields >= 6) << part;
    EXPECT_EQ(is_csv_line(part), cut >= 6) << part;  // "> 100,"
  }
  EXPECT_TRUE(parse_csv_line(line));
}

}  // namespace
}  // namespace qv
