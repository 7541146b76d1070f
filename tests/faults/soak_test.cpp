/*
 * Runs two pairs of 30 s phases and compares the usage after the second pair with that after the
 * first, so what the first pair sets up once does not count as growth.
 */
#include "faults/soak.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

TEST(Soak, two_minutes_in_demo_mode_hold_threads_descriptors_and_memory_and_lose_no_message_or_row) {
  const TempDir dir{"qv_soak"};
  const SoakReport report = run_soak(dir.path(), 2, 30s);

  ASSERT_EQ(report.usage.size(), 2u);
  EXPECT_EQ(report.usage[1].threads, report.usage[0].threads);
  EXPECT_EQ(report.usage[1].descriptors, report.usage[0].descriptors);
  EXPECT_LE(report.usage[1].heap_bytes, report.usage[0].heap_bytes + 4 * 1024 * 1024);
  EXPECT_GT(report.text_measurements, 30u);
  EXPECT_GT(report.modbus_measurements, 30u);
  // Four phases of 30 s with one command a second make about 120 tries, of which more than half
  // must be answered.
  EXPECT_GT(report.hart_replies, 60u);
  EXPECT_GT(report.broadcast_messages, report.text_measurements + report.modbus_measurements + report.hart_replies);
  EXPECT_EQ(report.pages_missing_messages, 0u);
  EXPECT_EQ(report.pages_missing_measurements, 0u);
  EXPECT_TRUE(report.csv_rows_match) << report.csv_rows << " rows for " << report.text_measurements
                                     << " measurements";
}

}  // namespace
}  // namespace qv::test
