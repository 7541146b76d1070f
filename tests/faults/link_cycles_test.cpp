#include "faults/link_cycles.hpp"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

constexpr int kWarmUp = 5;
constexpr int kCycles = 50;
// Heap in use may differ by what a reader had buffered at the moment and by
// the links' bounded exchange logs (a kilobyte or two over the cycles); the
// bound lets through less than 330 bytes a cycle, so a port, a session or a
// line kept per cycle shows.
constexpr std::size_t kHeapSlackBytes = 16 * 1024;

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
