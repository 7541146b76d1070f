#include "web/params.hpp"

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
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace qv::web
