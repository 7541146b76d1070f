// The typed values of query and path parameters, read from their text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::web {

// A whole number that fits 64 bits, in the notation Python's int() reads:
// surrounding blanks, an optional sign, decimal digits, single underscores
// between digits ("1_000").
std::optional<std::int64_t> parse_integer(std::string_view text);

// A finite decimal number in the notation Python's float() reads ("1.5", ".5",
// "-2e-3", "1_0.5"), surrounding blanks allowed. "nan", "inf" and values too
// large for a double are refused: no setting of the analyzer takes them. A
// value too small for a double reads as zero, as it does in Python.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace qv::web
