// The simulated analyzer's three interfaces over its one device model, each
// bytes in, bytes out: the text command line, the Modbus RTU slave and the
// HART field device. Timing (pacing, delays, the modem turnaround) is the
// line's business; faults that change what an answer says are asked here.
#pragma once

#include "hart/hart_protocol.hpp"
#include "serial/serial_port.hpp"
#include "sim/faults.hpp"
#include "sim/sim_device.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::sim {

class Responder {
 public:
  virtual ~Responder() = default;
  // Bytes from the master as they arrive; the answers they complete.
  virtual Bytes feed(std::span<const std::uint8_t> bytes) = 0;
  // The line has been quiet for a frame's end gap; the answer that completes.
  virtual Bytes idle() { return {}; }
};

// The simulator's steering commands, answered on the text line too: the
// answer, or nothing for a line that is not one of them.
using SteeringFn = std::function<std::optional<std::string>(std::string_view line)>;

enum class LineLayout { cap, signal, inv };
std::string_view layout_name(LineLayout layout);

// One measurement line of the analyzer in a layout (without line ending).
std::string measurement_line(const Sample& s, LineLayout layout);
// The analyzer's "version" table, one string with CR LF line ends.
std::string version_table(const Identity& identity);

class TextResponder final : public Responder {
 public:
  static constexpr std::size_t MAX_COMMAND = 256;

  TextResponder(SimDevice& device, Faults& faults, SteeringFn steering);
  Bytes feed(std::span<const std::uint8_t> bytes) override;

  // The answer to one command line, its lines each ending in CR LF.
  std::string answer(std::string_view command);

 private:
  SimDevice& device_;
  Faults& faults_;
  SteeringFn steering_;
  std::string pending_;
  bool overflow_ = false;
  LineLayout layout_ = LineLayout::inv;
};

class ModbusResponder final : public Responder {
 public:
  static constexpr int SLAVE_ADDRESS = 1;

  ModbusResponder(SimDevice& device, Faults& faults);
  Bytes feed(std::span<const std::uint8_t> bytes) override;
  Bytes idle() override;

  // The answer to one complete request frame; empty for none.
  Bytes answer(std::span<const std::uint8_t> request);

 private:
  SimDevice& device_;
  Faults& faults_;
  Bytes frame_;
};

class HartResponder final : public Responder {
 public:
  static constexpr int POLLING_ADDRESS = 0;
  // "Command not implemented" in the response code table.
  static constexpr std::uint8_t COMMAND_NOT_IMPLEMENTED = 32;

  explicit HartResponder(SimDevice& device);
  Bytes feed(std::span<const std::uint8_t> bytes) override;
  Bytes idle() override;

  // The reply to one request frame; empty when it is not for this device.
  Bytes answer(std::span<const std::uint8_t> request);
  // The device's 5-byte long address, primary-master bit set.
  Bytes long_address() const;

 private:
  void restart_request();

  SimDevice& device_;
  HartReplyAssembler request_;
  bool started_ = false;  // a delimiter has come after the preambles
  int preambles_ = 0;
};

}  // namespace qv::sim
