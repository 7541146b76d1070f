// qv270k-sim as an integrator runs it: on pseudo-terminals, steered through
// its standard input, read and written by Debian's mbpoll (a Modbus master
// written elsewhere) and by the tool's own links on the same terminals.
#include "modbus/modbus_conn.hpp"
#include "protocol/protocol.hpp"
#include "serial/serial_conn.hpp"
#include "sim/sim_device.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::test::Child;

// mbpoll once against the Modbus terminal, 0-based references, floats in
// big-endian word order; the values it printed by reference.
std::map<int, double> mbpoll(const std::string& device, const std::string& table, int ref, int count = 1,
                             std::vector<std::string> values = {}) {
  std::vector<std::string> args = {"/usr/bin/mbpoll", "-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-t",
                                   table, "-0", "-B", "-1", "-o", "2", "-r", std::to_string(ref), device};
  // A write takes its count from the values.
  if (values.empty()) args.insert(args.end() - 1, {"-c", std::to_string(count)});
  args.insert(args.end(), values.begin(), values.end());
  Child child(args);
  std::string out;
  EXPECT_TRUE(child.started());
  EXPECT_EQ(child.finish(&out), 0) << out;
  std::map<int, double> found;
  const std::regex row(R"(\[(\d+)\]:\s+(-?[0-9.eE+-]+))");
  for (std::sregex_iterator it(out.begin(), out.end(), row), end; it != end; ++it) {
    found[std::stoi((*it)[1])] = std::stod((*it)[2]);
  }
  return found;
}

TEST(Standalone, serves_mbpoll_and_the_tools_links_on_pseudo_terminals_and_ends_on_sigterm) {
  Child sim({QV270K_SIM_PATH, "--seed", "9"});
  ASSERT_TRUE(sim.started());
  std::map<std::string, std::string> paths;
  for (int i = 0; i < 3; ++i) {
    auto l = sim.line();
    ASSERT_TRUE(l);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*l, m, std::regex(R"(^(text|modbus|hart): (/dev/\S+) \(Simulated QV-270-K)")))
        << *l;
    paths[m[1]] = m[2];
  }
  ASSERT_EQ(paths.size(), 3u);

  // Damping off, the water cut forced and the process held: every interface
  // must show exactly this state.
  mbpoll(paths["modbus"], "4:float", 2, 1, {"0"});
  sim.send("set watercut 42.5\nhold\n");
  ASSERT_EQ(sim.line(), "Water cut forced to 42.500");
  ASSERT_EQ(sim.line(), "Process held");

  auto input = mbpoll(paths["modbus"], "3:float", 0, 4);
  ASSERT_EQ(input.size(), 4u);
  const double cut = 42.5;
  const double dielectric = qv::sim::dielectric_of(cut);
  EXPECT_NEAR(input[0], cut, 1e-3);
  EXPECT_NEAR(input[4], qv::sim::capacitance_of(dielectric), 1e-3);
  EXPECT_NEAR(input[6], dielectric, 1e-3);

  // PV range written by mbpoll, read back by mbpoll and by the tool's link.
  mbpoll(paths["modbus"], "4:float", 0, 1, {"50"});
  auto holding = mbpoll(paths["modbus"], "4:float", 0, 2);
  EXPECT_NEAR(holding[0], 50.0, 1e-6);
  EXPECT_NEAR(holding[2], 0.0, 1e-6);
  qv::ModbusConnection modbus;
  ASSERT_TRUE(modbus.connect(paths["modbus"]));
  auto settings = modbus.read_holding_registers();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->pv_range, 50.0);
  auto m = modbus.read_measurements();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->water_cut_pct, 42.5);
  EXPECT_NEAR(m->process_temp_c, input[2], 1e-3);
  modbus.disconnect();

  // The text line on its terminal shows the same state, with the new range.
  qv::SerialConnection text;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<qv::Measurement> measured;
  text.on_line_received = [&](const std::string& l) {
    std::lock_guard lock(mutex);
    if (auto parsed = qv::parse_csv_line(l)) measured = parsed;
    cv.notify_all();
  };
  ASSERT_TRUE(text.connect(paths["text"]));
  text.send("log csv");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return measured.has_value(); }));
  }
  EXPECT_NEAR(measured->water_cut_pct, 42.5, 1e-9);
  EXPECT_EQ(measured->status, "85.0% of range");
  EXPECT_NEAR(*measured->current_ma, 4.0 + 16.0 * 0.85, 1e-3);
  text.disconnect();

  sim.signal(SIGTERM);
  std::string rest;
  EXPECT_EQ(sim.finish(&rest), 0) << rest;
}

TEST(Standalone, a_pulled_adapter_serves_again_once_it_is_back) {
  Child sim({QV270K_SIM_PATH, "--seed", "4"});
  ASSERT_TRUE(sim.started());
  std::string modbus_path;
  for (int i = 0; i < 3; ++i) {
    auto l = sim.line();
    ASSERT_TRUE(l);
    if (l->starts_with("modbus: ")) modbus_path = l->substr(8, l->find(' ', 8) - 8);
  }
  ASSERT_FALSE(modbus_path.empty());
  qv::ModbusConnection modbus;
  ASSERT_TRUE(modbus.connect(modbus_path));
  ASSERT_TRUE(modbus.read_holding_registers());

  sim.send("unplug modbus 1\n");
  ASSERT_EQ(sim.line(), "Unplugged: modbus for 1 s");
  // Out for its second, then back: the same terminal answers again.
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    answered = modbus.read_holding_registers().has_value();
  }
  EXPECT_TRUE(answered);
  modbus.disconnect();
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.finish(), 0);
}

TEST(Standalone, refuses_a_device_it_cannot_open_and_an_unknown_argument) {
  Child missing({QV270K_SIM_PATH, "--modbus", "/dev/no-such-port"});
  EXPECT_EQ(missing.finish(), 1);
  Child unknown({QV270K_SIM_PATH, "--bogus"});
  EXPECT_EQ(unknown.finish(), 2);
}

}  // namespace
