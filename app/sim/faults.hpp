// Faults asked for on the simulated analyzer's interfaces. Each counted fault
// spoils that many of the interface's next answers; silence and unplug last
// for a time. Safe to use from any thread.
#pragma once

#include "sim/sim_device.hpp"

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::sim {

enum class Link { text, modbus, hart };
inline constexpr std::array<Link, 3> ALL_LINKS = {Link::text, Link::modbus, Link::hart};

std::string_view link_name(Link link);
std::optional<Link> link_named(std::string_view name);

// An answer arrives this late: beyond the Modbus link's 550 ms window.
inline constexpr auto LATE_ANSWER = std::chrono::milliseconds(700);
// A pause inside an answer: beyond the Modbus link's 5 ms end-of-answer gap,
// and long enough to outlast the link's 50 ms pause before it reads.
inline constexpr auto ANSWER_GAP = std::chrono::milliseconds(60);
// An over-long text line: beyond the text link's 64 KiB line bound.
inline constexpr std::size_t LONG_LINE_BYTES = 70000;

class Faults {
 public:
  void silence(Link link, SteadyClock::duration duration);
  void late(Link link, int count);
  void bad_check(Link link, int count);
  void gap(Link link, int count);
  void exception(int code, int count);
  void malformed(int count);
  void long_line(int count, std::size_t bytes = LONG_LINE_BYTES);
  void clear();

  // Asked by the interfaces for each answer; the counted ones are used up.
  bool silent(Link link) const;
  bool take_late(Link link);
  bool take_bad_check(Link link);
  bool take_gap(Link link);
  std::optional<int> take_exception();
  bool take_malformed();
  std::optional<std::size_t> take_long_line();

  // One line per fault in force; empty when none.
  std::string describe() const;

 private:
  struct PerLink {
    Time silent_until{};
    int late = 0;
    int bad_check = 0;
    int gap = 0;
  };
  static bool take(int& count);
  PerLink& at(Link link) { return links_[static_cast<std::size_t>(link)]; }
  const PerLink& at(Link link) const { return links_[static_cast<std::size_t>(link)]; }

  mutable std::mutex mutex_;
  std::array<PerLink, 3> links_{};
  int exception_code_ = 0;
  int exceptions_ = 0;
  int malformed_ = 0;
  int long_lines_ = 0;
  std::size_t long_line_bytes_ = LONG_LINE_BYTES;
};

}  // namespace qv::sim
