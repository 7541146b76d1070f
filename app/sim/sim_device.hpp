// The simulated analyzer's one physical state: the process it measures, its
// settings, its clock and its identity. The text line, the Modbus slave and
// the HART field device all read it, so every interface shows the same
// process at the same moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qv::sim {

using SteadyClock = std::chrono::steady_clock;
using Time = SteadyClock::time_point;
using ClockFn = std::function<SteadyClock::time_point()>;

// What the device measures and reports at one moment.
struct Sample {
  std::int64_t counter_ms = 0;   // since the simulated power-on
  double water_cut_pct = 0.0;    // after PV damping: what every interface reports
  double capacitance_pf = 0.0;
  double dielectric = 0.0;
  double process_temp_c = 0.0;
  double board_temp_c = 0.0;
  double mcu_temp_c = 0.0;
  double pv_range = 0.0;
  double pv_damping = 0.0;
  double percent_range = 0.0;    // water cut as a percentage of PV range
  double loop_current_ma = 0.0;  // 4-20 mA over PV range, held within 3.8-20.5
  double voltage_out = 0.0;      // 0-10 V over PV range
  std::uint32_t measurement_count = 0;
  bool saturated = false;        // water cut above PV range
  bool undercut = false;         // water cut below zero
};

struct Calibration {
  double water_pf = 0.0;
  double oil_pf = 0.0;
  double water_temp_c = 25.0;
  double oil_temp_c = 25.0;
};

struct Identity {
  int manufacturer_id = 0x1B;
  int device_type = 0xE7;
  std::uint32_t device_id = 0;
  std::string uid;
};

// A small deterministic generator (splitmix64), the same on every platform
// and standard library, so a seed gives the same process everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  double uniform();                     // [0, 1)
  double uniform(double lo, double hi);
  double normal();                      // mean 0, deviation 1

 private:
  std::uint64_t state_;
};

class SimDevice {
 public:
  static constexpr auto TICK = std::chrono::milliseconds(100);
  static constexpr double PV_RANGE_MIN = 0.1, PV_RANGE_MAX = 100.0, PV_RANGE_DEFAULT = 100.0;
  static constexpr double PV_DAMPING_MIN = 0.0, PV_DAMPING_MAX = 99.9, PV_DAMPING_DEFAULT = 1.0;

  explicit SimDevice(std::uint64_t seed = 1, ClockFn clock = &SteadyClock::now);

  // The process advanced to now.
  Sample sample();

  std::uint64_t seed() const { return seed_; }
  Identity identity() const { return identity_; }
  Calibration calibration() const { return calibration_; }

  // Settings, clamped as the device keeps them; each returns the kept value.
  double set_pv_range(double value);
  double set_pv_damping(double value);

  // Freezes the process where it stands (the counter keeps counting).
  void hold(bool on);
  bool held() const;
  // Forces the undamped water cut to a value (any, negative or above range);
  // nothing lets the process drive it again.
  void force_water_cut(std::optional<double> value);
  // Power-on again: the counter starts from 0.
  void restart();
  void set_counter(std::int64_t ms);

 private:
  void advance_locked(SteadyClock::time_point now);
  void step_locked();
  Sample sample_locked(SteadyClock::time_point now) const;

  const std::uint64_t seed_;
  const ClockFn clock_;
  const SteadyClock::time_point created_;
  Identity identity_;
  Calibration calibration_;

  mutable std::mutex mutex_;
  Random random_;
  std::int64_t ticks_ = 0;  // process steps taken since creation
  SteadyClock::time_point power_on_;
  std::int64_t counter_offset_ms_ = 0;
  double pv_range_ = PV_RANGE_DEFAULT;
  double pv_damping_ = PV_DAMPING_DEFAULT;
  bool held_ = false;
  std::optional<double> forced_;

  // The process.
  double base_cut_ = 30.0;
  double target_cut_ = 30.0;
  double slug_ = 0.0;        // extra water of a slug passing the probe
  double slug_peak_ = 0.0;
  int slug_ticks_left_ = 0;
  int slug_ticks_total_ = 0;
  double raw_cut_ = 30.0;    // undamped
  double damped_cut_ = 30.0;
  double process_temp_ = 50.0;
  double target_temp_ = 50.0;
  double ambient_ = 24.0;
  double board_noise_ = 0.0;
};

// The mixture's dielectric constant for a water cut (Looyenga's rule between
// oil and water), and the probe capacitance that goes with it.
double dielectric_of(double water_cut_pct);
double capacitance_of(double dielectric);

}  // namespace qv::sim
