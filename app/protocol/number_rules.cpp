#include "protocol/number_rules.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace qv {
namespace {

// The code points of digit zero of every run of ten decimal digits
// (general category Nd, Unicode 15.0); each run holds the digits 0 to 9 in order.
constexpr std::array<char32_t, 68> kDigitZeros = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

// The value 0-9 of a decimal digit; -1 for any other character.
int digit_value(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1;
  if (c == INVALID_CODE_POINT) return -1;
  auto it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), c);
  if (it == kDigitZeros.begin()) return -1;
  const char32_t offset = c - *(it - 1);
  return offset < 10 ? static_cast<int>(offset) : -1;
}

// The ASCII form of a field, built while it is checked: digits as '0'-'9',
// underscores dropped. It is never longer than the field.
class AsciiText {
 public:
  explicit AsciiText(std::size_t field_size) {
    if (field_size > sizeof small_) {
      large_.resize(field_size);
      data_ = large_.data();
    }
  }
  AsciiText(const AsciiText&) = delete;
  AsciiText& operator=(const AsciiText&) = delete;
  void push(char c) { data_[size_++] = c; }
  const char* begin() const { return data_; }
  const char* end() const { return data_ + size_; }

 private:
  char small_[64];
  std::string large_;
  char* data_ = small_;
  std::size_t size_ = 0;
};

// Walks a trimmed field character by character.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  // Consumes c when the next character is this ASCII character.
  bool take(char c) {
    if (at_end() || text[pos] != c) return false;
    ++pos;
    return true;
  }
};

// Reads a run of digits with single underscores between them, appending the
// ASCII digits. Returns the number of digits, 0 when none is there, and -1
// when an underscore is not followed by a digit.
int scan_digits(Cursor& cur, AsciiText& out) {
  int count = 0;
  while (!cur.at_end()) {
    const char b = cur.text[cur.pos];
    if (b >= '0' && b <= '9') {  // the common case, without decoding
      out.push(b);
      ++count;
      ++cur.pos;
      continue;
    }
    std::size_t next = cur.pos;
    const char32_t c = next_code_point(cur.text, next);
    const int d = digit_value(c);
    if (d >= 0) {
      out.push(static_cast<char>('0' + d));
      ++count;
      cur.pos = next;
      continue;
    }
    if (c == '_' && count > 0) {
      std::size_t after = next;
      if (after < cur.text.size() && digit_value(next_code_point(cur.text, after)) >= 0) {
        cur.pos = next;
        continue;
      }
      return -1;
    }
    break;
  }
  return count;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// Checks a trimmed field against the integer rule and builds its ASCII form.
bool clean_integer(std::string_view field, AsciiText& out) {
  Cursor cur{field};
  if (cur.take('-')) {
    out.push('-');
  } else {
    cur.take('+');
  }
  return scan_digits(cur, out) > 0 && cur.at_end();
}

// Whether a decimal text that lies outside the double range is too large
// (rather than too small): its leading digit stands at a power of ten of at
// least zero. `ascii` is [-]digits[.digits][e[+|-]digits] with a non-zero digit.
bool beyond_largest(std::string_view ascii) {
  if (!ascii.empty() && ascii.front() == '-') ascii.remove_prefix(1);
  const std::size_t e = ascii.find('e');
  const std::string_view mantissa = ascii.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = ascii.substr(e + 1);
    bool negative = false;
    if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
      negative = exp_text.front() == '-';
      exp_text.remove_prefix(1);
    }
    for (char c : exp_text) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_not_of("0.");
  const long long place = first < point ? static_cast<long long>(point - first - 1)
                                        : -static_cast<long long>(first - point);
  return place + exponent >= 0;
}

}  // namespace

bool passes_integer_rule(std::string_view text) {
  const std::string_view field = trim_space(text);
  AsciiText ascii(field.size());
  return clean_integer(field, ascii);
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  const std::string_view field = trim_space(text);
  AsciiText ascii(field.size());
  if (!clean_integer(field, ascii)) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(ascii.begin(), ascii.end(), value);
  if (ec != std::errc{} || ptr != ascii.end()) return std::nullopt;
  return value;
}

std::optional<double> parse_decimal(std::string_view text) {
  const std::string_view field = trim_space(text);
  Cursor cur{field};
  const bool negative = cur.take('-');
  if (!negative) cur.take('+');

  const std::string_view word = field.substr(cur.pos);
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(word, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }

  AsciiText ascii(field.size());
  if (negative) ascii.push('-');
  const int whole = scan_digits(cur, ascii);
  if (whole < 0) return std::nullopt;
  int fraction = 0;
  if (cur.take('.')) {
    ascii.push('.');
    fraction = scan_digits(cur, ascii);
    if (fraction < 0) return std::nullopt;
  }
  if (whole + fraction == 0) return std::nullopt;
  if (cur.take('e') || cur.take('E')) {
    ascii.push('e');
    if (cur.take('-')) {
      ascii.push('-');
    } else {
      cur.take('+');
    }
    if (scan_digits(cur, ascii) <= 0) return std::nullopt;
  }
  if (!cur.at_end()) return std::nullopt;

  double value = 0.0;
  auto [ptr, ec] = std::from_chars(ascii.begin(), ascii.end(), value);
  if (ec == std::errc::result_out_of_range) {
    const std::string_view digits(ascii.begin(), static_cast<std::size_t>(ascii.end() - ascii.begin()));
    return sign * (beyond_largest(digits) ? std::numeric_limits<double>::infinity() : 0.0);
  }
  if (ec != std::errc{} || ptr != ascii.end()) return std::nullopt;
  return value;
}

}  // namespace qv
