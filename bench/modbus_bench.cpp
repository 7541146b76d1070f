// Modbus link timing against a libmodbus slave on a pseudo-terminal: how far
// read_measurements and a settings write run above the time their fixed
// pauses make unavoidable, and the CPU the poller thread uses.
//
// A pseudo-terminal does not pace bytes, so the wire time a real 9600 baud
// line adds (10 bits a byte) is computed and shown beside the figures.
#include "figure.hpp"
#include "modbus/modbus_conn.hpp"
#include "modbus/modbus_slave.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double wire_ms(int bytes) { return bytes * 10.0 * 1000.0 / 9600.0; }

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The median time above the fixed pauses is the link's own. The wire time is
// shown beside it, not taken off: here the bytes take none.
template <class F>
void report(const char* what, int runs, double floor_ms, double wire, F&& once) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = SteadyClock::now();
    if (!once()) std::printf("  %s: run %d failed\n", what, i);
    ms.push_back(ms_since(start));
  }
  std::sort(ms.begin(), ms.end());
  double median = ms[ms.size() / 2];
  std::printf("%-20s median %7.2f ms  max %7.2f ms  fixed pauses %6.1f ms  overhead %5.2f ms (median)  "
              "+ wire at 9600 baud %5.2f ms\n",
              what, median, ms.back(), floor_ms, median - floor_ms, wire);
  qv::bench::figure(std::string("Modbus ") + what + " beyond its fixed pauses (median)", median - floor_ms, "ms",
                    qv::bench::Goal::below, 5);
}

// CPU seconds the poller thread used per wall second while polling.
double poller_cpu_share(qv::ModbusConnection& link, double interval, double seconds) {
  std::mutex mutex;
  double first_cpu = -1, last_cpu = 0;
  SteadyClock::time_point first_at, last_at;
  link.on_measurement = [&](const qv::ModbusMeasurement&) {
    std::lock_guard lock(mutex);
    last_cpu = thread_cpu_s();
    last_at = SteadyClock::now();
    if (first_cpu < 0) {
      first_cpu = last_cpu;
      first_at = last_at;
    }
  };
  link.start_polling(interval);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  link.stop_polling();
  link.on_measurement = nullptr;
  double wall = std::chrono::duration<double>(last_at - first_at).count();
  // Fewer than two readings measure nothing: no number, so the goal cannot hold.
  return wall > 0 ? (last_cpu - first_cpu) / wall : std::nan("");
}

}  // namespace

int main() {
  qv::test::ModbusSlave slave;
  qv::ModbusConnection link;
  if (!link.connect(slave.port())) {
    std::printf("could not open %s\n", slave.port().c_str());
    return 1;
  }
  // Two exchanges of a 50 ms pause and a 5 ms quiet test each, and the 20 ms gap.
  report("read_measurements", 40, 50 + 5 + 20 + 50 + 5, wire_ms(8 + 21 + 8 + 6),
         [&] { return link.read_measurements().has_value(); });
  report("write_pv_range", 40, 50 + 5, wire_ms(13 + 8), [&] { return link.write_pv_range(42.0); });
  report("read_holding", 40, 50 + 5, wire_ms(8 + 13), [&] { return link.read_holding_registers().has_value(); });

  const double busy = 100 * poller_cpu_share(link, 0.0, 5.0);
  const double idle = 100 * poller_cpu_share(link, 1.0, 6.5);
  std::printf("poller CPU at interval 0:   %.2f%% of a core\n", busy);
  std::printf("poller CPU at interval 1 s: %.3f%% of a core\n", idle);
  qv::bench::figure("Modbus poller CPU at interval 0", busy, "% core", qv::bench::Goal::below, 10);
  qv::bench::figure("Modbus poller CPU at interval 1 s", idle, "% core", qv::bench::Goal::below, 1);
  return 0;
}
