#include "common/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iterator>
#include <system_error>

namespace qv {
namespace {

struct LocalParts {
  std::tm tm{};
  long micros = 0;
};

LocalParts split_local(TimePoint t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long secs = us / 1'000'000;
  long micros = static_cast<long>(us % 1'000'000);
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  // Records and rows come many to a second: convert each second once.
  thread_local long long cached_secs = -1;
  thread_local std::tm cached_tm{};
  if (secs != cached_secs) {
    std::time_t tt = static_cast<std::time_t>(secs);
    localtime_r(&tt, &cached_tm);
    cached_secs = secs;
  }
  return LocalParts{cached_tm, micros};
}

void append_padded(std::string& out, long value, int width) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out.push_back('0');
  out.append(buf, end);
}

// HH:MM:SS, as strftime's %H:%M:%S writes it, the separator chosen.
void append_clock(std::string& out, const std::tm& tm, char separator) {
  append_padded(out, tm.tm_hour, 2);
  out.push_back(separator);
  append_padded(out, tm.tm_min, 2);
  out.push_back(separator);
  append_padded(out, tm.tm_sec, 2);
}

// YYYY-MM-DDTHH:MM:SS, as strftime's %Y-%m-%dT%H:%M:%S writes it (the year
// unpadded), the time's separator chosen. Without strftime's locale
// machinery: every record carries a time, on the way of each measurement.
void append_date_time(std::string& out, const std::tm& tm, char time_separator) {
  char year[16];
  out.append(year, std::to_chars(year, year + sizeof year, tm.tm_year + 1900L).ptr);
  out.push_back('-');
  append_padded(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  append_padded(out, tm.tm_mday, 2);
  out.push_back('T');
  append_clock(out, tm, time_separator);
}

}  // namespace

std::string iso_local(TimePoint t) {
  LocalParts p = split_local(t);
  std::string s;
  s.reserve(32);
  append_date_time(s, p.tm, ':');
  if (p.micros != 0) {
    s.push_back('.');
    append_padded(s, p.micros, 6);
  }
  return s;
}

std::string hms_local(TimePoint t) {
  std::string s;
  append_clock(s, split_local(t).tm, ':');
  return s;
}

std::string hms_millis_local(TimePoint t) {
  LocalParts p = split_local(t);
  std::string s;
  append_clock(s, p.tm, ':');
  s.push_back('.');
  append_padded(s, p.micros / 1000, 3);
  return s;
}

std::string file_stamp_local(TimePoint t) {
  std::string s;
  append_date_time(s, split_local(t).tm, '-');
  return s;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 0x0f]);
  }
  return s;
}

namespace {
// Large enough for any double in fixed notation with the decimals we use.
constexpr std::size_t kFixedBuffer = 400;

// Exact powers of ten, as far as a rounded value is worked out in doubles.
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
}  // namespace

double round_to(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  // Every measurement rounds several values, so the common case stays in
  // double arithmetic, which is exact here: x * 10^n is off the exact
  // product by half a unit in its last place at most, so when it lies
  // clearly away from a tie its nearest integer is the exact product's, and
  // one division, rounded correctly, gives the double nearest that decimal.
  // Ties, near-ties and large values go through the decimal text.
  if (decimals >= 0 && decimals < static_cast<int>(std::size(kPowersOfTen))) {
    const double scale = kPowersOfTen[decimals];
    const double scaled = x * scale;
    const double whole = std::nearbyint(scaled);
    const double error_bound = std::fabs(scaled) * 0x1p-50;  // several times the product's own error
    if (std::fabs(scaled) < 0x1p50 && std::fabs(std::fabs(scaled - whole) - 0.5) > error_bound) {
      return whole / scale;
    }
  }
  char buf[kFixedBuffer];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  if (res.ec != std::errc{}) return x;
  double out = x;
  std::from_chars(buf, res.ptr, out);
  return out;
}

std::string fixed_text(double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[kFixedBuffer];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

std::string shortest_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, [-]d[.ddd]e(+|-)XX, taken
  // apart in place: every float of every event message is written here.
  char sci[32];
  const char* const end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  const bool negative = sci[0] == '-';
  const char* const mark = std::find(static_cast<const char*>(sci), end, 'e');
  char digits[24];
  std::size_t count = 0;
  for (const char* c = sci + (negative ? 1 : 0); c != mark; ++c) {
    if (*c != '.') digits[count++] = *c;
  }
  int exponent = 0;
  std::from_chars(mark + (mark[1] == '+' ? 2 : 1), end, exponent);

  std::string out;  // most fit in the string itself
  if (negative) out.push_back('-');
  if (exponent >= -4 && exponent < 16) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits, count);
    } else if (static_cast<std::size_t>(point) >= count) {
      out.append(digits, count);
      out.append(static_cast<std::size_t>(point) - count, '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits + point, count - static_cast<std::size_t>(point));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, count - 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out.push_back('0');
  char magnitude_text[8];
  out.append(magnitude_text, std::to_chars(magnitude_text, magnitude_text + sizeof magnitude_text, magnitude).ptr);
  return out;
}

}  // namespace qv
