/*
 * Checks the simulated device model by moving time by hand and reading back samples. Apart from
 * the settings test, a clock is handed to the device, moved forward, and followed by a call to
 * sample(), so two hours of process pass without any waiting. The clock has to move before the
 * sample, because the counter, the drift and the damping filter depend on elapsed time.
 * Repeatability and value ranges are judged on whole runs of one sample per simulated second.
 */
#include "sim/sim_device.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qv::sim {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  Time now = SteadyClock::time_point{} + 1000h;
  ClockFn fn() {
    // The returned function keeps a pointer to this clock, so the clock must outlive the device
    // and stay where it is. Declaring it before the device gives that order.
    return [this] { return now; };
  }
};

std::vector<Sample> run(std::uint64_t seed, int seconds) {
  ManualClock clock;
  SimDevice device(seed, clock.fn());
  std::vector<Sample> out;
  for (int i = 0; i < seconds; ++i) {
    clock.now += 1s;
    out.push_back(device.sample());
  }
  return out;
}

bool same(const Sample& a, const Sample& b) {
  return a.counter_ms == b.counter_ms && a.water_cut_pct == b.water_cut_pct && a.process_temp_c == b.process_temp_c &&
         a.board_temp_c == b.board_temp_c && a.capacitance_pf == b.capacitance_pf;
}

TEST(SimDevice, same_seed_gives_the_same_process_and_another_seed_another) {
  const auto a = run(7, 300), b = run(7, 300), c = run(8, 300);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(same(a[i], b[i])) << "second " << i;
  int differing = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differing += same(a[i], c[i]) ? 0 : 1;
  // The counters agree in both runs, so a difference comes from a measured value. At least 291 of
  // the 300 samples must differ.
  EXPECT_GT(differing, 290);
}

TEST(SimDevice, values_behave_like_the_process_over_two_hours) {
  const auto samples = run(3, 7200);
  double lo = 1e9, hi = -1e9;
  for (const auto& s : samples) {
    lo = std::min(lo, s.water_cut_pct);
    hi = std::max(hi, s.water_cut_pct);
    ASSERT_GE(s.water_cut_pct, 0.0);
    ASSERT_LE(s.water_cut_pct, 99.0);
    ASSERT_GE(s.process_temp_c, 40.0);
    ASSERT_LE(s.process_temp_c, 60.0);
    ASSERT_GT(s.board_temp_c, 20.0);
    ASSERT_LT(s.board_temp_c, 40.0);
    // Capacitance and dielectric follow the reported water cut.
    ASSERT_DOUBLE_EQ(s.dielectric, dielectric_of(s.water_cut_pct));
    ASSERT_DOUBLE_EQ(s.capacitance_pf, capacitance_of(s.dielectric));
    ASSERT_NEAR(s.loop_current_ma, 4.0 + 16.0 * s.water_cut_pct / 100.0, 1e-9);
  }
  EXPECT_GT(hi - lo, 10.0) << "the water cut should drift";
  // The counter runs from the device's construction, not from the 1000 h the clock starts at.
  EXPECT_EQ(samples.back().counter_ms, 7200 * 1000);
  EXPECT_LT(dielectric_of(0.0), dielectric_of(50.0));
  EXPECT_LT(dielectric_of(50.0), dielectric_of(100.0));
}

TEST(SimDevice, hold_freezes_the_process_but_not_the_counter) {
  ManualClock clock;
  SimDevice device(1, clock.fn());
  clock.now += 5s;
  device.hold(true);
  const Sample before = device.sample();
  clock.now += 60s;
  const Sample after = device.sample();
  EXPECT_EQ(after.water_cut_pct, before.water_cut_pct);
  EXPECT_EQ(after.process_temp_c, before.process_temp_c);
  EXPECT_EQ(after.counter_ms, before.counter_ms + 60000);
  device.hold(false);
  clock.now += 5s;
  EXPECT_NE(device.sample().process_temp_c, before.process_temp_c);
}

TEST(SimDevice, damping_is_a_first_order_filter_on_the_reported_water_cut) {
  ManualClock clock;
  SimDevice device(1, clock.fn());
  device.hold(false);
  device.set_pv_damping(0.0);
  device.force_water_cut(20.0);
  clock.now += 1s;
  EXPECT_DOUBLE_EQ(device.sample().water_cut_pct, 20.0);
  device.set_pv_damping(10.0);
  device.force_water_cut(80.0);
  clock.now += 10s;
  // One time constant: 63 % of the step.
  EXPECT_NEAR(device.sample().water_cut_pct, 20.0 + 60.0 * (1.0 - std::exp(-1.0)), 0.5);
  clock.now += 100s;
  // After 110 s, eleven time constants, about 0.001 of the 60-point step is left, well inside the
  // tolerance.
  EXPECT_NEAR(device.sample().water_cut_pct, 80.0, 0.01);
}

TEST(SimDevice, settings_are_clamped_as_the_device_keeps_them) {
  SimDevice device;
  struct Case {
    double value, range, damping;
  };
  // One input goes to both setters, which have different limits: 0.1 to 100 for the range and 0 to
  // 99.9 for the damping. NaN ends at the upper limit of both.
  for (const Case& c : std::vector<Case>{{150.0, 100.0, 99.9}, {-1.0, 0.1, 0.0}, {0.0, 0.1, 0.0}, {42.5, 42.5, 42.5},
                                         {NAN, 100.0, 99.9}}) {
    EXPECT_EQ(device.set_pv_range(c.value), c.range) << c.value;
    EXPECT_EQ(device.set_pv_damping(c.value), c.damping) << c.value;
  }
}

TEST(SimDevice, range_sets_the_loop_current_and_the_out_of_range_conditions) {
  ManualClock clock;
  SimDevice device(1, clock.fn());
  device.set_pv_damping(0.0);
  device.set_pv_range(50.0);
  struct Case {
    double cut, current, percent;
    bool saturated, undercut;
  };
  // With a range of 50, a cut of 60 is 120 % and would give 23.2 mA, but the current stops at
  // 20.5. A cut of -2 is -4 %, and 3.36 mA is raised to 3.8. The percentage itself is not limited.
  for (const Case& c : std::vector<Case>{{25.0, 12.0, 50.0, false, false}, {60.0, 20.5, 120.0, true, false},
                                         {-2.0, 3.8, -4.0, false, true}, {0.0, 4.0, 0.0, false, false}}) {
    device.force_water_cut(c.cut);
    clock.now += 1s;
    const Sample s = device.sample();
    EXPECT_NEAR(s.loop_current_ma, c.current, 1e-9) << c.cut;
    EXPECT_NEAR(s.percent_range, c.percent, 1e-9) << c.cut;
    EXPECT_EQ(s.saturated, c.saturated) << c.cut;
    EXPECT_EQ(s.undercut, c.undercut) << c.cut;
  }
}

TEST(SimDevice, restart_and_set_counter_move_the_counter) {
  ManualClock clock;
  SimDevice device(1, clock.fn());
  clock.now += 200s;
  EXPECT_EQ(device.sample().counter_ms, 200000);
  device.restart();
  clock.now += 250ms;
  EXPECT_EQ(device.sample().counter_ms, 250);
  // The counter goes on from the value set, so one second later it reads 130000 + 1000.
  device.set_counter(130000);
  clock.now += 1s;
  EXPECT_EQ(device.sample().counter_ms, 131000);
}

}  // namespace
}  // namespace qv::sim
