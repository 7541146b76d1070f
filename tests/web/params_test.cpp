// Reading integer and decimal parameters from their text.
#include "web/params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::web {
namespace {

// Runs tables of text and expected result through parse_integer and parse_decimal, where nullopt
// marks text that must be refused. The rows share no state, and a mismatch does not stop the rows
// after it.
TEST(ParamsTest, integers_follow_python_int_notation_within_64_bits) {
  // Both 64-bit limits are paired with the number one beyond, which must give nothing rather than
  // a clamped value. An underscore counts only singly between digits: 1_000_000 is read, 1__0 is
  // not.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"+5", 5},
      {"007", 7},
      {" 12\t", 12},
      {"1_000_000", 1000000},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"- 1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"1 2", std::nullopt},
      {"abc", std::nullopt},
  };
  // The quotes make an empty or blank text visible in a failure message.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_integer(text), expected) << "'" << text << "'";
}

TEST(ParamsTest, decimals_follow_python_float_notation_and_must_be_finite) {
  // The exponent alone does not decide the range: 123e307 is 1.23e310, too large and refused,
  // while 1234e-327 is 1.234e-324, under half the smallest subnormal, and rounds to zero.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"1.5", 1.5},
      {"-2", -2.0},
      {"+0.25", 0.25},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e-3", 0.001},
      {"1E+2", 100.0},
      {" 3.0 ", 3.0},
      {"1_0.2_5", 10.25},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"nan", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"-inf", std::nullopt},
      {"infinity", std::nullopt},
      {"1e309", std::nullopt},
      {"-1e309", std::nullopt},
      {"123e307", std::nullopt},
      {"0.001e312", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1_0e-400", 0.0},
      {"0.000001e-320", 0.0},
      {"1234e-327", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"0e-99999", 0.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1.2.3", std::nullopt},
      {"+-1", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1,5", std::nullopt},
      {"_1.0", std::nullopt},
  };
  // The comparison is exact, without a tolerance, but 0.0 and -0.0 compare equal.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_decimal(text), expected) << "'" << text << "'";
}

}  // namespace
}  // namespace qv::web
