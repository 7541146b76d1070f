#include "sim/sim_device.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qv::sim {
namespace {

constexpr double DT_S = std::chrono::duration<double>(SimDevice::TICK).count();
constexpr double EPS_OIL = 2.2;
constexpr double EPS_WATER = 80.0;
constexpr double PROBE_STRAY_PF = 10.0;  // cable and feed-through
constexpr double PROBE_CELL_PF = 2.0;    // per unit of dielectric constant

// Mean time between slugs and their size.
constexpr double SLUG_EVERY_S = 90.0;
constexpr double CUT_LOW = 3.0, CUT_HIGH = 90.0;

}  // namespace

std::uint64_t Random::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double Random::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double Random::uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

double Random::normal() {
  // Box-Muller; 1 - u keeps the logarithm's argument above zero.
  const double u = 1.0 - uniform();
  const double v = uniform();
  return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * v);
}

double dielectric_of(double water_cut_pct) {
  const double phi = std::clamp(water_cut_pct, 0.0, 100.0) / 100.0;
  const double root = (1.0 - phi) * std::cbrt(EPS_OIL) + phi * std::cbrt(EPS_WATER);
  return root * root * root;
}

double capacitance_of(double dielectric) { return PROBE_STRAY_PF + PROBE_CELL_PF * dielectric; }

SimDevice::SimDevice(std::uint64_t seed, ClockFn clock)
    : seed_(seed), clock_(std::move(clock)), created_(clock_()), random_(seed), power_on_(created_) {
  identity_.device_id = 0x270000 | static_cast<std::uint32_t>(seed % 0xFFFF + 1);
  char uid[32];
  std::snprintf(uid, sizeof uid, "SIM-%08llX", static_cast<unsigned long long>(seed & 0xFFFFFFFFULL));
  identity_.uid = uid;
  calibration_.water_pf = capacitance_of(EPS_WATER);
  calibration_.oil_pf = capacitance_of(EPS_OIL);
  // Where this seed's process starts.
  base_cut_ = target_cut_ = random_.uniform(10.0, 60.0);
  raw_cut_ = damped_cut_ = base_cut_;
  process_temp_ = target_temp_ = random_.uniform(45.0, 55.0);
  ambient_ = random_.uniform(21.0, 26.0);
}

Sample SimDevice::sample() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  advance_locked(now);
  return sample_locked(now);
}

void SimDevice::advance_locked(SteadyClock::time_point now) {
  const std::int64_t due = (now - created_) / TICK;
  // A process held or asked for after a long pause still takes every step, so
  // the same seed gives the same values at the same time.
  while (ticks_ < due) step_locked();
}

void SimDevice::step_locked() {
  ++ticks_;
  if (held_) return;
  // The target wanders slowly; the base follows it with a minute's lag.
  target_cut_ = std::clamp(target_cut_ + 0.35 * random_.normal(), CUT_LOW + 2.0, CUT_HIGH - 5.0);
  base_cut_ += (target_cut_ - base_cut_) * DT_S / 60.0 + 0.05 * random_.normal();
  base_cut_ = std::clamp(base_cut_, CUT_LOW, CUT_HIGH);

  // Now and then a slug of water passes: a quick rise and a slower fall.
  if (slug_ticks_left_ == 0 && random_.uniform() < DT_S / SLUG_EVERY_S) {
    slug_ticks_total_ = slug_ticks_left_ = static_cast<int>(random_.uniform(30.0, 100.0));
    slug_peak_ = random_.uniform(8.0, 35.0);
  }
  if (slug_ticks_left_ > 0) {
    const double x = 1.0 - static_cast<double>(slug_ticks_left_) / slug_ticks_total_;
    slug_ = slug_peak_ * (x < 0.2 ? x / 0.2 : (1.0 - x) / 0.8);
    --slug_ticks_left_;
  } else {
    slug_ = 0.0;
  }
  raw_cut_ = std::clamp(base_cut_ + slug_ + 0.25 * random_.normal(), 0.5, 99.0);

  target_temp_ = std::clamp(target_temp_ + 0.05 * random_.normal(), 42.0, 58.0);
  process_temp_ += (target_temp_ - process_temp_) * DT_S / 120.0 + 0.02 * random_.normal();
  board_noise_ = 0.05 * random_.normal();

  // PV damping: a first-order filter with the damping as time constant.
  const double cut = forced_.value_or(raw_cut_);
  damped_cut_ = pv_damping_ <= 0.0 ? cut : damped_cut_ + (cut - damped_cut_) * (1.0 - std::exp(-DT_S / pv_damping_));
}

Sample SimDevice::sample_locked(SteadyClock::time_point now) const {
  Sample s;
  s.counter_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - power_on_).count() + counter_offset_ms_;
  // While held or forced the damped value may lag; a forced value with no
  // damping is reported as it is.
  s.water_cut_pct = forced_ && pv_damping_ <= 0.0 ? *forced_ : damped_cut_;
  s.dielectric = dielectric_of(s.water_cut_pct);
  s.capacitance_pf = capacitance_of(s.dielectric);
  s.process_temp_c = process_temp_;
  s.board_temp_c = ambient_ + 9.0 + 0.08 * (process_temp_ - 50.0) + board_noise_;
  s.mcu_temp_c = s.board_temp_c + 3.5;
  s.pv_range = pv_range_;
  s.pv_damping = pv_damping_;
  s.percent_range = 100.0 * s.water_cut_pct / pv_range_;
  s.loop_current_ma = std::clamp(4.0 + 16.0 * s.percent_range / 100.0, 3.8, 20.5);
  s.voltage_out = std::clamp(10.0 * s.percent_range / 100.0, 0.0, 10.0);
  s.measurement_count = static_cast<std::uint32_t>(std::max<std::int64_t>(0, s.counter_ms / 100));
  s.saturated = s.water_cut_pct > pv_range_;
  s.undercut = s.water_cut_pct < 0.0;
  return s;
}

double SimDevice::set_pv_range(double value) {
  std::lock_guard lock(mutex_);
  advance_locked(clock_());
  pv_range_ = std::isnan(value) ? PV_RANGE_MAX : std::clamp(value, PV_RANGE_MIN, PV_RANGE_MAX);
  return pv_range_;
}

double SimDevice::set_pv_damping(double value) {
  std::lock_guard lock(mutex_);
  advance_locked(clock_());
  pv_damping_ = std::isnan(value) ? PV_DAMPING_MAX : std::clamp(value, PV_DAMPING_MIN, PV_DAMPING_MAX);
  return pv_damping_;
}

void SimDevice::hold(bool on) {
  std::lock_guard lock(mutex_);
  advance_locked(clock_());
  held_ = on;
}

bool SimDevice::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void SimDevice::force_water_cut(std::optional<double> value) {
  std::lock_guard lock(mutex_);
  advance_locked(clock_());
  forced_ = value;
  if (value && pv_damping_ <= 0.0) damped_cut_ = *value;
}

void SimDevice::restart() {
  std::lock_guard lock(mutex_);
  advance_locked(clock_());
  power_on_ = clock_();
  counter_offset_ms_ = 0;
}

void SimDevice::set_counter(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  advance_locked(now);
  power_on_ = now;
  counter_offset_ms_ = ms;
}

}  // namespace qv::sim
