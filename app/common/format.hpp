// Text forms shared by every subsystem: local times, hex, rounding and numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// ISO 8601 local time without zone: YYYY-MM-DDTHH:MM:SS.ffffff, the fraction
// and its point left out when the microseconds are zero.
std::string iso_local(TimePoint t);
// HH:MM:SS local time.
std::string hms_local(TimePoint t);
// HH:MM:SS.mmm local time, milliseconds truncated.
std::string hms_millis_local(TimePoint t);
// YYYY-MM-DDTHH-MM-SS local time, as used in log file names.
std::string file_stamp_local(TimePoint t);

// Lower-case hexadecimal, two digits a byte, no separators.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The double nearest to x rounded to n decimals, an exact tie going to the
// even digit. Non-finite values come back unchanged.
double round_to(double x, int decimals);

// x in fixed-point with exactly n decimals under the same rounding;
// "nan" (whatever the sign bit), "inf" and "-inf" for non-finite values.
std::string fixed_text(double x, int decimals);

// The shortest decimal that reads back to x, in the form a Python float repr
// has: plain notation with at least one fraction digit for decimal exponents
// from -4 to 15 (42.0, 0.1, 0.0001), exponent form with two or more exponent
// digits otherwise (1e-05, 1.5e+16). "nan", "inf" and "-inf" for non-finite.
std::string shortest_text(double x);

}  // namespace qv
