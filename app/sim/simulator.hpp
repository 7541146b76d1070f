// The simulated QV-270-K: one device model behind its three interfaces, each
// on a simulated serial line of its own, and the one set of steering
// commands (process, faults, unplug) that its text line, the stand-alone
// simulator's input, the demo routes and tests all use.
#pragma once

#include "serial/port_list.hpp"
#include "serial/serial_port.hpp"
#include "sim/faults.hpp"
#include "sim/sim_device.hpp"
#include "sim/sim_wire.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::sim {

struct SimOptions {
  std::uint64_t seed = 1;
  // The HART device answers only once the master's RTS has dropped after a
  // request; off for lines without modem lines (a pseudo-terminal).
  bool hart_turnaround = true;
  // Speed of the text line (9600 on the analyzer; tests may ask for more).
  int text_baud = 9600;
  // Host bytes reach the device without pacing (bridges to a paced line).
  bool pace_host = true;
};

class Simulator {
 public:
  static constexpr std::string_view TEXT_PORT = "demo:text";
  static constexpr std::string_view MODBUS_PORT = "demo:modbus";
  static constexpr std::string_view HART_PORT = "demo:hart";

  explicit Simulator(SimOptions options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  SimDevice& device() { return device_; }
  Faults& faults() { return faults_; }
  const SimOptions& options() const { return options_; }

  // Opens an interface's line like a real port.
  Result<std::unique_ptr<SerialPort>> open(Link link, const SerialSettings& settings);
  // Opens the demo ports by name and hands every other name to `fallback`.
  PortOpener opener(PortOpener fallback = native_port_opener());
  static std::optional<Link> link_of_port(std::string_view name);
  static std::string_view port_of(Link link);
  static std::string_view description_of(Link link);
  // The demo ports that are plugged in, as the port listing reports ports.
  std::vector<PortRecord> port_records() const;
  // The device's own settings on each line.
  static SerialSettings line_settings(Link link, const SimOptions& options = {});

  // Pulls one interface's adapter out for `duration`.
  void unplug(Link link, SteadyClock::duration duration);

  // Runs one steering command: its answer (lines ending in LF), or nothing
  // when the line is not a steering command.
  std::optional<std::string> command(std::string_view line);
  // As command(), with an error line for anything else.
  std::string run(std::string_view line);
  // The steering commands, one a line.
  static std::string help();

 private:
  struct Interface;
  void _serve(Interface& interface);
  void _schedule(Interface& interface, Bytes answer, Time now);

  const SimOptions options_;
  SimDevice device_;
  Faults faults_;
  std::array<std::unique_ptr<Interface>, 3> interfaces_;
};

}  // namespace qv::sim
