// Logging speed and memory: rows through DataLogger::log with the real file
// maximum, so that the rotation to a second file happens on the way.
#include "figure.hpp"
#include "logging/data_logger.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Times a long run of identical-valued measurements through the logger and checks that memory
// stays flat while it runs. A warm-up batch goes first, so start-up cost and first allocations
// fall outside both the clock and the first memory reading. The logger's status is taken before it
// is stopped, and the files are then read back to show how the rows were split.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The prefix is six characters long; stol skips the padding after it and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const long rows = argc > 1 ? std::stol(argv[1]) : 1'200'000;
  std::string pattern = (fs::temp_directory_path() / "qv_logging_bench_XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;

  qv::Measurement m;
  m.received_at = qv::Clock::now();
  m.capacitance_pf = 101.23456;
  m.water_cut_pct = 45.6789;
  m.process_temp_c = 35.21;
  m.board_temp_c = 40.13;
  m.current_ma = 12.345;
  m.voltage_out = 2.4567;
  m.status = "12.3% of range";

  qv::DataLogger logger(dir);
  logger.start();
  const long warm = 10'000;
  for (long i = 0; i < warm; ++i) {
    m.timestamp_ms = i;
    logger.log(m);
  }
  const long rss_before = rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = warm; i < rows; ++i) {
    m.timestamp_ms = i;
    // One microsecond a row: the default 1,190,000 timed rows span only 1.19 s of receive time.
    m.received_at += std::chrono::microseconds(1);
    logger.log(m);
    // With the default count this adds 11 marker rows, at 100,000 to 1,100,000; their time counts,
    // but the rate leaves them out.
    if (i % 100'000 == 0) logger.log_unavailable();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rss_after = rss_kib();
  const std::string last = logger.status()["file_path"].get<std::string>();
  const long in_last = logger.status()["record_count"].get<long>();
  logger.stop();

  // The warm-up rows are subtracted, so the row argument must exceed 10,000 for a meaningful rate.
  std::printf("rows through log(): %ld (plus marker rows), %.0f rows/s\n", rows - warm, (rows - warm) / seconds);
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    long lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    std::printf("  %s: %ju bytes, %ld lines (header included)%s\n", entry.path().filename().c_str(),
                static_cast<std::uintmax_t>(entry.file_size()), lines,
                entry.path() == last ? ", the file after the rotation" : "");
  }
  std::printf("rows in the file after the rotation: %ld\n", in_last);
  std::printf("RSS after %ld rows: %ld KiB; after %ld rows: %ld KiB\n", warm, rss_before, rows, rss_after);
  using qv::bench::figure, qv::bench::Goal;
  figure("CSV rows through log()", (rows - warm) / seconds, "rows/s", Goal::at_least, 10000);
  figure("memory growth over the rows", (rss_after - rss_before) / 1024.0, "MB", Goal::below, 1);
  fs::remove_all(dir);
  return 0;
}
