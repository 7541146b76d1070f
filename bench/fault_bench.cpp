// Connect and disconnect cycles of each link while data flows on it, many of
// them: what the process holds (threads, descriptors, heap) before and after.
#include "faults/link_cycles.hpp"
#include "figure.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using qv::bench::figure;
using qv::bench::Goal;

void report(const std::string& link, const qv::test::CycleReport& r, int cycles) {
  const auto threads = static_cast<double>(r.after.threads) - static_cast<double>(r.before.threads);
  const auto descriptors = static_cast<double>(r.after.descriptors) - static_cast<double>(r.before.descriptors);
  const double heap_kib = (static_cast<double>(r.after.heap_bytes) - static_cast<double>(r.before.heap_bytes)) / 1024;
  std::printf("%s: %d cycles, %d failed; threads %zu -> %zu, descriptors %zu -> %zu, heap %+.1f KiB, RSS %ld -> %ld KiB\n",
              link.c_str(), cycles, r.failed_cycles, r.before.threads, r.after.threads, r.before.descriptors,
              r.after.descriptors, heap_kib, r.before.rss_kib, r.after.rss_kib);
  const std::string what = link + " link, " + std::to_string(cycles) + " connect/disconnect cycles: ";
  figure(what + "failed cycles", r.failed_cycles, "cycles", Goal::below, 1);
  // Apart: a thread that ended since the first count would hide a descriptor kept.
  figure(what + "threads gained", threads, "", Goal::below, 1);
  figure(what + "descriptors gained", descriptors, "", Goal::below, 1);
  figure(what + "heap gained", heap_kib, "KiB", Goal::below, 64);
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  report("text", qv::test::text_link_cycles(5, cycles), cycles);
  // A whole Modbus measurement and a HART command-0 exchange every tenth
  // cycle: one in each would take most of the run's time budget on the
  // links' fixed pauses and line time alone. The other Modbus cycles end the
  // link in the middle of its read.
  report("Modbus", qv::test::modbus_link_cycles(5, cycles, 10), cycles);
  report("HART", qv::test::hart_link_cycles(5, cycles, 10), cycles);
  return 0;
}
