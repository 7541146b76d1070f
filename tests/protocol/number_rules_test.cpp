/*
 * Checks number parsing by table: a row pairs a text with the result wanted, and a loop hands the
 * text to the functions under test. Integers are asked about twice, once whether the text passes
 * the rule and once for its value, because a text can pass and still have no value. Decimals are
 * asked about once, and there an empty optional means refusal. Failure messages put the text in
 * quotes so that blanks at its ends show.
 */
#include "protocol/number_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qv {
namespace {

// Wanted for the words that mean infinity and also for finite texts too large for a double, such
// as 1e400.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(IntegerRule, accepts_and_rejects_as_defined) {
  struct Case {
    // A std::string can carry a NUL: the row built with length 2 keeps both bytes and must be
    // refused, not read as 1. Literals are split after some hex escapes because an escape takes
    // all hex digits that follow it.
    std::string text;
    // Judges the form alone, whatever the size: 5000 nines pass.
    bool passes;
    // Empty for a refused text and also for one that passes but lies outside int64.
    std::optional<std::int64_t> value;
  } cases[] = {
      {"1234", true, 1234},
      {" 1_000 ", true, 1000},
      {"+7", true, 7},
      {"-7", true, -7},
      {"-0", true, 0},
      {"007", true, 7},
      {"\t42\r\n", true, 42},
      {"\xC2\xA0" "42\xE3\x80\x80", true, 42},            // no-break space, ideographic space
      {"\x1C" "5\xC2\x85", true, 5},                      // information separator, next line
      {"\xD9\xA1\xD9\xA2\xD9\xA3", true, 123},            // Arabic-Indic digits
      {"\xEF\xBC\x91\xEF\xBC\x92", true, 12},             // fullwidth digits
      {"\xEF\xBC\x91_\xEF\xBC\x92", true, 12},
      {"\xF0\x9D\x9F\x8F\xF0\x9D\x9F\x90", true, 12},     // mathematical bold digits
      {"1\xD9\xA0", true, 10},                            // mixed scripts
      {"9223372036854775807", true, 9223372036854775807},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"000000000000000000000000000001", true, 1},
      {"9223372036854775808", true, std::nullopt},        // passes, but beyond int64
      {"-9223372036854775809", true, std::nullopt},
      {std::string(5000, '9'), true, std::nullopt},
      {"", false, std::nullopt},
      {"   ", false, std::nullopt},
      {"+", false, std::nullopt},
      {"-", false, std::nullopt},
      {"1.0", false, std::nullopt},
      {"1e3", false, std::nullopt},
      {"0x10", false, std::nullopt},
      {"+ 1", false, std::nullopt},
      {"1 2", false, std::nullopt},
      {"++1", false, std::nullopt},
      {"+-1", false, std::nullopt},
      {"1__0", false, std::nullopt},
      {"_1", false, std::nullopt},
      {"1_", false, std::nullopt},
      {"-_1", false, std::nullopt},
      {"12a", false, std::nullopt},
      {"1,0", false, std::nullopt},
      {"\xC2\xB2", false, std::nullopt},                  // superscript two is no decimal digit
      {"\xE2\x80\x8B" "12", false, std::nullopt},         // zero-width space is no whitespace
      {"\xE1\xA0\x8E" "12", false, std::nullopt},         // Mongolian vowel separator neither
      {"12\xFF", false, std::nullopt},
      {"\xC0\xB1", false, std::nullopt},                  // overlong '1'
      {"\xD9", false, std::nullopt},                      // cut sequence
      {std::string("1\0", 2), false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passes_integer_rule(c.text), c.passes) << '"' << c.text << '"';
    EXPECT_EQ(parse_integer(c.text), c.value) << '"' << c.text << '"';
  }
}

// The range is judged on the whole value, not on its parts. 123.45e306 is 1.2345e308 and fits,
// while 999.9e306 is about 1e309 and becomes infinity. A 1 in the 400th decimal place times 1e400
// gives exactly 1.0.
TEST(DecimalRule, accepts_and_rejects_as_defined) {
  struct Case {
    std::string text;
    std::optional<double> value;  // NaN stands for "a NaN"
  } cases[] = {
      {"1.5", 1.5},
      {" 20.0 ", 20.0},
      {"5.", 5.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"+3", 3.0},
      {"007.50", 7.5},
      {"1e2", 100.0},
      {"1E-2", 0.01},
      {"2.5e+3", 2500.0},
      {"1.e1", 10.0},
      {"1_000.000_1", 1000.0001},
      {"1e1_0", 1e10},
      {"12.34567", 12.34567},
      {"0.1", 0.1},
      {"nan", std::nan("")},
      {"NaN", std::nan("")},
      {"-nan", std::nan("")},
      {"INF", kInf},
      {"+inF", kInf},
      {"-Infinity", -kInf},
      {"\xC2\xA0" "2.5\t", 2.5},
      {"\xD9\xA1.\xD9\xA5", 1.5},                        // Arabic-Indic digits
      {"\xEF\xBC\x91" "e\xEF\xBC\x92", 100.0},            // fullwidth digits, ASCII exponent mark
      {"1e400", kInf},                                    // beyond the range: the nearest double
      {"-1e400", -kInf},
      {"999.9e306", kInf},
      {"123.45e306", 1.2345e308},
      {std::string(400, '9'), kInf},
      {"1e-400", 0.0},
      {"0.001e-322", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"4e-320", 4e-320},                                 // subnormal values stay
      {"0." + std::string(399, '0') + "1e400", 1.0},
      {"", std::nullopt},
      {" ", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"e5", std::nullopt},
      {".e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1_", std::nullopt},
      {"_1", std::nullopt},
      {"1__0", std::nullopt},
      {"1_.5", std::nullopt},
      {"1._5", std::nullopt},
      {"1e_5", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1d5", std::nullopt},
      {"1,5", std::nullopt},
      {"- 1", std::nullopt},
      {"1 .5", std::nullopt},
      {"++1", std::nullopt},
      {"in f", std::nullopt},
      {"infinit", std::nullopt},
      {"infinityy", std::nullopt},
      {"nan(1)", std::nullopt},
      {"-+inf", std::nullopt},
      {"\xEF\xBD\x8E\xEF\xBD\x81\xEF\xBD\x8E", std::nullopt},  // fullwidth "nan"
      {"1.5\xFF", std::nullopt},
      {std::string("1.5\0", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_decimal(c.text);
    // Stops the test on a mismatch, before an empty optional could be read below. Past this line
    // both hold a value or neither does.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << '"' << c.text << '"';
    if (!got) continue;
    // NaN is unequal even to itself, so an equality check would fail on a right result.
    if (std::isnan(*c.value)) {
      EXPECT_TRUE(std::isnan(*got)) << '"' << c.text << '"';
    } else {
      // Compares without tolerance: 0.1 must give the same double as the literal.
      EXPECT_EQ(*got, *c.value) << '"' << c.text << '"';
    }
  }
  // Negative zero equals zero, so the table could not notice a lost sign.
  EXPECT_TRUE(std::signbit(*parse_decimal("-1e-400")));
  EXPECT_TRUE(std::signbit(*parse_decimal("-0.0")));
}

}  // namespace
}  // namespace qv
