// Connect and disconnect cycles of each link while data flows on it: the text
// link while the analyzer streams lines, the Modbus link while it polls, the
// HART link while the modem sends noise. The test runs a few, the benchmark
// many; both compare what the process holds before and after.
#pragma once

#include "hart/hart_conn.hpp"
#include "modbus/modbus_conn.hpp"
#include "modbus/modbus_slave.hpp"
#include "serial/serial_conn.hpp"
#include "support/hart_frames.hpp"
#include "support/proc_usage.hpp"
#include "support/raw_pty.hpp"
#include "support/scripted_port.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace qv::test {

// What one run of cycles gives: usage after the warm-up cycles and at the end,
// and the cycles in which the link did not connect or saw no data.
struct CycleReport {
  ProcUsage before;
  ProcUsage after;
  int failed_cycles = 0;
};

// A device on a pseudo-terminal that writes `text(i)` every millisecond
// whether or not anyone reads; what finds the buffer full is dropped.
class ChattyDevice {
 public:
  explicit ChattyDevice(std::function<std::string(long long)> text) {
    const test::RawPty pty = test::open_raw_pty();
    if (pty.master < 0) return;
    master_ = pty.master;
    slave_ = pty.slave;
    name_ = pty.name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this, text = std::move(text)] {
      char sink[256];
      for (long long i = 1; running_; ++i) {
        const std::string bytes = text(i);
        (void)!::write(master_, bytes.data(), bytes.size());
        while (::read(master_, sink, sizeof sink) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~ChattyDevice() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  ChattyDevice(const ChattyDevice&) = delete;
  ChattyDevice& operator=(const ChattyDevice&) = delete;

  const std::string& port() const { return name_; }

 private:
  int master_ = -1;
  int slave_ = -1;  // held open so the terminal lives while the link comes and goes
  std::string name_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Runs `warm_up` cycles, takes the usage, runs `cycles` more, waits until the
// thread and descriptor counts settle (a link may end a thread just after its
// disconnect returns) and takes it again.
inline CycleReport run_cycles(int warm_up, int cycles, const std::function<bool()>& cycle) {
  CycleReport report;
  for (int i = 0; i < warm_up; ++i) report.failed_cycles += cycle() ? 0 : 1;
  report.before = proc_usage();
  for (int i = 0; i < cycles; ++i) report.failed_cycles += cycle() ? 0 : 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    report.after = proc_usage();
    if (report.after.threads <= report.before.threads && report.after.descriptors <= report.before.descriptors) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return report;
}

// The text link against an analyzer that writes a measurement line every
// millisecond: each cycle connects, waits for a line and disconnects.
inline CycleReport text_link_cycles(int warm_up, int cycles) {
  ChattyDevice analyzer([](long long i) { return std::to_string(i) + ",101.2,45.6,35.2,40.1,12.3,OK,2.4,3\r\n"; });
  SerialConnection link;
  std::atomic<long> lines{0};
  link.on_line_received = [&](const std::string&) { ++lines; };
  return run_cycles(warm_up, cycles, [&] {
    if (!link.connect(analyzer.port())) return false;
    const long seen = lines.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lines.load() == seen && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool got_line = lines.load() != seen;
    link.disconnect();
    return got_line;
  });
}

// The Modbus link against a real slave, polling with no pause: each cycle
// connects and starts polling; every `reading_every`-th cycle waits for a
// measurement, which fails the cycle when none comes, and the others end the
// link somewhere in the middle of the read. (A measurement takes some 0.13 s
// of the link's fixed pauses.) Then each disconnects.
inline CycleReport modbus_link_cycles(int warm_up, int cycles, int reading_every = 1) {
  ModbusSlave slave;
  ModbusConnection link;
  std::atomic<long> readings{0};
  link.on_measurement = [&](const ModbusMeasurement&) { ++readings; };
  int cycle = 0;
  return run_cycles(warm_up, cycles, [&] {
    if (!link.connect(slave.port())) return false;
    const long seen = readings.load();
    link.start_polling(0.0);
    if (const int mid_read = cycle++ % reading_every; mid_read != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(mid_read * 13));
      link.disconnect();
      return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (readings.load() == seen && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool got_reading = readings.load() != seen;
    link.disconnect();
    return got_reading;
  });
}

// The HART link on a scripted modem (a pseudo-terminal cannot hold the
// modem's odd parity) that sends noise unasked: each cycle connects, lets the
// noise arrive and disconnects; every `exchange_every`-th cycle asks for
// command 0 in between and fails without the device's identity. (An exchange
// takes some 0.1 s of line time at 1200 baud.)
inline CycleReport hart_link_cycles(int warm_up, int cycles, int exchange_every = 1) {
  auto modem = ScriptedDevice::create();
  HartConnection link(modem->opener());
  int cycle = 0;
  return run_cycles(warm_up, cycles, [&] {
    if (!link.connect("/dev/scripted-hart")) return false;
    modem->inject({0xFF, 0xFF, 0x86, 0x00, 0x13});
    bool answered = true;
    if (cycle++ % exchange_every == 0) {
      modem->reply(identity_reply());
      answered = link.poll_cmd0().has_value();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    link.disconnect();
    modem->forget_history();
    return answered;
  });
}

}  // namespace qv::test
