/*
 * Runs is_log_file_name over a table of accepted and refused names, so that a change to the
 * accepted form shows up as the names whose verdict differs.
 */
#include "logging/log_folder.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(LogFolderTest, only_names_of_the_loggers_own_form_are_log_files) {
  struct Case {
    const char* name;
    bool is_log;
  };
  // A suffix such as _2 or _17 is accepted, while an empty one, a 0 and a leading zero are not.
  // The match covers the whole name and heeds case, so a prefix, a path or a further extension
  // refuses it.
  const Case cases[] = {
      {"qv270k_log_2024-03-09T07-05-03.csv", true},
      {"qv270k_log_2024-03-09T07-05-03_2.csv", true},
      {"qv270k_log_2024-03-09T07-05-03_17.csv", true},
      {"qv270k_log_2024-03-09T07-05-03_.csv", false},
      {"qv270k_log_2024-03-09T07-05-03_0.csv", false},
      {"qv270k_log_2024-03-09T07-05-03_02.csv", false},
      {"qv270k_log_2024-03-09T07-05-03_x.csv", false},
      {"qv270k_log_2024-03-09T07-05-03-2.csv", false},
      {"qv270k_log_2024-03-09T07-05-0.csv", false},
      {"qv270k_log_2024-03-09T07:05:03.csv", false},
      {"qv270k_log_2024-03-09 07-05-03.csv", false},
      {"qv270k_log_2024-03-09T07-05-03.CSV", false},
      {"QV270K_LOG_2024-03-09T07-05-03.csv", false},
      {"qv270k_log_2024-03-09T07-05-03.csv.bak", false},
      {"x_qv270k_log_2024-03-09T07-05-03.csv", false},
      {"../qv270k_log_2024-03-09T07-05-03.csv", false},
      {"qv270k_log_2024-03-09T07-05-03/../../etc.csv", false},
      {"qv270k_log_.csv", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_log_file_name(c.name), c.is_log) << c.name;
  }
}

}  // namespace
}  // namespace qv
