/*
 * Drives a ModbusConnection against a simulated slave behind a real serial port, and against a
 * scripted device where a failure or a delay must fall on an exact step. Most tests compare
 * several views of the same exchange: the returned value, the link's transaction log and the
 * requests the slave counted. Hooks collect what the link reports from its own threads, so tests
 * wait for a report before they check it. Port wrappers placed between the link and the real port
 * decide how a stall or a loss becomes visible.
 */
#include "modbus/modbus_conn.hpp"
#include "modbus/modbus_slave.hpp"
#include "support/forwarding_port.hpp"
#include "support/scripted_port.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <optional>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::ForwardingPort;
using test::ModbusSlave;
using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// What the link reports through its hooks, awaitable from the test thread.
struct Hooks {
  // Guards the fields below, which the link's threads fill while the test thread reads them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ModbusMeasurement> measurements;
  std::vector<std::string> errors;
  int disconnects = 0;

  void attach(ModbusConnection& link) {
    link.on_measurement = [this](const ModbusMeasurement& m) {
      std::lock_guard lock(mutex);
      measurements.push_back(m);
      changed.notify_all();
    };
    link.on_error = [this](const std::string& text) {
      std::lock_guard lock(mutex);
      // No wake-up here, since the waits look at measurements and disconnects alone. Tests that
      // read the errors after wait_disconnect rely on the link reporting the error before the
      // disconnect.
      errors.push_back(text);
    };
    link.on_disconnect = [this] {
      std::lock_guard lock(mutex);
      ++disconnects;
      changed.notify_all();
    };
  }
  std::size_t measurement_count() {
    std::lock_guard lock(mutex);
    return measurements.size();
  }
  // n counts from the start of the test, not from the call: to see three new measurements, pass
  // the present count plus 3.
  bool wait_measurements(std::size_t n, std::chrono::seconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return measurements.size() >= n; });
  }
  int disconnect_count() {
    std::lock_guard lock(mutex);
    return disconnects;
  }
  std::vector<std::string> error_texts() {
    std::lock_guard lock(mutex);
    return errors;
  }
  bool wait_disconnect(std::chrono::seconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return disconnects > 0; });
  }
};

// Writes that time out a given number of times, as on a line that is
// blocked but still there.
class StallingPort final : public ForwardingPort {
 public:
  StallingPort(std::unique_ptr<SerialPort> real, int stalls) : ForwardingPort(std::move(real)), stalls_(stalls) {}
  Status write(std::span<const std::uint8_t> bytes) override {
    // A stalled write fails without reaching the real port, so the slave does not see that
    // request. With stalls at 2, the first two writes fail and the third goes through.
    if (stalls_ > 0) {
      --stalls_;
      return Error{"Write timed out"};
    }
    return ForwardingPort::write(bytes);
  }

 private:
  int stalls_;
};

// Never tells that the device went away, so only an exchange can find it,
// as with a backend that cannot see a vanished device while idle.
class BlindPort final : public ForwardingPort {
 public:
  using ForwardingPort::ForwardingPort;
  void close() override {
    // Closes the real port first, then wakes whoever sits in wait_gone, which would otherwise
    // block for good.
    ForwardingPort::close();
    std::lock_guard lock(mutex_);
    closed_ = true;
    closed_cv_.notify_all();
  }
  std::optional<Error> wait_gone() override {
    std::unique_lock lock(mutex_);
    // The flag, not the wake-up, decides, so a close that came before the wait is not missed. The
    // empty result stands for an ordinary close, not a loss.
    closed_cv_.wait(lock, [&] { return closed_; });
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
};

class ModbusLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // Attached before connecting, so that nothing the new connection reports is lost.
    hooks.attach(link);
    ASSERT_TRUE(link.connect(slave.port()));
  }

  // Reconnects through ports that only an exchange finds gone.
  void reconnect_blind() {
    // The opener looks at this flag each time it opens a port, so it must be set before connect.
    // The port opened in SetUp is a plain one and is replaced here.
    blind = true;
    ASSERT_TRUE(link.connect(slave.port()));
  }

  Json log() const { return link.get_transactions(0); }

  // Declared before the link, so the slave and the flag its opener reads are still there when the
  // link is destroyed.
  ModbusSlave slave;
  bool blind = false;
  ModbusConnection link{[this](const std::string& name, const SerialSettings& settings) -> Result<std::unique_ptr<SerialPort>> {
    auto real = open_serial_port(name, settings);
    // A failed open is passed on as it is, so tests see the real error text.
    if (!real || !blind) return real;
    return std::unique_ptr<SerialPort>(std::make_unique<BlindPort>(std::move(*real)));
  }};
  Hooks hooks;
};

TEST_F(ModbusLink, reads_registers_and_coils_into_one_measurement) {
  auto m = link.read_measurements();
  ASSERT_TRUE(m);
  // Exact comparison is right here: widening a single-precision value to double loses nothing.
  EXPECT_EQ(m->water_cut_pct, static_cast<double>(ModbusSlave::WATER_CUT));
  EXPECT_EQ(m->process_temp_c, static_cast<double>(ModbusSlave::PROCESS_TEMP));
  EXPECT_EQ(m->capacitance_pf, static_cast<double>(ModbusSlave::CAPACITANCE));
  EXPECT_EQ(m->dielectric, static_cast<double>(ModbusSlave::DIELECTRIC));
  EXPECT_TRUE(m->device_online);
  EXPECT_FALSE(m->water_detected);
  EXPECT_TRUE(m->temp_valid);
  EXPECT_TRUE(m->cap_valid);
  ASSERT_TRUE(link.latest());
  EXPECT_EQ(link.latest()->to_dict(), m->to_dict());
  // No single-precision value widens to exactly 123.456, so this holds only because to_dict
  // rounds.
  EXPECT_EQ(m->to_dict()["capacitance_pf"], 123.456);

  Json entries = log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["description"], "Read Input Registers");
  // Address 01, function 04, start 0000, count 0008, then the CRC. Eight registers are 16 data
  // bytes, so the answer has 3 + 16 + 2 = 21 bytes, each two hex digits in the log.
  EXPECT_EQ(entries[0]["tx"], "010400000008f1cc");
  EXPECT_EQ(entries[0]["rx"].get<std::string>().size(), 2u * 21);
  EXPECT_EQ(entries[0]["function_code"], 4);
  EXPECT_EQ(entries[0]["success"], true);
  EXPECT_EQ(entries[0]["error"], "");
  // The 50 ms pause of an exchange counts towards its duration.
  EXPECT_GE(entries[0]["duration_ms"].get<double>(), 50.0);
  EXPECT_EQ(entries[1]["description"], "Read Coils");
  // Function 01 from coil 0 for four coils, one for each flag of the measurement.
  EXPECT_EQ(entries[1]["tx"], "0101000000043dc9");
  EXPECT_EQ(entries[1]["function_code"], 1);
  EXPECT_EQ(entries[1]["success"], true);
}

TEST_F(ModbusLink, silent_device_gives_no_response_and_no_coil_read) {
  slave.set_fault(ModbusSlave::Fault::silent);
  auto start = SteadyClock::now();
  EXPECT_FALSE(link.read_measurements());
  double took = seconds_since(start);
  // The 50 ms pause plus the 500 ms read timeout. The upper bound leaves room for a slow machine.
  EXPECT_GE(took, 0.55);
  EXPECT_LT(took, 3.0);
  EXPECT_FALSE(link.latest());

  Json entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["description"], "Read Input Registers");
  EXPECT_EQ(entries[0]["error"], "No response");
  EXPECT_EQ(entries[0]["rx"], "");
  EXPECT_EQ(entries[0]["success"], false);
  EXPECT_GE(entries[0]["duration_ms"].get<double>(), 550.0);
  // Without registers there is nothing to add flags to, so the coil request is not sent.
  EXPECT_EQ(slave.requests_seen(), 1u);
}

TEST_F(ModbusLink, failed_coil_read_keeps_the_measurement_with_flags_false) {
  slave.set_fault(ModbusSlave::Fault::silent_coils);
  auto m = link.read_measurements();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->water_cut_pct, static_cast<double>(ModbusSlave::WATER_CUT));
  // One check for all four: a single true flag makes the whole expression true and fails it.
  EXPECT_FALSE(m->device_online || m->water_detected || m->temp_valid || m->cap_valid);
  ASSERT_TRUE(link.latest());
  EXPECT_FALSE(link.latest()->device_online);

  Json entries = log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["success"], true);
  EXPECT_EQ(entries[1]["description"], "Read Coils");
  EXPECT_EQ(entries[1]["error"], "No response");
  EXPECT_EQ(entries[1]["success"], false);
}

TEST_F(ModbusLink, corrupted_or_cut_answers_are_crc_errors_as_received) {
  slave.set_fault(ModbusSlave::Fault::corrupt_crc);
  EXPECT_FALSE(link.read_holding_registers());
  Json entry = log().back();
  EXPECT_EQ(entry["error"], "CRC error");
  // Four registers: 3 bytes of header, 8 of data and 2 of CRC make 13.
  EXPECT_EQ(entry["rx"].get<std::string>().size(), 2u * 13);
  EXPECT_EQ(entry["success"], false);

  // The answer's tail comes after a pause: the link keeps only what came before it.
  slave.set_fault(ModbusSlave::Fault::cut_answer);
  // Taken before the request, so that the wait for one more answer below is about this cut answer
  // and not an earlier one.
  std::size_t answers = slave.answers_sent();
  EXPECT_FALSE(link.read_holding_registers());
  entry = log().back();
  EXPECT_EQ(entry["error"], "CRC error");
  // Address, function and the byte count 8, with no data yet. What did arrive is logged, unlike
  // the empty rx of a silent device.
  EXPECT_EQ(entry["rx"], "010308");

  // The late tail is discarded before the next request goes out.
  ASSERT_TRUE(slave.wait_answers(answers + 1));
  slave.set_fault(ModbusSlave::Fault::none);
  EXPECT_TRUE(link.read_holding_registers());
  EXPECT_EQ(log().back()["success"], true);
  EXPECT_EQ(link.pv_range(), static_cast<double>(ModbusSlave::PV_RANGE));
}

TEST_F(ModbusLink, settings_read_keeps_full_precision_and_renders_rounded) {
  EXPECT_FALSE(link.pv_range());
  auto settings = link.read_holding_registers();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->pv_range, 10.0);
  // 0.1f widened to double is about 0.1000000015. The link keeps that value, and only the JSON
  // form shows 0.1.
  EXPECT_EQ(settings->pv_damping, static_cast<double>(0.1f));
  EXPECT_EQ(to_compact_json(settings->to_dict()), R"({"pv_range":10.0,"pv_damping":0.1})");
  EXPECT_EQ(link.pv_range(), 10.0);
  EXPECT_EQ(link.pv_damping(), static_cast<double>(0.1f));
  Json entry = log().back();
  EXPECT_EQ(entry["description"], "Read Holding Registers");
  // The two literals join into one string: the request for four registers from 0, then its CRC.
  // Two registers hold one float, so this covers both settings.
  EXPECT_EQ(entry["tx"], "010300000004" "4409");
}

TEST_F(ModbusLink, writes_are_clamped_described_and_stored) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // range picks the setting: true for the PV range, limited to 0.1 to 100, false for the damping,
  // limited to 0 to 99.9. NaN ends at the upper limit in both cases, as 150 and 120 do.
  struct Case {
    bool range;
    double requested;
    double written;
    std::string_view description;
  } cases[] = {
      {true, 150, 100.0, "Write PV Range = 100.0"},   {true, 0, 0.1, "Write PV Range = 0.1"},
      {true, nan, 100.0, "Write PV Range = 100.0"},   {true, 42.25, 42.25, "Write PV Range = 42.25"},
      {false, -1, 0.0, "Write PV Damping = 0.0"},     {false, 120, 99.9, "Write PV Damping = 99.9"},
      {false, nan, 99.9, "Write PV Damping = 99.9"},  {false, 1e-05, 1e-05, "Write PV Damping = 1e-05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.description));
    ASSERT_TRUE(c.range ? link.write_pv_range(c.requested) : link.write_pv_damping(c.requested));
    EXPECT_EQ(log().back()["description"], c.description);
    // Function 16 writes several registers in one request, which a float needs because it fills
    // two.
    EXPECT_EQ(log().back()["function_code"], 16);
    // The stored value is the clamped double, the device holds its single-precision form.
    EXPECT_EQ(c.range ? link.pv_range() : link.pv_damping(), c.written);
    // The range starts at register 0 and the damping at register 2.
    EXPECT_EQ(slave.holding_float(c.range ? 0 : 2), static_cast<float>(c.written));
  }
  // The first case asked for 150, yet the frame on the wire is the one for 100.0: the value is
  // limited before the request is built.
  EXPECT_EQ(log().front()["tx"], to_hex(build_write_float(1, 0, 100.0)));
}

TEST_F(ModbusLink, refused_write_keeps_the_stored_setting) {
  ASSERT_TRUE(link.write_pv_range(50));
  slave.refuse_writes(true);
  EXPECT_FALSE(link.write_pv_range(60));
  EXPECT_EQ(link.pv_range(), 50.0);
  EXPECT_EQ(slave.holding_float(0), 50.0f);
  Json entry = log().back();
  EXPECT_EQ(entry["error"], "Illegal Data Value");
  // A Modbus refusal repeats the function with its top bit set, 0x10 to 0x90, followed by a code,
  // here 3 for an illegal data value. The log entry still carries the function of the request, 16.
  EXPECT_EQ(entry["rx"], to_hex(append_crc(Frame{0x01, 0x90, 0x03})));
  EXPECT_EQ(entry["success"], false);
  EXPECT_EQ(entry["function_code"], 16);
}

TEST_F(ModbusLink, log_keeps_the_newest_200_exchanges) {
  // The write is a marker for the oldest entry: with 199 reads it makes exactly 200 and is still
  // there. One more read pushes it out while the size stays at 200.
  ASSERT_TRUE(link.write_pv_damping(5));
  for (int i = 0; i < 199; ++i) ASSERT_TRUE(link.read_holding_registers());
  Json all = log();
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all[0]["description"], "Write PV Damping = 5.0");

  ASSERT_TRUE(link.read_holding_registers());
  all = log();
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all[0]["description"], "Read Holding Registers");

  Json newest = link.get_transactions();
  ASSERT_EQ(newest.size(), 50u);
  // Without an argument the newest 50 come back, still oldest first, so entry 0 is number 150 of
  // the full list.
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(newest[i], all[150 + i]);
}

TEST_F(ModbusLink, transaction_limits_take_the_newest_oldest_first) {
  for (double v : {1.0, 2.0, 3.0}) ASSERT_TRUE(link.write_pv_range(v));
  auto descriptions = [&](int limit) {
    std::vector<std::string> out;
    for (const auto& t : link.get_transactions(limit)) out.push_back(t["description"]);
    return out;
  };
  const std::vector<std::string> all{"Write PV Range = 1.0", "Write PV Range = 2.0", "Write PV Range = 3.0"};
  EXPECT_EQ(descriptions(2), (std::vector<std::string>{all[1], all[2]}));
  EXPECT_EQ(descriptions(1), (std::vector<std::string>{all[2]}));
  // Zero and negative limits mean no limit, and a limit above the count gives what there is. The
  // smallest int is tried too, because negating it would overflow.
  EXPECT_EQ(descriptions(0), all);
  EXPECT_EQ(descriptions(3), all);
  EXPECT_EQ(descriptions(50), all);
  EXPECT_EQ(descriptions(-1), all);
  EXPECT_EQ(descriptions(std::numeric_limits<int>::min()), all);
}

TEST_F(ModbusLink, failed_connect_reports_and_keeps_the_last_connection_data) {
  ASSERT_TRUE(link.read_measurements());
  ASSERT_TRUE(link.write_pv_range(20));
  const std::string missing = "/nonexistent-dir/ttyQV0";
  // The failed attempt still gives up the open link: name and connection are gone, while the
  // readings and the log stay. Only the successful connect further down clears them.
  EXPECT_FALSE(link.connect(missing));
  ASSERT_EQ(hooks.errors.size(), 1u);
  EXPECT_EQ(hooks.errors[0], "Modbus: Failed to open " + missing + ": " + std::strerror(ENOENT));
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(link.port_name(), "");
  EXPECT_TRUE(link.latest());
  EXPECT_EQ(link.pv_range(), 20.0);
  // Two entries from the measurement, registers and coils, and one from the write. The failed open
  // is not an exchange and adds none.
  EXPECT_EQ(log().size(), 3u);

  ASSERT_TRUE(link.connect(slave.port()));
  EXPECT_EQ(link.port_name(), slave.port());
  EXPECT_FALSE(link.latest());
  EXPECT_FALSE(link.pv_range());
  EXPECT_EQ(log().size(), 0u);
}

TEST_F(ModbusLink, closed_link_keeps_its_data_and_does_nothing) {
  ASSERT_TRUE(link.read_measurements());
  ASSERT_TRUE(link.read_holding_registers());
  link.disconnect();
  // A second disconnect on a closed link must do no harm.
  link.disconnect();
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(link.port_name(), "");
  EXPECT_TRUE(link.latest());
  EXPECT_EQ(link.pv_range(), 10.0);

  auto start = SteadyClock::now();
  EXPECT_FALSE(link.read_measurements());
  EXPECT_FALSE(link.read_holding_registers());
  EXPECT_FALSE(link.write_pv_damping(1));
  EXPECT_LT(seconds_since(start), 0.5);  // nothing waits, not even the 50 ms pause
  // The three entries are from before the close. Calls on a closed link return without logging
  // anything.
  EXPECT_EQ(log().size(), 3u);
  std::size_t requests = slave.requests_seen();
  link.start_polling(0);
  EXPECT_FALSE(link.is_polling());
  EXPECT_EQ(slave.requests_seen(), requests);
}

TEST_F(ModbusLink, start_while_polling_keeps_the_first_interval) {
  link.start_polling(0.02);
  // Ignored, as a poller is already running. Had the hour replaced the 0.02 s, the third
  // measurement would not come within the 10 s wait.
  link.start_polling(3600);
  EXPECT_TRUE(link.is_polling());
  EXPECT_TRUE(hooks.wait_measurements(3));
  link.stop_polling();
  EXPECT_FALSE(link.is_polling());
  EXPECT_EQ(hooks.disconnect_count(), 0);
}

TEST_F(ModbusLink, stop_ends_a_long_pause_at_once_and_start_begins_anew) {
  link.start_polling(3600);
  // The first poll goes out at once, so after one measurement the poller is in its hour-long
  // pause.
  ASSERT_TRUE(hooks.wait_measurements(1));
  auto start = SteadyClock::now();
  link.stop_polling();
  // Well short of the 3 s a stop waits for a poller that was not woken.
  EXPECT_LT(seconds_since(start), 2.5);
  EXPECT_FALSE(link.is_polling());

  link.start_polling(0.02);
  EXPECT_TRUE(link.is_polling());
  EXPECT_TRUE(hooks.wait_measurements(3));
  link.stop_polling();
  std::size_t after_stop = hooks.measurement_count();
  std::size_t requests = slave.requests_seen();
  EXPECT_TRUE(link.read_holding_registers());
  // One request more is the read's own. A poller still alive at 0.02 s could have added others.
  EXPECT_EQ(slave.requests_seen(), requests + 1);
  EXPECT_EQ(hooks.measurement_count(), after_stop);
  EXPECT_EQ(hooks.disconnect_count(), 0);
}

TEST_F(ModbusLink, odd_intervals_poll_back_to_back_or_wait_a_day) {
  // A negative interval, NaN and minus infinity all mean no pause between polls.
  for (double interval : {-5.0, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
    std::size_t before = hooks.measurement_count();
    link.start_polling(interval);
    EXPECT_TRUE(hooks.wait_measurements(before + 3)) << interval;
    link.stop_polling();
  }
  // A huge interval is cut to a day, not overflowed into no pause at all.
  std::size_t before = hooks.measurement_count();
  link.start_polling(1e300);
  ASSERT_TRUE(hooks.wait_measurements(before + 1));
  // A measurement is reported after its coil read, so the poll's requests are all counted by now.
  // The count can then move only if another poll starts, and 400 ms would leave room for several.
  std::size_t requests = slave.requests_seen();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(slave.requests_seen(), requests);
  auto start = SteadyClock::now();
  link.stop_polling();
  // Well short of the 3 s a stop waits for a poller that was not woken.
  EXPECT_LT(seconds_since(start), 2.5);
}

TEST_F(ModbusLink, back_to_back_polling_leaves_other_callers_their_turn) {
  link.start_polling(0);
  ASSERT_TRUE(hooks.wait_measurements(2));
  // Several rounds, since a poller that grabs the link again at once could lose the race now and
  // then by luck.
  for (int i = 0; i < 5; ++i) {
    std::size_t polls_before = hooks.measurement_count();
    auto read = std::async(std::launch::async, [&] { return link.read_holding_registers(); });
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(read.get());
    // The caller waits for the poll on the wire at most, not for a run of polls.
    EXPECT_LE(hooks.measurement_count() - polls_before, 2u);
  }
  EXPECT_TRUE(link.is_polling());
  link.stop_polling();
}

TEST_F(ModbusLink, unplugged_port_while_polling_ends_polling_and_reports_once) {
  reconnect_blind();
  link.start_polling(0.02);
  ASSERT_TRUE(hooks.wait_measurements(1));
  slave.unplug();
  ASSERT_TRUE(hooks.wait_disconnect());
  link.stop_polling();  // joins the ended poller
  EXPECT_EQ(hooks.disconnect_count(), 1);
  EXPECT_FALSE(link.is_connected());
  EXPECT_FALSE(link.is_polling());
  EXPECT_EQ(link.port_name(), "");
  Json last = log().back();
  EXPECT_EQ(last["success"], false);
  // A vanished port must not look like a silent device. The exact text is left open, because the
  // loss can meet the poller at different steps.
  EXPECT_NE(last["error"], "No response");
  EXPECT_NE(last["error"], "");

  // Connects by the name replug() returns, so the test does not assume that the device comes back
  // under the old one.
  ASSERT_TRUE(link.connect(slave.replug()));
  EXPECT_TRUE(link.read_measurements());
  link.start_polling(0.02);
  // The count is read after polling has started, and the wait is for two beyond it, so
  // measurements from before the unplugging cannot satisfy it.
  EXPECT_TRUE(hooks.wait_measurements(hooks.measurement_count() + 2));
  link.stop_polling();
  EXPECT_EQ(hooks.disconnect_count(), 1);
}

TEST_F(ModbusLink, unplugged_port_outside_polling_closes_the_link_and_reports_once) {
  reconnect_blind();
  ASSERT_TRUE(link.read_holding_registers());
  // Saved while the device is still there, for the error text below.
  const std::string name = slave.port();
  slave.unplug();
  EXPECT_FALSE(link.read_holding_registers());
  EXPECT_FALSE(link.is_connected());
  Json last = log().back();
  EXPECT_EQ(last["description"], "Read Holding Registers");
  EXPECT_EQ(last["success"], false);
  EXPECT_EQ(last["error"], std::strerror(EIO));
  EXPECT_EQ(hooks.disconnect_count(), 1);
  EXPECT_EQ(hooks.error_texts(), std::vector<std::string>{"Modbus: Lost " + name + ": " + std::strerror(EIO)});
  std::size_t entries = log().size();
  // The loss closed the link, so this read has no exchange to log and no second loss to report.
  EXPECT_FALSE(link.read_holding_registers());
  EXPECT_EQ(log().size(), entries);
}

TEST_F(ModbusLink, unplugged_port_found_by_a_read_during_a_long_poll_pause_is_reported_at_once_once) {
  reconnect_blind();
  link.start_polling(60);
  ASSERT_TRUE(hooks.wait_measurements(1));
  slave.unplug();
  EXPECT_FALSE(link.read_holding_registers());
  // Reported before the read returned, with polling ended, not when the pause ends.
  EXPECT_EQ(hooks.disconnect_count(), 1);
  EXPECT_FALSE(link.is_polling());
  EXPECT_FALSE(link.is_connected());
  auto start = SteadyClock::now();
  link.stop_polling();  // the woken poller has ended: nothing to wait for
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(hooks.disconnect_count(), 1);
  // Waking the poller ends it and does not start its next poll early.
  EXPECT_EQ(hooks.measurement_count(), 1u);
}

TEST_F(ModbusLink, unplugged_port_while_idle_is_noticed_reported_once_and_closed) {
  // This test keeps the plain port from SetUp: the loss is to be noticed by waiting on the port,
  // with no exchange running. The blind port would hide it.
  ASSERT_TRUE(link.read_measurements());
  const std::size_t entries = log().size();
  const std::string name = slave.port();
  slave.unplug();
  ASSERT_TRUE(hooks.wait_disconnect());
  EXPECT_EQ(hooks.error_texts(), std::vector<std::string>{"Modbus: Lost " + name + ": " + std::strerror(EIO)});
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(link.port_name(), "");
  EXPECT_EQ(log().size(), entries);  // no exchange found it
  EXPECT_FALSE(link.read_measurements());
  EXPECT_EQ(log().size(), entries);

  ASSERT_TRUE(link.connect(slave.replug()));
  EXPECT_TRUE(link.read_measurements());
  link.disconnect();
  // Closing the link on request is not a loss, so the count stays at the one real unplugging.
  EXPECT_EQ(hooks.disconnect_count(), 1);
}

TEST_F(ModbusLink, unplugged_port_while_polling_slowly_is_noticed_at_once) {
  link.start_polling(3600);
  ASSERT_TRUE(hooks.wait_measurements(1));
  slave.unplug();
  // The next poll is an hour away, so a report within the 10 s wait cannot come from an exchange.
  ASSERT_TRUE(hooks.wait_disconnect());
  EXPECT_FALSE(link.is_polling());
  EXPECT_FALSE(link.is_connected());
  link.stop_polling();
  EXPECT_EQ(hooks.disconnect_count(), 1);
}

TEST_F(ModbusLink, disconnect_waits_for_the_exchange_on_the_wire) {
  slave.set_fault(ModbusSlave::Fault::silent);
  auto on_wire = std::async(std::launch::async, [&] { return link.read_measurements(); });
  // Once the slave has seen the request, the first read surely holds the link, and the second one
  // has to queue behind it.
  ASSERT_TRUE(slave.wait_requests(1));
  auto queued = std::async(std::launch::async, [&] { return link.read_holding_registers(); });
  std::this_thread::sleep_for(50ms);  // let the second caller queue for the link, if it can
  auto start = SteadyClock::now();
  link.disconnect();
  // The exchange takes about 550 ms in all: the pause plus the full read timeout.
  EXPECT_LT(seconds_since(start), 1.5);
  EXPECT_FALSE(link.is_connected());
  ASSERT_EQ(on_wire.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(on_wire.get());
  ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(queued.get());

  // The exchange on the wire ended normally; the queued one never started.
  Json entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["error"], "No response");
  // Neither the queued read nor the coil read of the first caller reached the slave.
  EXPECT_EQ(slave.requests_seen(), 1u);
}

TEST_F(ModbusLink, disconnect_while_polling_waits_for_one_exchange_only) {
  // A slow register answer, then a coil read that would take the whole window.
  slave.set_fault(ModbusSlave::Fault::silent_coils);
  slave.set_answer_delay(400ms);
  link.start_polling(0);
  // The register request is out and its answer is 400 ms away, so the disconnect falls in the
  // middle of the first exchange.
  ASSERT_TRUE(slave.wait_requests(1));
  link.disconnect();
  EXPECT_FALSE(link.is_connected());
  EXPECT_FALSE(link.is_polling());
  // The abandoned poll is neither reported nor stored with its coils unread.
  EXPECT_EQ(hooks.measurement_count(), 0u);
  EXPECT_FALSE(link.latest());
  Json entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["description"], "Read Input Registers");
  EXPECT_EQ(entries[0]["success"], true);
  // The coil read never went out: the slave saw the register read alone.
  EXPECT_EQ(slave.requests_seen(), 1u);
  EXPECT_EQ(hooks.disconnect_count(), 0);
}

TEST_F(ModbusLink, connect_on_an_open_link_stops_polling_first) {
  link.start_polling(0.02);
  ASSERT_TRUE(hooks.wait_measurements(1));
  ASSERT_TRUE(link.connect(slave.port()));
  EXPECT_FALSE(link.is_polling());
  EXPECT_TRUE(link.is_connected());
  // Connecting empties the log. A poller left over from the old connection would fill it again.
  EXPECT_EQ(log().size(), 0u);
  EXPECT_EQ(hooks.disconnect_count(), 0);
  EXPECT_TRUE(link.read_measurements());
}

// Stops wait for a poller that is in its exchange with a silent slave; starts,
// stops and connects (each of which stops polling first) come meanwhile.
TEST_F(ModbusLink, overlapping_starts_stops_and_connects_leave_one_poller_or_none) {
  // With no answers each exchange lasts about 550 ms, far longer than the 40 ms between actions,
  // so the calls overlap with a poll on the wire.
  slave.set_fault(ModbusSlave::Fault::silent);
  auto repeat = [](std::function<void()> action) {
    return std::async(std::launch::async, [action = std::move(action)] {
      for (int i = 0; i < 6; ++i) {
        action();
        std::this_thread::sleep_for(40ms);
      }
    });
  };
  link.start_polling(0);
  auto starts = repeat([&] { link.start_polling(0); });
  auto more_starts = repeat([&] { link.start_polling(0.01); });
  auto stops = repeat([&] { link.stop_polling(); });
  auto connects = repeat([&] { EXPECT_TRUE(link.connect(slave.port())); });
  for (auto* run : {&starts, &more_starts, &stops, &connects}) {
    ASSERT_EQ(run->wait_for(60s), std::future_status::ready);
    // get() passes on an exception thrown in the thread, which would go unseen otherwise.
    run->get();
  }

  link.stop_polling();
  EXPECT_FALSE(link.is_polling());
  const std::size_t requests = slave.requests_seen();
  link.start_polling(0);
  EXPECT_TRUE(link.is_polling());
  // Two more requests show that the new poller really runs and goes on after an unanswered poll.
  EXPECT_TRUE(slave.wait_requests(requests + 2));
  link.stop_polling();
  EXPECT_FALSE(link.is_polling());
  // Silence is not a loss: the link stays open however many polls go unanswered.
  EXPECT_TRUE(link.is_connected());
  EXPECT_EQ(hooks.disconnect_count(), 0);
}

// Gone in the middle of the register answer, or at the coil request after a
// good register read: either way the read gives nothing, so that no
// measurement follows the loss of its link.
TEST(ModbusLinkScripted, an_adapter_gone_during_a_read_fails_it_and_is_reported_once) {
  struct Case {
    const char* when;
    std::function<void(test::ScriptedDevice&)> script;
    std::size_t records;
  };
  // The head of a register answer: address, function 4 and 0x10 = 16 data bytes, which the resize
  // adds as zeros. The CRC is appended where the frame is used.
  Bytes registers{0x01, 0x04, 0x10};
  registers.resize(3 + 16, 0);
  const std::vector<Case> cases = {
      {"in the register answer",
       [](test::ScriptedDevice& device) {
         // The answer has begun (bytes wait), and the adapter goes before they are read.
         device.reply(Bytes{0x01, 0x04, 0x10, 0x41, 0x20});
         device.fail(test::PortOp::read, "Input/output error", true);
       },
       1},
      {"at the coil request",
       [&](test::ScriptedDevice& device) {
         device.reply(append_crc(registers));
         // The first write, the register request, goes through and the second, the coil request,
         // fails. The log then holds a good entry and a failed one.
         device.pass(test::PortOp::write, 1);
         device.fail(test::PortOp::write, "Input/output error", true);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    const std::string name = "/dev/scripted-modbus";
    auto device = test::ScriptedDevice::create();
    ModbusConnection link(test::scripted_opener({{name, device}}));
    Hooks hooks;
    hooks.attach(link);
    ASSERT_TRUE(link.connect(name));
    // Runs after the connect, so the scripted failure meets the read and not the opening of the
    // port.
    c.script(*device);
    EXPECT_FALSE(link.read_measurements());
    EXPECT_FALSE(link.latest());
    EXPECT_EQ(hooks.disconnect_count(), 1);  // reported before the read returned
    EXPECT_EQ(hooks.error_texts(), std::vector<std::string>{"Modbus: Lost " + name + ": Input/output error"});
    EXPECT_FALSE(link.is_connected());
    const Json log = link.get_transactions(0);
    ASSERT_EQ(log.size(), c.records);
    EXPECT_EQ(log.back()["success"], false);
    EXPECT_EQ(log.back()["error"], "Input/output error");
    EXPECT_FALSE(link.read_measurements());
    // The link is closed by now, so a further read leaves the log and the disconnect count as they
    // were.
    EXPECT_EQ(link.get_transactions(0).size(), c.records);
    EXPECT_EQ(hooks.disconnect_count(), 1);
    EXPECT_EQ(device->misuses(), std::vector<std::string>{});
  }
}

// stop_polling waits 3.0 s at most; a poll still on the wire then completes
// after polling was reported stopped, and must hand nothing on.
TEST(ModbusLinkScripted, a_poll_that_outlives_the_wait_of_its_stop_hands_on_no_measurement) {
  Bytes registers{0x01, 0x04, 0x10};
  registers.resize(3 + 16, 0);
  // One data byte, 0x0F: its low four bits answer the four coils, all of them on.
  const Bytes coils = append_crc(Bytes{0x01, 0x01, 0x01, 0x0F});
  // Holds the poll at two points: while a request is being sent out, and while its answer is being
  // read.
  for (const test::PortOp held : {test::PortOp::drain, test::PortOp::read}) {
    SCOPED_TRACE(static_cast<int>(held));
    const std::string name = "/dev/scripted-modbus";
    auto device = test::ScriptedDevice::create();
    Hooks hooks;
    // Optional, so that the test can destroy the link at a chosen moment and look at the hooks
    // afterwards.
    std::optional<ModbusConnection> link(std::in_place, test::scripted_opener({{name, device}}));
    hooks.attach(*link);
    ASSERT_TRUE(link->connect(name));
    device->reply(append_crc(registers));
    device->reply(coils);
    device->hold(held);
    // With an hour between polls there is just one poll here, which makes the two writes at the
    // end an exact count.
    link->start_polling(3600);
    ASSERT_TRUE(device->wait_for_op(held));
    // Returns with the poller still held in its port call, so polling counts as stopped while the
    // poll is unfinished.
    link->stop_polling();
    EXPECT_FALSE(link->is_polling());
    device->release(held);
    // The poller read the coils: its measurement is complete.
    ASSERT_TRUE(device->wait_for_op(test::PortOp::read, 2));
    link.reset();  // waits for the stopped poller to end
    EXPECT_EQ(hooks.measurement_count(), 0u);
    // The register and the coil request. A stop lets the poll on the wire finish its coil read,
    // where a disconnect cuts it off between the two.
    EXPECT_EQ(device->writes().size(), 2u);
  }
}

TEST(ModbusLinkWriteTimeout, is_logged_and_polling_goes_on) {
  ModbusSlave slave;
  ModbusConnection link([](const std::string& name, const SerialSettings& settings) -> Result<std::unique_ptr<SerialPort>> {
    // Checks the settings the link asks for: 9600 baud, 8 data bits, no parity, one stop bit and
    // the two timeouts.
    EXPECT_EQ(settings.baud, 9600);
    EXPECT_EQ(settings.data_bits, 8);
    EXPECT_EQ(settings.parity, Parity::none);
    EXPECT_EQ(settings.stop_bits, 1);
    EXPECT_EQ(settings.read_timeout, 500ms);
    EXPECT_EQ(settings.write_timeout, 1000ms);
    auto real = open_serial_port(name, settings);
    if (!real) return real.error();
    return std::unique_ptr<SerialPort>(std::make_unique<StallingPort>(std::move(*real), 2));
  });
  Hooks hooks;
  hooks.attach(link);
  ASSERT_TRUE(link.connect(slave.port()));
  link.start_polling(0.02);
  ASSERT_TRUE(hooks.wait_measurements(1));
  link.stop_polling();
  EXPECT_TRUE(link.is_connected());
  // A write that timed out leaves the port open: it is logged as a failed exchange and not taken
  // for a loss.
  EXPECT_EQ(hooks.disconnect_count(), 0);
  Json entries = link.get_transactions(0);
  // Two stalled register requests, then the register and coil reads of the first good poll. A
  // failed register read skips the coils, so each stalled poll leaves one entry.
  ASSERT_GE(entries.size(), 4u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(entries[i]["error"], "Write timed out");
    EXPECT_EQ(entries[i]["rx"], "");
    EXPECT_EQ(entries[i]["description"], "Read Input Registers");
  }
  EXPECT_EQ(entries[2]["success"], true);
}

}  // namespace
}  // namespace qv
