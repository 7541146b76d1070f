#include "web/params.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace qv::web {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The text without its underscores, or nothing when one of them does not
// stand between two digits.
std::optional<std::string> drop_underscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '_') {
      out.push_back(text[i]);
      continue;
    }
    if (i == 0 || i + 1 == text.size() || !is_digit(text[i - 1]) || !is_digit(text[i + 1])) return std::nullopt;
  }
  return out;
}

// One leading sign taken off: whether it was a minus, and the rest.
std::pair<bool, std::string_view> split_sign(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) return {text.front() == '-', text.substr(1)};
  return {false, text};
}

// Whether a number that a double cannot hold lies below its smallest value
// rather than above its largest: its leading digit stands after the point
// once the exponent is applied. `text` is in the form from_chars accepted.
bool is_below_double_range(std::string_view text) {
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    auto [negative, digits] = split_sign(text.substr(e + 1));
    // Saturated far beyond any double's range, so no digit count overflows it.
    for (char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;  // all zeros: from_chars never refuses that
  const auto place = first < point ? static_cast<std::int64_t>(point - first - 1)
                                   : -static_cast<std::int64_t>(first - point);
  return place + exponent < 0;
}

}  // namespace

std::optional<std::int64_t> parse_integer(std::string_view text) {
  auto cleaned = drop_underscores(trim(text));
  if (!cleaned) return std::nullopt;
  auto [negative, s] = split_sign(*cleaned);
  if (s.empty() || !is_digit(s.front())) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

std::optional<double> parse_decimal(std::string_view text) {
  auto cleaned = drop_underscores(trim(text));
  if (!cleaned) return std::nullopt;
  auto [negative, s] = split_sign(*cleaned);
  // A digit or the point first: this leaves out the names of the non-finite
  // values, which from_chars would take.
  if (s.empty() || !(is_digit(s.front()) || s.front() == '.')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (end != s.data() + s.size()) return std::nullopt;
  // Too small for a double is a number all the same: it reads as zero.
  if (ec == std::errc::result_out_of_range && is_below_double_range(s)) value = 0.0;
  else if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace qv::web
