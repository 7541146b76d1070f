/*
 * Runs DataLogger on real files in a temporary folder and compares what lies on the disk with the
 * logger's status and outcomes. A run goes from start(), which creates a file with its header,
 * through data and marker rows to stop(), with rotation to a new file along the way. Since a test
 * row depends on its counter alone, a data row found in a file can be rebuilt and compared whole,
 * which lets the threaded tests look for lost, doubled or torn rows. Write failures are produced
 * in child processes with a file-size limit, and a held-up disk with a gate.
 */
#include "logging/data_logger.hpp"
#include "support/disk_stall.hpp"
#include "support/local_time.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

const std::string kHeader =
    "datetime,timestamp_ms,capacitance_pf,water_cut_pct,process_temp_c,board_temp_c,current_ma,voltage_out,status";

// Everything but the counter is fixed, so the same counter gives the same row each time;
// counters_in() depends on that. current_ma and voltage_out are left unset and show up as empty
// fields.
Measurement measurement(std::int64_t counter) {
  Measurement m;
  m.received_at = test::local_time(2024, 3, 9, 7, 5, 3, 250'000);
  m.timestamp_ms = counter;
  m.capacitance_pf = 1.2;
  m.water_cut_pct = 45.6789;
  m.process_temp_c = 30.0;
  m.board_temp_c = 35.5;
  return m;
}

std::string row(std::int64_t counter) { return measurement(counter).to_csv_row(); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// file_path is null until a first start has succeeded, so this may only be called after one. After
// stop() it still names the last file.
std::string path_of(const DataLogger& logger) { return logger.status()["file_path"].get<std::string>(); }

class DataLoggerTest : public ::testing::Test {
 protected:
  // Lists every entry in the folder, whatever its ending, so a stray file shows up in the counts.
  // A folder that does not exist counts as empty.
  std::vector<fs::path> csv_files() const {
    std::vector<fs::path> files;
    if (!fs::exists(dir_)) return files;
    for (const auto& entry : fs::directory_iterator(dir_)) files.push_back(entry.path());
    return files;
  }

  test::TempDir temp_{"qv_logger"};
  fs::path root_ = temp_.path();
  fs::path dir_ = root_ / "logs";
};

TEST_F(DataLoggerTest, a_run_writes_header_rows_and_marker_exactly) {
  DataLogger logger(dir_);
  EXPECT_EQ(to_compact_json(logger.status()), R"({"is_logging":false,"record_count":0,"file_path":null})");
  EXPECT_FALSE(fs::exists(dir_));  // construction creates nothing

  logger.start();
  const std::string path = path_of(logger);
  EXPECT_EQ(fs::path(path).parent_path(), dir_);
  const std::string name = fs::path(path).filename().string();
  // The stamp is the real time of the start and cannot be predicted, so only the length is
  // compared. A name with a counter such as _2 would be two characters too long.
  ASSERT_EQ(name.size(), std::string("qv270k_log_2024-03-09T07-05-03.csv").size()) << name;
  EXPECT_TRUE(name.starts_with("qv270k_log_") && name.ends_with(".csv")) << name;
  EXPECT_EQ(read_text(path), kHeader + "\n");  // the header is with the system at once

  Measurement m = measurement(1234);
  logger.log(m);
  // Read while the file is still open, so a row must have left the process by the time log()
  // returns. 45.6789 becomes 45.679 and 1.2 becomes 1.200; the two unset values leave their fields
  // empty.
  EXPECT_EQ(read_text(path), kHeader + "\n2024-03-09T07:05:03.250000,1234,1.200,45.679,30.00,35.50,,,OK\n");

  // The marker is stamped with the current time inside the logger, so it is bracketed by two
  // readings. The texts have a fixed width from the year down to microseconds, so comparing them
  // as strings compares the times.
  const std::string before = iso_local(Clock::now());
  logger.log_unavailable();
  const std::string after = iso_local(Clock::now());
  m.timestamp_ms = 5;
  m.current_ma = 4.25;
  m.voltage_out = 2.0;
  m.status = "Saturated";
  logger.log(m);
  EXPECT_EQ(to_compact_json(logger.status()),
            R"({"is_logging":true,"record_count":3,"file_path":")" + path + R"("})");
  logger.stop();

  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kHeader);
  EXPECT_EQ(lines[1], "2024-03-09T07:05:03.250000,1234,1.200,45.679,30.00,35.50,,,OK");
  const std::string marker = ",0,0,0,0,0,,,UNAVAILABLE";
  ASSERT_TRUE(lines[2].ends_with(marker)) << lines[2];
  // Cutting off the marker's suffix leaves the time: five zeros, two empty fields and the status
  // fill the eight columns after datetime.
  const std::string when = lines[2].substr(0, lines[2].size() - marker.size());
  EXPECT_LE(before, when);
  EXPECT_LE(when, after);
  EXPECT_EQ(lines[3], "2024-03-09T07:05:03.250000,5,1.200,45.679,30.00,35.50,4.250,2.000,Saturated");
  const std::string text = read_text(path);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST_F(DataLoggerTest, states_follow_start_and_stop_and_rows_outside_a_run_are_dropped) {
  DataLogger logger(dir_);
  logger.stop();  // harmless while idle
  logger.log(measurement(1));
  logger.log_unavailable();
  EXPECT_FALSE(logger.is_logging());
  EXPECT_EQ(to_compact_json(logger.status()), R"({"is_logging":false,"record_count":0,"file_path":null})");
  EXPECT_TRUE(csv_files().empty());

  logger.start();
  const std::string first = path_of(logger);
  logger.log(measurement(1));
  logger.start();  // a second start goes on in the same file
  EXPECT_TRUE(logger.is_logging());
  EXPECT_EQ(path_of(logger), first);
  EXPECT_EQ(logger.status()["record_count"], 1);
  logger.log(measurement(2));

  logger.stop();
  logger.stop();
  // stop() keeps the path and count of the finished run; the next successful start() sets them
  // anew.
  EXPECT_EQ(to_compact_json(logger.status()),
            R"({"is_logging":false,"record_count":2,"file_path":")" + first + R"("})");
  logger.log(measurement(3));
  logger.log_unavailable();
  EXPECT_EQ(logger.status()["record_count"], 2);
  EXPECT_EQ(read_text(first), kHeader + "\n" + row(1) + "\n" + row(2) + "\n");

  logger.start();
  const std::string second = path_of(logger);
  EXPECT_NE(second, first);
  EXPECT_EQ(logger.status()["record_count"], 0);
  EXPECT_EQ(read_text(second), kHeader + "\n");
  EXPECT_EQ(read_text(first), kHeader + "\n" + row(1) + "\n" + row(2) + "\n");
}

TEST_F(DataLoggerTest, a_start_in_the_same_second_never_overwrites_a_file) {
  // Files of this name already exist for this second and the next two, so the
  // start below, whenever its second falls, must count on.
  fs::create_directories(dir_);
  const auto now = Clock::now();
  std::set<std::string> taken;
  for (int s = 0; s < 3; ++s) {
    const std::string name = "qv270k_log_" + file_stamp_local(now + std::chrono::seconds(s));
    std::ofstream(dir_ / (name + ".csv")) << "precious " << s;
    taken.insert(name);
  }
  DataLogger logger(dir_);
  logger.start();
  const std::string name = fs::path(path_of(logger)).filename().string();
  ASSERT_TRUE(name.ends_with("_2.csv")) << name;
  // Cutting the six characters of _2.csv must leave one of the names prepared above.
  EXPECT_TRUE(taken.count(name.substr(0, name.size() - 6))) << name;
  logger.stop();

  logger.start();
  EXPECT_NE(path_of(logger), (dir_ / name).string());
  logger.stop();

  for (int s = 0; s < 3; ++s) {
    const std::string precious = "qv270k_log_" + file_stamp_local(now + std::chrono::seconds(s)) + ".csv";
    EXPECT_EQ(read_text(dir_ / precious), "precious " + std::to_string(s));
  }
  EXPECT_EQ(read_text(dir_ / name), kHeader + "\n");
  EXPECT_EQ(csv_files().size(), 5u);
}

TEST_F(DataLoggerTest, default_directory_is_documents_under_home_created_with_parents) {
  const char* saved = std::getenv("HOME");
  // A copy is needed because setenv() and unsetenv() may invalidate the pointer that getenv()
  // returned.
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", root_.c_str(), 1);
  {
    DataLogger logger;
    EXPECT_EQ(logger.directory(), root_ / "Documents" / "QV270K_Logs");
    logger.start();
    EXPECT_EQ(fs::path(path_of(logger)).parent_path(), root_ / "Documents" / "QV270K_Logs");
    EXPECT_TRUE(fs::is_regular_file(path_of(logger)));
    logger.stop();
  }
  ::unsetenv("HOME");  // the account database knows the home then
  const fs::path fallback = DataLogger().directory();
  // The fallback had to be read while HOME was unset, so only now may the old value come back. If
  // HOME was unset at first, it stays unset.
  if (saved) ::setenv("HOME", saved_home.c_str(), 1);
  const passwd* account = ::getpwuid(::getuid());
  if (account != nullptr) {
    EXPECT_EQ(fallback, fs::path(account->pw_dir) / "Documents" / "QV270K_Logs");
  } else {
    EXPECT_TRUE(fallback.empty()) << fallback;  // start() then reports that no home is known
  }
}

TEST_F(DataLoggerTest, a_failed_start_throws_and_leaves_the_logger_as_it_was) {
  std::ofstream(root_ / "plain") << "a file, not a folder";
  // A folder cannot be made below a plain file, so this start fails for any user, even one with
  // full rights.
  DataLogger blocked(root_ / "plain" / "logs");
  EXPECT_THROW(blocked.start(), std::system_error);
  EXPECT_FALSE(blocked.is_logging());
  EXPECT_EQ(to_compact_json(blocked.status()), R"({"is_logging":false,"record_count":0,"file_path":null})");
  blocked.log(measurement(1));  // still nothing to write to

  DataLogger logger(dir_);
  logger.start();
  logger.log(measurement(1));
  logger.stop();
  const Json before = logger.status();
  // A file now takes the folder's place, so the second start fails after a finished run; the path
  // and count of that run must survive it.
  fs::rename(dir_, root_ / "moved");
  std::ofstream(dir_) << "in the way";
  EXPECT_THROW(logger.start(), std::system_error);
  EXPECT_EQ(logger.status(), before);
}

TEST_F(DataLoggerTest, rotation_starts_a_new_file_after_the_row_that_reaches_the_maximum) {
  DataLogger logger(dir_, 3);
  logger.start();
  const std::string first = path_of(logger);
  logger.log(measurement(1));
  logger.log(measurement(2));
  EXPECT_EQ(logger.status()["record_count"], 2);
  logger.log(measurement(3));  // reaches the maximum: last row of the old file
  const std::string second = path_of(logger);
  EXPECT_NE(second, first);
  EXPECT_EQ(to_compact_json(logger.status()),
            R"({"is_logging":true,"record_count":0,"file_path":")" + second + R"("})");
  EXPECT_EQ(read_text(first), kHeader + "\n" + row(1) + "\n" + row(2) + "\n" + row(3) + "\n");
  EXPECT_EQ(read_text(second), kHeader + "\n");

  // A marker row that reaches the maximum does not rotate; the next data row does.
  logger.log(measurement(4));
  logger.log(measurement(5));
  logger.log_unavailable();
  EXPECT_EQ(logger.status()["record_count"], 3);
  EXPECT_EQ(path_of(logger), second);
  // The count is already 3 here. Row 6 is still written to this file as its fourth, and then the
  // rotation that the marker did not trigger takes place.
  logger.log(measurement(6));
  const std::string third = path_of(logger);
  EXPECT_NE(third, second);
  EXPECT_EQ(logger.status()["record_count"], 0);
  logger.log(measurement(7));
  EXPECT_EQ(logger.status()["record_count"], 1);
  logger.stop();

  const auto lines = read_lines(second);
  // Header plus four rows: a marker can push a file past the maximum of 3.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], row(4));
  EXPECT_EQ(lines[2], row(5));
  EXPECT_TRUE(lines[3].ends_with(",0,0,0,0,0,,,UNAVAILABLE"));
  EXPECT_EQ(lines[4], row(6));
  EXPECT_EQ(read_text(third), kHeader + "\n" + row(7) + "\n");
  EXPECT_EQ(csv_files().size(), 3u);
}

TEST_F(DataLoggerTest, a_failed_rotation_keeps_logging_in_the_old_file_and_retries_every_thousand_rows) {
  DataLogger logger(dir_, 2);
  logger.start();
  const std::string first = path_of(logger);
  // Renaming the folder does not disturb the open file: on POSIX systems the rows go on into it
  // under its new path.
  const fs::path moved = root_ / "moved" / fs::path(first).filename();
  EXPECT_TRUE(logger.log(measurement(1)).written);
  fs::rename(dir_, root_ / "moved");
  std::ofstream(dir_) << "in the way";

  // Written and counted, but no new file: reported once.
  DataLogger::Outcome outcome = logger.log(measurement(2));
  EXPECT_TRUE(outcome.written);
  ASSERT_TRUE(outcome.failure);
  const std::string reason = *outcome.failure;
  EXPECT_NE(reason.find(dir_.string()), std::string::npos) << reason;
  EXPECT_EQ(to_compact_json(logger.status()),
            R"({"is_logging":true,"record_count":2,"file_path":")" + first + R"("})");

  // The next tries are a thousand rows apart; the same failure is not handed out again.
  std::int64_t counter = 2;
  // Runs until the count stands at the given value, so that row is included. An ASSERT inside the
  // lambda leaves only the lambda, not the test.
  auto log_until = [&](std::int64_t count) {
    while (logger.status()["record_count"] != count) {
      outcome = logger.log(measurement(++counter));
      ASSERT_TRUE(outcome.written);
      ASSERT_FALSE(outcome.failure) << counter;
      ASSERT_EQ(path_of(logger), first);
    }
  };
  log_until(2 + DataLogger::ROTATION_RETRY_ROWS);  // that row tried and failed again
  // The first try came with row 2 and the second with row 1002. This stops at row 2001, one short
  // of the third try at row 2002.
  log_until(1 + 2 * DataLogger::ROTATION_RETRY_ROWS);

  fs::remove(dir_);
  outcome = logger.log(measurement(++counter));  // the try that succeeds
  EXPECT_TRUE(outcome.written);
  EXPECT_FALSE(outcome.failure);
  EXPECT_EQ(logger.status()["record_count"], 0);
  const std::string second = path_of(logger);
  EXPECT_EQ(read_text(second), kHeader + "\n");  // the old file is elsewhere now
  const auto old_rows = read_lines(moved);
  // The header and every row from 1 to counter: the failed tries lost none.
  ASSERT_EQ(old_rows.size(), 1 + static_cast<std::size_t>(counter));
  EXPECT_EQ(old_rows.back(), row(counter));

  // Recovered: the next failure is handed out again, even with the same reason.
  EXPECT_FALSE(logger.log(measurement(++counter)).failure);
  fs::rename(dir_, root_ / "moved2");
  std::ofstream(dir_) << "in the way";
  outcome = logger.log(measurement(++counter));
  EXPECT_TRUE(outcome.written);
  // The text equals the first one, yet it comes through, because a rotation has succeeded in
  // between.
  EXPECT_EQ(outcome.failure, reason);
  logger.stop();
  EXPECT_EQ(read_text(root_ / "moved2" / fs::path(second).filename()),
            kHeader + "\n" + row(counter - 1) + "\n" + row(counter) + "\n");
}

// Runs with a file-size limit in a child process, so that the limit cannot
// touch anything else; an empty result means every check held.
std::string write_failure_scenario(const fs::path& dir, std::uint64_t room, bool marker) {
  std::signal(SIGXFSZ, SIG_IGN);  // the failing write then reports EFBIG
  rlimit unlimited{};
  if (::getrlimit(RLIMIT_FSIZE, &unlimited) != 0) return "getrlimit failed";
  DataLogger logger(dir);
  logger.start();
  const std::string path = path_of(logger);
  logger.log(measurement(1));
  const std::string good = kHeader + "\n" + row(1) + "\n";
  const Json before = logger.status();

  // Leaves room for at most part of the next row: with room 10, ten bytes can reach the file
  // before the write fails, and the logger must cut these off again. Only the soft limit is
  // lowered, so it can be raised later.
  rlimit limited{static_cast<rlim_t>(good.size() + room), unlimited.rlim_max};
  if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) return "setrlimit failed";
  auto write = [&] { return marker ? logger.log_unavailable() : logger.log(measurement(2)); };
  const DataLogger::Outcome failed = write();
  if (failed.written) return "the write did not fail";
  if (!failed.failure) return "the failure was not handed out";
  if (failed.failure->find(path) == std::string::npos) return "no path in: " + *failed.failure;
  if (failed.failure->find(std::strerror(EFBIG)) == std::string::npos) return "unexpected error: " + *failed.failure;
  if (logger.status() != before) return "status changed: " + to_compact_json(logger.status());
  if (read_text(path) != good) return "torn file: " + read_text(path);
  // A failure is handed out once and not repeated while it lasts, so a full disk gives one message
  // instead of one per row. written still tells that the row was lost.
  const DataLogger::Outcome again = write();
  if (again.written || again.failure) return "the same failure again was not lost quietly";

  if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) return "setrlimit failed";
  const DataLogger::Outcome next = logger.log(measurement(3));
  if (!next.written || next.failure) return "the next row failed";
  if (read_text(path) != good + row(3) + "\n") return "next row not whole: " + read_text(path);
  // Rows 1 and 3; the lost row was never counted.
  if (logger.status()["record_count"] != 2) return "count after the next row: " + to_compact_json(logger.status());
  // Recovered: a new failure is handed out again.
  if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) return "setrlimit failed";
  // Row 3 has already taken the file past the old limit, so now not one byte fits, whatever room
  // was.
  if (write().failure != failed.failure) return "a failure after the recovery was not handed out";
  if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) return "setrlimit failed";
  logger.stop();

  // A header that cannot be written: no file is left and the logger is idle.
  const fs::path empty_dir = dir / "header";
  DataLogger header_logger(empty_dir);
  // With a limit of 0 the file can be created but its header cannot be written, so the failing
  // start must also remove the file it has just made.
  rlimit none{0, unlimited.rlim_max};
  if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return "setrlimit failed";
  try {
    header_logger.start();
    return "the start did not fail";
  } catch (const std::system_error& e) {
    if (e.code().value() != EFBIG) return std::string("unexpected start error: ") + e.what();
  }
  if (header_logger.is_logging() || !header_logger.status()["file_path"].is_null()) return "start left state behind";
  if (!fs::is_empty(empty_dir)) return "start left a file behind";
  return {};
}

TEST(DataLoggerFull, a_failed_write_loses_its_row_cuts_the_torn_part_and_the_next_row_is_whole) {
  // This style runs the test binary anew for the child instead of going on from a bare fork, which
  // matters once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Room 0 lets nothing through, 1 a single byte, 10 and 20 a piece of the row; the last three
  // leave a torn part to cut.
  struct Case {
    std::uint64_t room;  // bytes the file may still grow by
    bool marker;
  } cases[] = {{0, false}, {10, false}, {1, true}, {20, true}};
  for (const auto& c : cases) {
    // The child's exit code carries the result and stderr its reason; 0 means that the scenario
    // returned an empty text.
    EXPECT_EXIT(
        {
          std::string failure;
          {
            // Removed before the child ends by _Exit, past any clean-up.
            const test::TempDir own{"qv_logger_limit"};
            failure = write_failure_scenario(own.path() / "logs", c.room, c.marker);
          }
          std::fprintf(stderr, "%s\n", failure.c_str());
          std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "room " << c.room << (c.marker ? " (marker row)" : "");
  }
}

// Rows of one file: their counters, each row checked whole.
std::vector<std::int64_t> counters_in(const fs::path& path) {
  std::vector<std::int64_t> counters;
  const auto lines = read_lines(path);
  EXPECT_FALSE(lines.empty()) << path;
  if (lines.empty()) return counters;
  EXPECT_EQ(lines[0], kHeader) << path;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t comma = lines[i].find(',');
    // The counter is the second field; stoll stops by itself at the comma after it.
    const std::int64_t counter = std::stoll(lines[i].substr(comma + 1));
    EXPECT_EQ(lines[i], row(counter)) << path;
    counters.push_back(counter);
  }
  return counters;
}

TEST_F(DataLoggerTest, rotation_under_concurrent_status_and_start_loses_no_row) {
  constexpr std::int64_t kMax = 50;
  constexpr std::int64_t kRows = 5000;
  DataLogger logger(dir_, kMax);
  logger.start();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::int64_t i = 0; i < kRows; ++i) logger.log(measurement(i));
    done = true;
  });
  std::int64_t worst = 0;
  while (!done) {
    logger.start();  // does nothing while logging
    const Json s = logger.status();
    EXPECT_TRUE(s["is_logging"].get<bool>());
    // The highest count seen from outside. The row that makes 50 also rotates within the same
    // call, so a reader may see 49 but not 50; seeing 50 would mean that status() had looked in
    // mid-rotation.
    worst = std::max(worst, s["record_count"].get<std::int64_t>());
  }
  writer.join();
  logger.stop();
  EXPECT_LT(worst, kMax);

  std::set<std::int64_t> seen;
  for (const auto& file : csv_files()) {
    const auto counters = counters_in(file);
    EXPECT_LE(counters.size(), static_cast<std::size_t>(kMax));
    // There is a single writer and no stop while it runs, so the counters in one file follow
    // without gaps.
    for (std::size_t i = 1; i < counters.size(); ++i) EXPECT_EQ(counters[i], counters[i - 1] + 1) << file;
    for (auto c : counters) EXPECT_TRUE(seen.insert(c).second) << "row " << c << " twice";
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRows));
  // 5000 rows fill 100 files of 50, and the last row's rotation opens one more with only a header:
  // 101.
  EXPECT_EQ(csv_files().size(), static_cast<std::size_t>(kRows / kMax + 1));
}

// The event loop reads the state and status for every page while the reader
// thread's write may be held up by a slow or failing disk.
TEST_F(DataLoggerTest, a_write_the_disk_holds_up_holds_up_neither_status_nor_state) {
  using namespace std::chrono_literals;
  DataLogger logger(dir_);
  logger.start();
  test::Gate disk;
  test::stall_disk_at(&disk);
  std::thread writer([&] { logger.log(measurement(1)); });
  // Kept for later and not asserted here: leaving the test now would destroy a thread that is
  // still joinable, which ends the process.
  const bool held_up = disk.wait_held();
  auto status = std::async(std::launch::async, [&] { return logger.status(); });
  auto logging = std::async(std::launch::async, [&] { return logger.is_logging(); });
  // The answers need no disk: they come while the write is held, which the
  // gate does for ten seconds at most.
  const bool status_answered = status.wait_for(5s) == std::future_status::ready;
  const bool logging_answered = logging.wait_for(5s) == std::future_status::ready;
  test::stall_disk_at(nullptr);
  disk.release();
  writer.join();
  ASSERT_TRUE(held_up);
  EXPECT_TRUE(status_answered);
  EXPECT_TRUE(logging_answered);
  // Asked while the row was on its way: the state as the last call left it.
  EXPECT_EQ(status.get()["record_count"], 0);
  EXPECT_TRUE(logging.get());
  EXPECT_EQ(logger.status()["record_count"], 1);
  logger.stop();
  EXPECT_EQ(read_lines(path_of(logger)), (std::vector<std::string>{kHeader, row(1)}));
}

TEST_F(DataLoggerTest, stop_and_start_from_another_thread_keep_every_row_whole_in_one_file) {
  constexpr std::int64_t kMax = 37;
  DataLogger logger(dir_, kMax);
  logger.start();
  std::atomic<std::int64_t> written{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::int64_t i = 0; !done; ++i) {
      logger.log(measurement(i));
      // Counts calls of log(), including those dropped between a stop and the next start, so it
      // can exceed the rows found in the files.
      written = i + 1;
    }
  });
  std::map<std::string, std::int64_t> closed;  // file closed by stop -> its count then
  for (int cycle = 0; cycle < 100; ++cycle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::int64_t mark = written + 5;
    while (written < mark && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    logger.stop();
    const Json s = logger.status();
    EXPECT_FALSE(s["is_logging"].get<bool>());
    // Every start makes a file with a new name, so each cycle adds its own entry. After stop() the
    // count is final, since rows outside a run are dropped.
    closed[s["file_path"].get<std::string>()] = s["record_count"].get<std::int64_t>();
    logger.start();
  }
  done = true;
  writer.join();
  logger.stop();
  closed[path_of(logger)] = logger.status()["record_count"].get<std::int64_t>();

  std::set<std::int64_t> seen;
  std::int64_t rows = 0;
  for (const auto& file : csv_files()) {
    const auto counters = counters_in(file);
    rows += static_cast<std::int64_t>(counters.size());
    // A file ends by a stop, with the count the status showed, or by a rotation, full.
    const auto it = closed.find(file.string());
    // A file missing from closed was ended by a rotation and must hold 37 rows. One ended by a
    // stop holds as many as the status said, which can be 0 right after a rotation.
    EXPECT_EQ(static_cast<std::int64_t>(counters.size()), it != closed.end() ? it->second : kMax) << file;
    for (std::size_t i = 1; i < counters.size(); ++i) EXPECT_LT(counters[i - 1], counters[i]) << file;
    for (auto c : counters) EXPECT_TRUE(seen.insert(c).second) << "row " << c << " twice";
  }
  EXPECT_GT(rows, 500);
  EXPECT_GE(csv_files().size(), closed.size());
}

TEST_F(DataLoggerTest, rows_after_the_folder_is_deleted_go_to_a_new_file_in_the_folder_made_again) {
  DataLogger logger(dir_);
  logger.start();
  logger.log(measurement(1));
  // The open file loses its name with the folder. Unlike after a rename, where logging goes on in
  // the moved file, the next row must begin a new one; row 1 is gone with the old file.
  fs::remove_all(dir_);
  logger.log(measurement(2));
  logger.log_unavailable();
  logger.log(measurement(3));

  const auto files = csv_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(path_of(logger), files[0].string());
  // Counts the new file only: row 2, the marker and row 3.
  EXPECT_EQ(logger.status()["record_count"], 3);
  const auto lines = read_lines(files[0]);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kHeader);
  EXPECT_EQ(lines[1], row(2));
  EXPECT_TRUE(lines[2].ends_with(",UNAVAILABLE")) << lines[2];
  EXPECT_EQ(lines[3], row(3));
}

}  // namespace
}  // namespace qv
