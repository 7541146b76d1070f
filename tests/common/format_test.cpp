/*
 * Pins down, to the character or the bit, how times, bytes, numbers, UTF-8 and JSON become text.
 * Most tests run a table of inputs and wanted outputs; two number tests also try 200,000 generated
 * values each, one against the standard library's decimal conversion and one by reading the text
 * back. The JSON tests come last and rest on the rules before them, since JSON text shows the same
 * shortest numbers and the same replacement of invalid bytes.
 */
#include "common/format.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "support/local_time.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <limits>
#include <random>

namespace qv {
namespace {

// The last argument is in microseconds. Milliseconds are cut, not rounded: 999,999 µs gives .999,
// as rounding up would carry into the seconds, and 999 µs gives .000. The ISO form leaves the
// fraction out when it is zero and otherwise pads it to six digits, so 42 µs reads .000042.
TEST(Times, render_in_each_form) {
  auto t = test::local_time(2024, 3, 9, 7, 5, 3, 999'999);
  EXPECT_EQ(iso_local(t), "2024-03-09T07:05:03.999999");
  EXPECT_EQ(hms_local(t), "07:05:03");
  EXPECT_EQ(hms_millis_local(t), "07:05:03.999");
  EXPECT_EQ(file_stamp_local(t), "2024-03-09T07-05-03");
  EXPECT_EQ(iso_local(test::local_time(2024, 3, 9, 7, 5, 3, 0)), "2024-03-09T07:05:03");
  EXPECT_EQ(iso_local(test::local_time(2024, 3, 9, 7, 5, 3, 42)), "2024-03-09T07:05:03.000042");
  EXPECT_EQ(hms_millis_local(test::local_time(2024, 3, 9, 23, 59, 59, 999)), "23:59:59.000");
}

TEST(Hex, is_lower_case_without_separators) {
  std::uint8_t bytes[] = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fabff");
  EXPECT_EQ(to_hex({}), "");
}

// The stored binary value decides, not the decimal typed. 0.125 is exact in binary, so it is a
// true tie and goes to the even digit, 0.12; 2.675 is stored slightly below the tie and goes to
// 2.67.
TEST(Rounding, goes_to_nearest_decimal_of_the_exact_double) {
  struct Case {
    double x;
    int n;
    double want;
  } cases[] = {
      {0.125, 2, 0.12},          // exact tie: even digit
      {0.375, 2, 0.38},          // exact tie: even digit upwards
      {2.675, 2, 2.67},          // the double lies below the tie
      {12.34567, 3, 12.346},
      {1.0005, 3, 1.0},          // just below the tie in binary
      {-0.125, 2, -0.12},
      {1e-05, 3, 0.0},
      {123456789.987654, 4, 123456789.9877},
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to(c.x, c.n), c.want) << c.x << " to " << c.n;
  EXPECT_TRUE(std::isnan(round_to(std::nan(""), 2)));
  EXPECT_EQ(round_to(-std::numeric_limits<double>::infinity(), 2), -std::numeric_limits<double>::infinity());
  // A negative value that rounds to zero keeps its sign. The table could not show this, because
  // -0.0 == 0.0 holds.
  EXPECT_TRUE(std::signbit(round_to(-0.0001, 3)));
}

// Against rounding through the decimal text, bit for bit: values of every
// magnitude, and decimal ties with their neighbouring doubles, where the
// quick way in doubles must step aside for the exact one.
TEST(Rounding, agrees_with_the_decimal_text_at_every_magnitude_and_around_ties) {
  // The reference result: to_chars with a precision rounds the exact binary value, and from_chars
  // gives the double nearest to that text.
  const auto through_text = [](double x, int n) {
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, n);
    double out = x;
    std::from_chars(buf, res.ptr, out);
    return out;
  };
  std::mt19937_64 random(2026);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> decimals(0, 6);
  std::uniform_int_distribution<int> magnitude(-12, 18);
  std::uniform_int_distribution<long long> whole(-99'999'999, 99'999'999);
  for (int i = 0; i < 200'000; ++i) {
    const int n = decimals(random);
    const double plain = unit(random) * std::pow(10.0, magnitude(random));
    // A whole of 12 with n = 2 gives 12.5 / 100 = 0.125, an exact tie; 267 gives 2.675, which a
    // double can only approximate.
    const double tie = (static_cast<double>(whole(random)) + 0.5) / std::pow(10.0, n);
    for (double x : {plain, tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e300), -tie}) {
      const double got = round_to(x, n);
      const double want = through_text(x, n);
      // Comparing bits tells -0.0 from 0.0, which comparing values would not.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
          << std::setprecision(17) << x << " to " << n << ": " << got << ", not " << want;
    }
  }
}

// Ties follow the same rule as in round_to: 0.25 is exact and goes to the even 0.2, while 0.05 is
// stored slightly above the tie and gives 0.1. The sign stays even when all digits shown are zero,
// as in -0.000.
TEST(FixedText, has_exactly_n_decimals) {
  struct Case {
    double x;
    int n;
    const char* want;
  } cases[] = {
      {1.2, 3, "1.200"},       {45.6789, 3, "45.679"},   {30.0, 2, "30.00"},
      {0.125, 2, "0.12"},      {2.675, 2, "2.67"},       {-0.0001, 3, "-0.000"},
      {-0.0, 1, "-0.0"},       {12.34, 1, "12.3"},       {1e2, 1, "100.0"},
      {0.05, 1, "0.1"},        {0.25, 1, "0.2"},         {-5.0, 1, "-5.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_text(c.x, c.n), c.want) << c.x;
  EXPECT_EQ(fixed_text(std::nan(""), 3), "nan");
  // The sign of a NaN is dropped, while that of an infinity is kept.
  EXPECT_EQ(fixed_text(-std::nan(""), 3), "nan");
  EXPECT_EQ(fixed_text(std::numeric_limits<double>::infinity(), 3), "inf");
  EXPECT_EQ(fixed_text(-std::numeric_limits<double>::infinity(), 3), "-inf");
}

// Whole numbers keep a ".0" so that they still read as floats. The exponent form starts at 1e16
// and is also used below 0.0001, with a sign and at least two exponent digits.
TEST(ShortestText, reads_like_a_float_repr) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {42.0, "42.0"},   {0.1, "0.1"},         {1e-05, "1e-05"},     {0.0001, "0.0001"},
      {0.0, "0.0"},     {-0.0, "-0.0"},       {100.0, "100.0"},     {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},  {1.5e16, "1.5e+16"},  {-2.5e-7, "-2.5e-07"}, {1e100, "1e+100"},
      {1.1, "1.1"},     {123.456, "123.456"}, {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_text(c.x), c.want);
}

TEST(ShortestText, reads_back_to_the_same_double_across_every_exponent) {
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> magnitude(-6, 18);  // both sides of each form's edges
  for (int i = 0; i < 200'000; ++i) {
    // Odd rounds take any 64-bit pattern as a double, which reaches subnormals and huge values but
    // also NaN and infinity, skipped below. Even rounds stay near 1e-4 and 1e16, where the form
    // changes.
    const double x = i % 2 ? std::bit_cast<double>(random()) : unit(random) * std::pow(10.0, magnitude(random));
    if (!std::isfinite(x)) continue;
    const std::string text = shortest_text(x);
    double back = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    // The number must use up the whole text; from_chars alone would accept a valid start followed
    // by stray characters.
    ASSERT_TRUE(ec == std::errc{} && end == text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << text;
  }
}

// E2 82 is a good start of a three-byte character, so it gets one replacement. ED may not be
// followed by A0, so each of the three surrogate bytes gets its own. The literals are split before
// letters such as C because a hex escape would take them in as digits.
TEST(Utf8, replaces_each_maximal_invalid_subpart) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"\xC2\xB0" "C", "\xC2\xB0" "C"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                      // truncated: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_utf8(c.in), c.want);
    // Text is valid exactly when the repair leaves it unchanged, so the table needs no separate
    // flag.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want) << c.in;
  }
}

TEST(Utf8, decoder_joins_a_character_split_between_pieces) {
  Utf8Decoder d;
  std::string out;
  // The decoder appends to out and holds back an unfinished character: E2 waits until 82 and AC
  // complete it.
  d.feed("x\xE2", out);
  EXPECT_EQ(out, "x");
  d.feed("\x82", out);
  d.feed("\xAC" "y", out);
  EXPECT_EQ(out, "x\xE2\x82\xAC" "y");
  d.feed("\xC2", out);
  // z cannot continue C2, so the held byte becomes one replacement and z itself is kept.
  d.feed("z", out);
  EXPECT_EQ(out, "x\xE2\x82\xAC" "y\xEF\xBF\xBD" "z");
  d.feed("\xF0\x9F", out);
  // Only finish can tell that the rest of F0 9F will not come; it turns both bytes into one
  // replacement.
  d.finish(out);
  EXPECT_EQ(out, "x\xE2\x82\xAC" "y\xEF\xBF\xBD" "z\xEF\xBF\xBD");
}

// The set is wider than C's isspace: it includes 1C to 1F and the multi-byte Unicode blanks, so
// trimming has to go by whole characters, not bytes.
TEST(Utf8, trim_space_strips_what_python_str_strip_strips) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"  abc \r", "abc"},
      {"\t\x0b\x0c\x1c\x1d\x1e\x1f a b \r", "a b"},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"},                       // NEL, NBSP, ideographic space
      {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8y\xE2\x80\xAF\xE2\x81\x9F", "y"},  // U+2000, U+200A, U+2028 / U+202F, U+205F
      {"\xE2\x80\x8Bz\xEF\xBB\xBF", "\xE2\x80\x8Bz\xEF\xBB\xBF"},   // zero-width space and BOM are not white space
      {"25.0 \xC2\xB0" "C", "25.0 \xC2\xB0" "C"},
      {" \r\n\t ", ""},
      {"\xFF x \xFF", "\xFF x \xFF"},                              // invalid bytes are not blanks
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.out) << c.in;
}

// Members come out in the order they were written. Characters above U+FFFF need a surrogate pair:
// U+1F600 less 0x10000 is 0xF600, which splits into d83d and de00. DEL is escaped too, although it
// is ASCII.
TEST(JsonText, event_form_spaces_and_escapes_outside_ascii) {
  Json v = {{"type", "measurement"}, {"unit", "\xC2\xB0" "C"}, {"v", 42.0}, {"small", 1e-05},
            {"list", Json::array({1, true, nullptr})}, {"nan", std::nan("")},
            {"ctl", std::string("a\"\\\n\x01\x7F")}, {"emoji", "\xF0\x9F\x98\x80"}};
  EXPECT_EQ(to_event_json(v),
            R"({"type": "measurement", "unit": "\u00b0C", "v": 42.0, "small": 1e-05, )"
            R"("list": [1, true, null], "nan": null, "ctl": "a\"\\\n\u0001\u007f", "emoji": "\ud83d\ude00"})");
}

TEST(JsonText, compact_form_keeps_utf8_and_replaces_invalid_bytes) {
  // The last value is the largest unsigned 64-bit number; going through a signed integer or a
  // double would change its digits.
  Json v = {{"a", "\xC2\xB0" "C"}, {"b", std::string("x\xFFy")}, {"c", Json::array({0.1, -3})},
            {"d", Json::object()}, {"e", 18446744073709551615ull}};
  EXPECT_EQ(to_compact_json(v),
            "{\"a\":\"\xC2\xB0" "C\",\"b\":\"x\xEF\xBF\xBDy\",\"c\":[0.1,-3],\"d\":{},\"e\":18446744073709551615}");
}

// JSON has no infinity, so it becomes null just as a missing value does.
TEST(JsonText, rounded_values_are_numbers_or_null) {
  EXPECT_EQ(to_compact_json(rounded(12.34567, 3)), "12.346");
  EXPECT_EQ(to_compact_json(rounded(std::numeric_limits<double>::infinity(), 3)), "null");
  EXPECT_EQ(to_compact_json(rounded(std::optional<double>{}, 3)), "null");
  EXPECT_EQ(to_compact_json(rounded(std::optional<double>{1.0}, 3)), "1.0");
}

}  // namespace
}  // namespace qv
