// The simulated analyzer's cost and timing, through the tool's own links on
// its simulated ports:
//  - CPU of the whole process (links and simulator) in two phases of the
//    demo: text streaming at 1 s with HART command 3 every second, and Modbus
//    polling at 1 s with HART command 3 every second;
//  - how far a Modbus read and a HART command 3 run above their computed
//    wire time plus the fixed pauses of the links and of the device.
#include "figure.hpp"
#include "hart/hart_conn.hpp"
#include "modbus/modbus_conn.hpp"
#include "protocol/protocol.hpp"
#include "serial/serial_conn.hpp"
#include "sim/simulator.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using qv::bench::figure;
using qv::bench::Goal;
using qv::sim::Simulator;

constexpr auto PHASE = 20s;

double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms_since(SteadyClock::time_point t) { return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count(); }

// Runs `every_second` once a second for the phase; the process's CPU share.
template <class F>
double cpu_share(F&& every_second) {
  const double cpu0 = process_cpu_s();
  const auto start = SteadyClock::now();
  for (auto next = start; SteadyClock::now() - start < PHASE; next += 1s) {
    every_second();
    std::this_thread::sleep_until(next + 1s);
  }
  return 100.0 * (process_cpu_s() - cpu0) / (ms_since(start) / 1000.0);
}

// Prints the times against their floor; returns the median above it.
double report(const char* what, std::vector<double> ms, double floor_ms, double device_min, double device_max) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-28s runs %zu  median %.1f ms  max %.1f ms  floor %.1f ms (wire + fixed pauses)\n", what, ms.size(),
              ms[ms.size() / 2], ms.back(), floor_ms);
  std::printf("%-28s above the floor: median %.1f ms, max %.1f ms; of which the device's own delay is %.0f-%.0f ms\n",
              "", ms[ms.size() / 2] - floor_ms, ms.back() - floor_ms, device_min, device_max);
  return ms[ms.size() / 2] - floor_ms;
}

}  // namespace

int main() {
  Simulator sim;
  std::printf("simulated QV-270-K benchmark (phases of %lld s)\n", static_cast<long long>(PHASE.count()));

  qv::HartConnection hart(sim.opener());
  if (!hart.connect(std::string(Simulator::HART_PORT)) || !hart.poll_cmd0()) {
    std::printf("HART link did not come up\n");
    return 1;
  }

  // Phase 1: the text link streams a measurement a second, HART asks for command 3.
  {
    qv::SerialConnection text(sim.opener());
    std::atomic<int> lines{0};
    text.on_line_received = [&](const std::string& l) { lines += qv::is_csv_line(l) ? 1 : 0; };
    text.connect(std::string(Simulator::TEXT_PORT));
    const double share = cpu_share([&] {
      text.send("log csv");
      hart.poll_cmd3();
    });
    std::printf("text streaming + HART cmd 3:  %.2f %% of a core (process: links and simulator), %d lines\n", share,
                lines.load());
    figure("demo CPU, text streaming and HART command 3", share, "% core", Goal::below, 1);
  }

  // Phase 2: the Modbus poller at 1 s, HART asks for command 3.
  qv::ModbusConnection modbus(sim.opener());
  modbus.connect(std::string(Simulator::MODBUS_PORT));
  {
    std::atomic<int> polls{0};
    modbus.on_measurement = [&](const qv::ModbusMeasurement&) { ++polls; };
    modbus.start_polling(1.0);
    const double share = cpu_share([&] { hart.poll_cmd3(); });
    modbus.stop_polling();
    std::printf("Modbus polling + HART cmd 3:  %.2f %% of a core (process: links and simulator), %d polls\n", share,
                polls.load());
    figure("demo CPU, Modbus polling and HART command 3", share, "% core", Goal::below, 1);
  }

  // Exchange timing. Modbus: 8 request bytes at 9600 8N1, then the link's
  // 50 ms pause (the 13-byte answer arrives within it) and its 5 ms quiet
  // test. HART: 2 ms settle, the 14-byte request drained (128.3 ms), the
  // transmit-time wait plus 10 ms, the 40-byte reply at 1200 8O1 (366.7 ms).
  const double modbus_byte = 10.0 / 9600 * 1000, hart_byte = 11.0 / 1200 * 1000;
  std::vector<double> m;
  for (int i = 0; i < 30; ++i) {
    const auto t = SteadyClock::now();
    if (!modbus.read_holding_registers()) std::printf("  Modbus read %d failed\n", i);
    m.push_back(ms_since(t));
  }
  figure("demo Modbus read above wire time and fixed pauses (median)",
         report("Modbus read (FC 3)", m, 8 * modbus_byte + 50.0 + 5.0, 0, 0), "ms", Goal::below, 2);
  std::vector<double> h;
  for (int i = 0; i < 15; ++i) {
    const auto t = SteadyClock::now();
    if (!hart.poll_cmd3()) std::printf("  HART command 3 %d failed\n", i);
    h.push_back(ms_since(t));
  }
  const double hart_above = report("HART command 3", h, 2.0 + 14 * hart_byte * 2 + 10.0 + 40 * hart_byte, 3, 8);
  std::printf("(the HART link looks for reply bytes every 10 ms while none wait, so up to 10 ms more is the link's)\n");
  // No goal: the device's own delay and the link's 10 ms looks are in it.
  figure("demo HART command 3 above wire time and turnaround (median)", hart_above, "ms");
  return 0;
}
