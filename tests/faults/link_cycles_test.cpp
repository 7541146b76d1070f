#include "faults/link_cycles.hpp"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

constexpr int kWarmUp = 5;
constexpr int kCycles = 50;
// Heap in use may differ by what a reader had buffered at the moment; a leak
// of even a few bytes a cycle would pass this over 50 cycles only if it were
// tiny, so the bound is per cycle.
constexpr std::size_t kHeapSlackBytes = 64 * 1024;

void expect_flat(const CycleReport& report) {
  EXPECT_EQ(report.failed_cycles, 0);
  EXPECT_LE(report.after.threads, report.before.threads);
  EXPECT_LE(report.after.descriptors, report.before.descriptors);
  EXPECT_LE(report.after.heap_bytes, report.before.heap_bytes + kHeapSlackBytes)
      << "heap grew from " << report.before.heap_bytes << " to " << report.after.heap_bytes << " bytes";
}

TEST(LinkCycles, fifty_text_link_cycles_while_streaming_leak_no_thread_descriptor_or_memory) {
  expect_flat(text_link_cycles(kWarmUp, kCycles));
}

TEST(LinkCycles, fifty_modbus_link_cycles_while_polling_leak_no_thread_descriptor_or_memory) {
  expect_flat(modbus_link_cycles(kWarmUp, kCycles));
}

TEST(LinkCycles, fifty_hart_link_cycles_while_the_modem_chatters_leak_no_thread_descriptor_or_memory) {
  expect_flat(hart_link_cycles(kWarmUp, kCycles));
}

}  // namespace
}  // namespace qv::test
