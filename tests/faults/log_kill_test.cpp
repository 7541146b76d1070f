// The CSV logger killed with SIGKILL while it writes as fast as it can, across
// rotations: every file it leaves is readable, starts with its header and
// holds whole rows, and only a file's last line may be cut; no row is lost
// between two files and none is written twice.
#include "logging/data_logger.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kRowsPerFile = 20'000;

Measurement row_measurement(std::int64_t counter) {
  Measurement m;
  m.received_at = TimePoint{} + std::chrono::hours(24 * 365 * 56);
  m.timestamp_ms = counter;
  m.capacitance_pf = 101.25;
  m.water_cut_pct = 45.5;
  m.process_temp_c = 35.25;
  m.board_temp_c = 40.125;
  return m;
}

std::uintmax_t bytes_in(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) total += entry.file_size();
  return total;
}

TEST(LogKill, killed_while_logging_fast_leaves_whole_rows_each_once_and_at_most_a_cut_last_line) {
  const test::TempDir temp{"qv_log_kill"};
  const fs::path& dir = temp.path();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DataLogger logger(dir, kRowsPerFile);
    logger.start();
    for (std::int64_t i = 0;; ++i) logger.log(row_measurement(i));
  }
  // Killed after a few rotations, in the middle of the stream.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (bytes_in(dir) < 6'000'000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::set<std::int64_t> counters;
  std::size_t files = 0;
  std::size_t cut_lines = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string contents = text.str();
    std::size_t start = 0;
    bool first = true;
    for (std::size_t lf; start < contents.size(); start = lf + 1) {
      lf = contents.find('\n', start);
      const bool whole = lf != std::string::npos;
      const std::string line = contents.substr(start, whole ? lf - start : std::string::npos);
      if (!whole) lf = contents.size();
      if (first) {
        EXPECT_EQ(line, Measurement::csv_header()) << entry.path();
        first = false;
        continue;
      }
      const std::int64_t counter = std::stoll(line.substr(line.find(',') + 1));
      if (whole) {
        EXPECT_EQ(line, row_measurement(counter).to_csv_row()) << entry.path();
        EXPECT_TRUE(counters.insert(counter).second) << "row " << counter << " written twice";
      } else {
        ++cut_lines;
        EXPECT_EQ(row_measurement(counter).to_csv_row().rfind(line, 0), 0u) << "a cut line is the start of a row";
      }
    }
  }
  EXPECT_GE(files, 3u);
  EXPECT_LE(cut_lines, 1u);
  ASSERT_FALSE(counters.empty());
  // Whole rows from 0 on without a gap (a cut last row is the only one missing).
  EXPECT_EQ(*counters.begin(), 0);
  EXPECT_EQ(*counters.rbegin(), static_cast<std::int64_t>(counters.size()) - 1);
}

}  // namespace
}  // namespace qv
