// The HART modem link: one half-duplex exchange at a time over a serial port,
// with the line turnaround driven through RTS and DTR and timed from the baud
// rate, the device data accumulated from the replies and a log of exchanges.
#pragma once

#include "common/format.hpp"
#include "common/json.hpp"
#include "hart/hart_data.hpp"
#include "hart/hart_protocol.hpp"
#include "hart/precise_wait.hpp"
#include "serial/gone_watch.hpp"
#include "serial/serial_port.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

class HartConnection {
 public:
  static constexpr int BAUD = 1200;
  static constexpr int BITS_PER_BYTE = 11;  // start, 8 data, parity, stop

  using WallClock = std::function<TimePoint()>;

  // `wall_clock` gives the times shown in the transaction log.
  explicit HartConnection(PortOpener opener = native_port_opener(),
                          WallClock wall_clock = [] { return Clock::now(); });
  ~HartConnection();
  HartConnection(const HartConnection&) = delete;
  HartConnection& operator=(const HartConnection&) = delete;

  // Closes any open port, opens `port_name` at 1200 baud 8-O-1 and puts the
  // modem in RX mode. On success the device data and the log start afresh.
  // On failure (also when the port has no modem lines to set) on_error hears
  // "HART: Failed to open <port>: <error>" and the link stays closed.
  // Waits up to 2.5 s for the last port, also one that a disconnect closed,
  // to be let go by the exchange still using it.
  bool connect(const std::string& port_name);
  // Closes the port without waiting for an exchange in progress: that
  // exchange makes no further call on the port, which closes as soon as the
  // call in flight returns, and ends as a logged failure. The data and the
  // log stay readable.
  void disconnect();
  bool is_connected() const;
  std::string port_name() const;

  // One exchange: the frame as given, the reply parsed. A frame comes back
  // for every reply that parses, its check byte valid or not; only a valid
  // one with response code 0 updates the device data. No frame when the link
  // is closed, the write or the port fails, nothing arrives within 1.5 s, or
  // the bytes do not parse. Every exchange that reaches the port is logged.
  std::optional<HartFrame> send_command(std::span<const std::uint8_t> frame);

  std::optional<HartFrame> poll_cmd0(int polling_address = 0);
  // These go to the long address from the command-0 identity of the open
  // connection as it stands when their exchange begins, after any they waited
  // for; without one nothing is sent and nothing is logged.
  std::optional<HartFrame> poll_cmd1();
  std::optional<HartFrame> poll_cmd2();
  std::optional<HartFrame> poll_cmd3();
  std::optional<HartFrame> poll_cmd147();
  std::optional<HartFrame> poll_cmd151();

  // A copy of the accumulated device data.
  HartData hart_data() const;
  // The newest `limit` log entries, oldest first, as a JSON array; all of
  // them for a limit of 0 or less.
  Json get_transactions(int limit = 50) const;

  // Told about failures to open, on the thread that called connect, and
  // about a port whose device went away ("HART: Lost <port>: <error>"),
  // just before on_disconnect.
  std::function<void(const std::string&)> on_error;
  // Once for each open port whose device goes away (the modem pulled out),
  // with the link already closed: on the link's watch thread, or on the
  // thread of the exchange that found it first (its lock still held).
  std::function<void()> on_disconnect;

 private:
  class Session;

  // Builds the request from the device data of the connection it goes out
  // on; none when that connection has no way to address the device.
  using Request = std::function<std::optional<Bytes>(const HartData&)>;

  static std::optional<std::array<std::uint8_t, 5>> _get_long_address(const HartData& data);
  std::optional<HartFrame> _poll_long(Bytes (*build)(std::span<const std::uint8_t>));
  std::optional<HartFrame> _send(const Request& request);
  std::optional<HartFrame> _exchange(Session& session, std::uint64_t generation, std::span<const std::uint8_t> frame);
  static Status _set_rx_mode(Session& session);
  static Status _set_tx_mode(Session& session);
  static Status _read_response(Session& session, Bytes& received, std::chrono::duration<double> timeout);
  void _log_transaction(std::uint64_t generation, Json entry, const HartFrame* accepted = nullptr);
  std::shared_ptr<Session> _take_session(const Session* only = nullptr);
  void _on_port_gone(const std::weak_ptr<Session>& gone, const Error& error);

  PortOpener _opener;
  WallClock _wall_clock;
  PreciseWaiter _waiter;  // the turnaround waits
  std::mutex _lock;  // serialises exchanges

  // Guards everything below; held only for copies and short updates.
  mutable std::mutex _state_mutex;
  std::shared_ptr<Session> _session;
  // The last session taken out of use; alive while an exchange still holds it.
  std::weak_ptr<Session> _closing_session;
  std::string _port_name;
  HartData _hart_data;
  std::deque<Json> _transactions;
  std::uint64_t _generation = 0;  // counts successful connects; an exchange
                                  // from an earlier one records nothing
  static constexpr std::size_t _max_transactions = 200;
};

}  // namespace qv
