// The analyzer's number rules, over UTF-8 text: which characters are digits,
// and how a field becomes an integer or a double. White space is trim_space's
// (common/utf8.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// The integer rule: surrounding whitespace ignored, then an optional '+' or
// '-' and decimal digits (any Unicode decimal digit), single underscores
// allowed between two digits, leading zeros allowed; nothing else.
bool passes_integer_rule(std::string_view text);

// The value of a text that passes the integer rule; empty when it does not,
// or when the value lies outside the signed 64-bit range.
std::optional<std::int64_t> parse_integer(std::string_view text);

// The decimal rule: surrounding whitespace ignored, then an optional sign and
// either digits with an optional point and fraction (at least one digit;
// single underscores between digits) and an optional exponent, or one of the
// words nan, inf and infinity in any letter case. The value is the nearest
// double (so 1e400 gives inf and 1e-400 gives 0.0); empty when the text
// does not pass.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace qv
