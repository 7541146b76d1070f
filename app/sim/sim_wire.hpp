// One simulated serial line between a host port and the simulated device:
// bytes each way are paced by the baud rate against the monotonic clock, the
// host's modem lines reach the device, and the line can be pulled out like a
// USB adapter. The host side is a SerialPort like any other.
#pragma once

#include "serial/serial_port.hpp"
#include "sim/sim_device.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::sim {


// The time one character takes on a line with these settings.
SteadyClock::duration byte_time(const SerialSettings& settings);

struct WireOptions {
  SerialSettings line;          // the device's own settings
  // The HART modem: the host's bytes go out only while its RTS is on, and
  // what is still on the way when RTS drops is lost.
  bool half_duplex_modem = false;
  // Host bytes reach the device without pacing (a bridge to an outside line
  // that paced them already).
  bool pace_host = true;
};

// What the device side sees when it wakes.
struct DeviceWake {
  Bytes bytes;             // host bytes that have arrived, oldest first
  Time last_arrival{};     // when the last of them arrived
  bool rts = false;
  bool dtr = false;
  bool stopped = false;
};

class SimWire : public std::enable_shared_from_this<SimWire> {
 public:
  explicit SimWire(WireOptions options);

  // ---- host side ----
  // A second open while one is open fails as busy; an unplugged line as missing.
  Result<std::unique_ptr<SerialPort>> open(const SerialSettings& settings);

  // ---- device side ----
  // Blocks until host bytes have arrived, a modem line changed, `until`
  // passes or the wire is stopped.
  DeviceWake await(std::optional<Time> until);
  // Sends the device's bytes from `start` on at the line's pace; with
  // `gap_after`, a pause of `gap` follows that many bytes.
  void send(const Bytes& bytes, Time start, std::optional<std::size_t> gap_after = std::nullopt,
            SteadyClock::duration gap = {});
  const SerialSettings& line() const { return options_.line; }
  bool rts() const;
  bool open_now() const;

  // Pulls the adapter out for `duration`: the open port fails as gone and
  // the line cannot be opened until it is back.
  void unplug(SteadyClock::duration duration);
  bool plugged() const;
  void stop();

 private:
  friend class SimPort;
  struct Timed {
    std::uint8_t byte;
    Time at;
  };

  bool settings_match_locked() const;

  const WireOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable host_cv_;
  std::condition_variable device_cv_;
  std::deque<Timed> to_device_;
  std::deque<Timed> to_host_;
  Time host_free_{};    // when the host's transmitter has sent all it was given
  Time device_free_{};
  bool rts_ = false;
  bool dtr_ = false;
  std::uint64_t modem_changes_ = 0;
  std::uint64_t modem_seen_ = 0;
  std::uint64_t session_ = 0;  // bumped by each open
  bool is_open_ = false;
  bool session_gone_ = false;
  Time unplugged_until_{};
  SerialSettings host_;
  bool stopped_ = false;
};

}  // namespace qv::sim
