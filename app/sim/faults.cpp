/*
 * Keeps the pending faults behind one mutex: the setters arm them, the take functions spend them
 * one answer at a time, and describe reports them without spending any. Counted faults add up over
 * calls, while a silence is a deadline that lapses by itself. The exception code and the long
 * line's size are single values, so the latest call decides them for the faults of that kind still
 * waiting.
 */
#include "sim/faults.hpp"

#include <cmath>

namespace qv::sim {

std::string_view link_name(Link link) {
  switch (link) {
    case Link::text: return "text";
    case Link::modbus: return "modbus";
    case Link::hart: return "hart";
  }
  return "?";
}

std::optional<Link> link_named(std::string_view name) {
  for (Link l : ALL_LINKS) {
    if (link_name(l) == name) return l;
  }
  return std::nullopt;
}

// Takes no lock itself: each caller holds mutex_ while it passes a guarded counter by reference,
// so the test and the decrement are one step for other threads.
bool Faults::take(int& count) {
  if (count <= 0) return false;
  --count;
  return true;
}

void Faults::silence(Link link, SteadyClock::duration duration) {
  std::lock_guard lock(mutex_);
  // Replaces the former deadline instead of extending it: 10 s followed at once by 2 s leaves
  // about 2 s, and a zero duration ends the silence.
  at(link).silent_until = SteadyClock::now() + duration;
}

void Faults::late(Link link, int count) {
  std::lock_guard lock(mutex_);
  at(link).late += count;
}

void Faults::bad_check(Link link, int count) {
  std::lock_guard lock(mutex_);
  at(link).bad_check += count;
}

void Faults::gap(Link link, int count) {
  std::lock_guard lock(mutex_);
  at(link).gap += count;
}

void Faults::exception(int code, int count) {
  std::lock_guard lock(mutex_);
  // exception(2, 3) followed by exception(4, 1) leaves four exceptions pending, all with code 4.
  exception_code_ = code;
  exceptions_ += count;
}

void Faults::malformed(int count) {
  std::lock_guard lock(mutex_);
  malformed_ += count;
}

void Faults::long_line(int count, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  long_lines_ += count;
  long_line_bytes_ = bytes;
}

void Faults::clear() {
  std::lock_guard lock(mutex_);
  // Ends silences too. The exception code and line size may stay, as they are read only while
  // their counts are above zero.
  links_ = {};
  exceptions_ = malformed_ = long_lines_ = 0;
}

bool Faults::silent(Link link) const {
  std::lock_guard lock(mutex_);
  return SteadyClock::now() < at(link).silent_until;
}

bool Faults::take_late(Link link) {
  std::lock_guard lock(mutex_);
  return take(at(link).late);
}

bool Faults::take_bad_check(Link link) {
  std::lock_guard lock(mutex_);
  return take(at(link).bad_check);
}

bool Faults::take_gap(Link link) {
  std::lock_guard lock(mutex_);
  return take(at(link).gap);
}

std::optional<int> Faults::take_exception() {
  std::lock_guard lock(mutex_);
  if (!take(exceptions_)) return std::nullopt;
  return exception_code_;
}

bool Faults::take_malformed() {
  std::lock_guard lock(mutex_);
  return take(malformed_);
}

std::optional<std::size_t> Faults::take_long_line() {
  std::lock_guard lock(mutex_);
  if (!take(long_lines_)) return std::nullopt;
  return long_line_bytes_;
}

std::string Faults::describe() const {
  std::lock_guard lock(mutex_);
  std::string out;
  const auto now = SteadyClock::now();
  auto line = [&](std::string text) { out += text + "\n"; };
  for (Link l : ALL_LINKS) {
    const PerLink& p = at(l);
    const std::string name(link_name(l));
    if (now < p.silent_until) {
      const double left = std::chrono::duration<double>(p.silent_until - now).count();
      // Rounded up, so a silence with 0.2 s left reads 1 s, not 0.
      line(name + ": silent for " + std::to_string(static_cast<long long>(std::ceil(left))) + " s");
    }
    if (p.late > 0) line(name + ": " + std::to_string(p.late) + " late answer(s)");
    if (p.bad_check > 0) line(name + ": " + std::to_string(p.bad_check) + " answer(s) with a wrong check");
    if (p.gap > 0) line(name + ": " + std::to_string(p.gap) + " answer(s) with a gap");
  }
  if (exceptions_ > 0) line("modbus: " + std::to_string(exceptions_) + " exception(s) " + std::to_string(exception_code_));
  if (malformed_ > 0) line("text: " + std::to_string(malformed_) + " malformed line(s)");
  if (long_lines_ > 0) line("text: " + std::to_string(long_lines_) + " over-long line(s)");
  return out;
}

}  // namespace qv::sim
