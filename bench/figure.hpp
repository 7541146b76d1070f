// One figure of a benchmark, in the line form bench/run gathers into its
// table: the figure's name, its value and unit, and the goal it is held to.
//   FIGURE|line to page p50|0.123|ms|<|0.2
// A figure without a goal (a floor, a count for context) has none: "|-|".
#pragma once

#include <cstdio>
#include <string_view>

namespace qv::bench {

enum class Goal { none, below, at_least };

inline void figure(std::string_view name, double value, std::string_view unit, Goal goal = Goal::none,
                   double bound = 0.0) {
  const char* op = goal == Goal::below ? "<" : goal == Goal::at_least ? ">=" : "-";
  std::printf("FIGURE|%.*s|%.6g|%.*s|%s|%.6g\n", static_cast<int>(name.size()), name.data(), value,
              static_cast<int>(unit.size()), unit.data(), op, bound);
  std::fflush(stdout);
}

}  // namespace qv::bench
