// The tool in demo mode for an hour (or the minutes given), phases of five
// minutes: threads, descriptors and heap after each pair of phases, and
// whether every page had every measurement and the CSV files every row.
#include "faults/soak.hpp"
#include "figure.hpp"
#include "support/temp_dir.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  using qv::bench::figure;
  using qv::bench::Goal;
  const int minutes = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
  const auto phase = minutes >= 10 ? std::chrono::seconds(300) : std::chrono::seconds(30);
  const int pairs = std::max(1, static_cast<int>(std::chrono::minutes(minutes) / (2 * phase)));
  const auto dir = qv::test::fresh_temp_dir("qv_soak_bench");
  const qv::test::SoakReport r = qv::test::run_soak(dir, pairs, phase);
  for (std::size_t i = 0; i < r.usage.size(); ++i) {
    std::printf("after pair %zu: threads %zu, descriptors %zu, heap %.1f MiB, RSS %.1f MiB\n", i + 1,
                r.usage[i].threads, r.usage[i].descriptors, r.usage[i].heap_bytes / 1048576.0,
                r.usage[i].rss_kib / 1024.0);
  }
  std::printf("%zu text and %zu Modbus measurements, %zu HART replies, %zu CSV rows; %zu messages to each page\n",
              r.text_measurements, r.modbus_measurements, r.hart_replies, r.csv_rows, r.broadcast_messages);
  const auto& first = r.usage.front();
  const auto& last = r.usage.back();
  figure("soak: threads gained", static_cast<double>(last.threads) - static_cast<double>(first.threads), "",
         Goal::below, 1);
  figure("soak: descriptors gained", static_cast<double>(last.descriptors) - static_cast<double>(first.descriptors),
         "", Goal::below, 1);
  figure("soak: heap gained after the first pair of phases",
         (static_cast<double>(last.heap_bytes) - static_cast<double>(first.heap_bytes)) / 1048576.0, "MiB",
         Goal::below, 4);
  figure("soak: reading pages missing a message", static_cast<double>(r.pages_missing_messages), "pages",
         Goal::below, 1);
  figure("soak: reading pages missing a measurement", static_cast<double>(r.pages_missing_measurements), "pages",
         Goal::below, 1);
  figure("soak: CSV rows missing or extra", r.csv_rows_match ? 0 : 1, "", Goal::below, 1);
  // The figures above hold just as well when nothing flowed: at least half of
  // what the phases ask for must have come (a text line and a HART command 3
  // each second, a Modbus reading at least as often).
  const double phase_s = std::chrono::duration<double>(phase).count() * pairs;
  figure("soak: text measurements", static_cast<double>(r.text_measurements), "", Goal::at_least, phase_s / 2);
  figure("soak: Modbus measurements", static_cast<double>(r.modbus_measurements), "", Goal::at_least, phase_s / 2);
  figure("soak: HART replies", static_cast<double>(r.hart_replies), "", Goal::at_least, phase_s);
  std::filesystem::remove_all(dir);
  return 0;
}
