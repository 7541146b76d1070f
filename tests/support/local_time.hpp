// Building local wall-clock instants for tests of the time texts.
#pragma once

#include "common/format.hpp"

#include <chrono>
#include <ctime>

namespace qv::test {

inline TimePoint local_time(int year, int month, int day, int hour, int minute, int second, long micros) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

}  // namespace qv::test
