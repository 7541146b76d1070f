// The serial port interface the links use, with one native backend per platform.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

using Bytes = std::vector<std::uint8_t>;

enum class Parity { none, odd, even };

struct SerialSettings {
  int baud = 9600;
  int data_bits = 8;
  Parity parity = Parity::none;
  int stop_bits = 1;
  std::chrono::milliseconds read_timeout{100};
  std::chrono::milliseconds write_timeout{1000};
};

// One open serial port. Every operation reports a failure as an Error with
// the platform's text; `gone` is set when the device has disappeared, which a
// port also reports when it signals readable data and then yields none.
// A port may be used from one thread at a time; close() may be called from
// another thread while a read waits, and the read then ends. wait_gone() is
// the one call that may also run beside the others, on one further thread.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  virtual bool is_open() const = 0;
  virtual void close() = 0;

  // Bytes waiting in the input buffer.
  virtual Result<std::size_t> bytes_waiting() = 0;
  // Up to `max` bytes: returns as soon as at least one byte is there, or an
  // empty buffer when the read time-out passes with none.
  virtual Result<Bytes> read(std::size_t max) = 0;
  // Writes all bytes in one request, within the write time-out.
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;
  // Waits until everything written has left the driver.
  virtual Status drain() = 0;
  virtual Status discard_input() = 0;
  virtual Status set_rts(bool on) = 0;
  virtual Status set_dtr(bool on) = 0;

  // Blocks until the device goes away (its error: a hang-up or a device
  // error, as when the adapter is pulled out) or the port is closed (none),
  // whether or not another thread is using the port meanwhile. A link keeps one thread
  // waiting here, so that a device that vanishes between exchanges is noticed
  // at once; close() ends the wait. A backend that cannot be woken by the
  // device may look at it now and then instead (a few times a second).
  virtual std::optional<Error> wait_gone() = 0;
};

// Opens a port of this platform by name.
Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string& name, const SerialSettings& settings);

// How a link opens its port; tests hand in a scripted port instead.
using PortOpener =
    std::function<Result<std::unique_ptr<SerialPort>>(const std::string& name, const SerialSettings& settings)>;

inline PortOpener native_port_opener() { return &open_serial_port; }

}  // namespace qv
