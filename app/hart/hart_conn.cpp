#include "hart/hart_conn.hpp"

#include <condition_variable>
#include <type_traits>

namespace qv {
namespace {

using namespace std::chrono_literals;

const SerialSettings HART_SETTINGS{
    .baud = HartConnection::BAUD,
    .data_bits = 8,
    .parity = Parity::odd,
    .stop_bits = 1,
    .read_timeout = 2000ms,
    .write_timeout = 2000ms,
};

constexpr auto TX_SETTLE = 2ms;            // TX mode to the first byte
constexpr auto TURNAROUND_MARGIN = 10ms;   // after the frame's transmit time
constexpr auto POLL_INTERVAL = 10ms;       // while no bytes are waiting
constexpr std::chrono::duration<double> REPLY_TIMEOUT{1.5};
// A write in flight ends within its 2.0 s time-out; the port closes after it.
constexpr auto CLOSE_WAIT = 2500ms;

const char* const PORT_CLOSED = "Port closed";

SteadyClock::duration transmit_time(std::size_t length) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(
      static_cast<double>(length) * HartConnection::BITS_PER_BYTE / HartConnection::BAUD));
}

double millis_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

}  // namespace

// One open port and the guard around its use. Every port call goes through
// `call`, so a close never overlaps a call and no call follows a close: a
// close asked for while a call is in flight happens when that call returns.
// The exchange holds the session by shared pointer, so the port outlives a
// disconnect that drops it.
class HartConnection::Session {
 public:
  explicit Session(std::unique_ptr<SerialPort> port) : port_(std::move(port)) {}
  ~Session() { close(); }

  // Waits beside the exchanges for the device to go away; the wait ends with
  // the port's close.
  void watch(std::function<void(const Error&)> on_gone) { watch_ = std::make_unique<GoneWatch>(port_, std::move(on_gone)); }
  // Waits for the watch to end; the port must be closed.
  void end_watch() { watch_.reset(); }

  // The port call's result, or the "Port closed" failure once a close is asked for.
  template <class F>
  auto call(F&& f) -> std::invoke_result_t<F, SerialPort&> {
    {
      std::lock_guard lk(m_);
      if (close_requested_) return Error{PORT_CLOSED};
      in_call_ = true;
    }
    auto result = f(*port_);
    std::lock_guard lk(m_);
    in_call_ = false;
    if (!result && result.error().gone && !gone_) gone_ = result.error();
    if (close_requested_) close_locked();
    return result;
  }

  // Asks for the close and does not wait for a call in flight.
  void close() {
    std::lock_guard lk(m_);
    close_requested_ = true;
    cv_.notify_all();
    if (!in_call_) close_locked();
  }

  bool wait_closed(SteadyClock::duration timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return closed_; });
  }

  // The port's own answer, or the last one while a call is in flight (the
  // port is used from one thread at a time).
  bool reports_open() {
    std::lock_guard lk(m_);
    if (close_requested_) return false;
    if (!in_call_) last_open_ = port_->is_open();
    return last_open_;
  }

  // Sleeps until `t`; false at once when a close is asked for.
  bool sleep_until(SteadyClock::time_point t) {
    std::unique_lock lk(m_);
    return !cv_.wait_until(lk, t, [&] { return close_requested_; });
  }

  // Waits until the deadline as precisely as the scheduler allows; false
  // when a close is asked for meanwhile.
  bool wait_until(PreciseWaiter& waiter, SteadyClock::time_point deadline) {
    return waiter.wait_until(deadline, [this](SteadyClock::time_point t) { return sleep_until(t); }) && !closing();
  }

  bool closing() {
    std::lock_guard lk(m_);
    return close_requested_;
  }

  // The error of the first call that found the device gone.
  std::optional<Error> gone() {
    std::lock_guard lk(m_);
    return gone_;
  }

 private:
  void close_locked() {
    if (closed_) return;
    if (port_->is_open()) port_->close();
    closed_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<SerialPort> port_;
  std::mutex m_;
  std::condition_variable cv_;
  bool close_requested_ = false;
  bool in_call_ = false;
  bool closed_ = false;
  bool last_open_ = true;
  std::optional<Error> gone_;
  std::unique_ptr<GoneWatch> watch_;  // last: it ends before the port goes
};

HartConnection::HartConnection(PortOpener opener, WallClock wall_clock)
    : _opener(std::move(opener)), _wall_clock(std::move(wall_clock)) {}

// The watch of the last session may still be reporting its loss, which
// uses this object.
HartConnection::~HartConnection() {
  disconnect();
  std::shared_ptr<Session> last;
  {
    std::lock_guard lk(_state_mutex);
    last = _closing_session.lock();
  }
  if (last && last->wait_closed(CLOSE_WAIT)) last->end_watch();
}

// Takes the open session out of use (only the given one, when one is given).
std::shared_ptr<HartConnection::Session> HartConnection::_take_session(const Session* only) {
  std::lock_guard lk(_state_mutex);
  if (only && _session.get() != only) return nullptr;
  _port_name.clear();
  if (_session) _closing_session = _session;
  return std::exchange(_session, nullptr);
}

// On the watch's thread, or the exchange's that found it first: the session's
// device went away. A session already closed or replaced is not reported.
void HartConnection::_on_port_gone(const std::weak_ptr<Session>& gone, const Error& error) {
  std::shared_ptr<Session> session = gone.lock();
  if (!session) return;
  const std::string name = port_name();
  if (!_take_session(session.get())) return;
  session->close();
  if (on_error) on_error("HART: Lost " + name + ": " + error.text);
  if (on_disconnect) on_disconnect();
}

bool HartConnection::connect(const std::string& port_name) {
  if (auto old = _take_session()) old->close();
  // The port of the last session, closed now or by an earlier disconnect,
  // may still be held by the exchange that was running on it: a port that is
  // opened exclusively opens again only once that exchange lets go.
  std::shared_ptr<Session> closing;
  {
    std::lock_guard lk(_state_mutex);
    closing = _closing_session.lock();
  }
  if (closing) closing->wait_closed(CLOSE_WAIT);

  auto fail = [&](const Error& error) {
    if (on_error) on_error("HART: Failed to open " + port_name + ": " + error.text);
    return false;
  };
  auto opened = _opener(port_name, HART_SETTINGS);
  if (!opened) return fail(opened.error());
  auto session = std::make_shared<Session>(std::move(opened.value()));
  // A port without modem lines cannot drive the modem.
  if (auto rx = _set_rx_mode(*session); !rx) {
    session->close();
    return fail(rx.error());
  }

  std::shared_ptr<Session> replaced;
  {
    std::lock_guard lk(_state_mutex);
    replaced = std::exchange(_session, session);
    _port_name = port_name;
    _hart_data = HartData{};
    _transactions.clear();
    ++_generation;
  }
  // Watched once it is the link's, so a loss found at once is reported.
  session->watch([this, gone = std::weak_ptr<Session>(session)](const Error& error) { _on_port_gone(gone, error); });
  // Another connect that ran at the same time loses its port here.
  if (replaced) replaced->close();
  return true;
}

void HartConnection::disconnect() {
  if (auto session = _take_session()) session->close();
}

bool HartConnection::is_connected() const {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lk(_state_mutex);
    session = _session;
  }
  return session && session->reports_open();
}

std::string HartConnection::port_name() const {
  std::lock_guard lk(_state_mutex);
  return _port_name;
}

Status HartConnection::_set_rx_mode(Session& session) {
  return session.call([](SerialPort& p) {
    auto rts = p.set_rts(false);
    return rts ? p.set_dtr(true) : rts;
  });
}

Status HartConnection::_set_tx_mode(Session& session) {
  return session.call([](SerialPort& p) {
    auto rts = p.set_rts(true);
    return rts ? p.set_dtr(false) : rts;
  });
}

std::optional<HartFrame> HartConnection::send_command(std::span<const std::uint8_t> frame) {
  return _send([frame](const HartData&) -> std::optional<Bytes> { return Bytes(frame.begin(), frame.end()); });
}

// The request is built under the exchange lock, together with taking the
// session and generation: a command that waited across a reconnect addresses
// the new device, or is not sent while that one has no identity yet.
std::optional<HartFrame> HartConnection::_send(const Request& request) {
  if (!is_connected()) return std::nullopt;
  std::lock_guard exchange(_lock);
  std::shared_ptr<Session> session;
  std::uint64_t generation = 0;
  std::optional<Bytes> frame;
  {
    std::lock_guard lk(_state_mutex);
    session = _session;
    generation = _generation;
    frame = request(_hart_data);
  }
  // Closed while waiting for the exchange before, or no identity to address.
  if (!session || !session->reports_open() || !frame) return std::nullopt;
  auto reply = _exchange(*session, generation, *frame);
  // The exchange may find the device gone before the watch does: the same loss.
  if (auto gone = session->gone()) _on_port_gone(session, *gone);
  return reply;
}

std::optional<HartFrame> HartConnection::_exchange(Session& session, std::uint64_t generation,
                                                   std::span<const std::uint8_t> frame) {
  const auto start = SteadyClock::now();
  const std::string time = hms_millis_local(_wall_clock());
  auto entry = [&](const Bytes& rx, bool success, Json duration_ms, const std::string& error) {
    return Json{{"time", time},           {"tx", to_hex(frame)},           {"rx", to_hex(rx)},
                {"success", success}, {"duration_ms", std::move(duration_ms)}, {"error", error}};
  };
  // A port failure ends the exchange with the modem back in RX mode where
  // the port still allows it.
  auto port_failure = [&](const Bytes& rx, const std::string& error) -> std::optional<HartFrame> {
    _set_rx_mode(session);
    _log_transaction(generation, entry(rx, false, rounded(millis_since(start), 1), error));
    return std::nullopt;
  };

  if (auto st = session.call([](SerialPort& p) { return p.discard_input(); }); !st) {
    return port_failure({}, st.error().text);
  }
  if (auto st = _set_tx_mode(session); !st) return port_failure({}, st.error().text);
  if (!session.wait_until(_waiter, SteadyClock::now() + TX_SETTLE)) return port_failure({}, PORT_CLOSED);

  auto written = session.call([&](SerialPort& p) { return p.write(frame); });
  if (written) written = session.call([](SerialPort& p) { return p.drain(); });
  if (!written) {
    _set_rx_mode(session);
    _log_transaction(generation, entry({}, false, 0, written.error().text));
    return std::nullopt;
  }

  if (!session.wait_until(_waiter, SteadyClock::now() + transmit_time(frame.size()) + TURNAROUND_MARGIN)) {
    return port_failure({}, PORT_CLOSED);
  }
  if (auto st = _set_rx_mode(session); !st) return port_failure({}, st.error().text);

  Bytes rx;
  if (auto st = _read_response(session, rx, REPLY_TIMEOUT); !st) return port_failure(rx, st.error().text);
  const Json duration_ms = rounded(millis_since(start), 1);

  if (rx.empty()) {
    _log_transaction(generation, entry(rx, false, duration_ms, "No response"));
    return std::nullopt;
  }
  auto reply = parse_hart_response(rx);
  if (!reply) {
    _log_transaction(generation, entry(rx, false, duration_ms, "Parse failed"));
  } else if (!reply->checksum_valid) {
    _log_transaction(generation, entry(rx, false, duration_ms, "Checksum invalid"));
  } else {
    _log_transaction(generation, entry(rx, true, duration_ms, ""), &*reply);
  }
  return reply;
}

Status HartConnection::_read_response(Session& session, Bytes& received, std::chrono::duration<double> timeout) {
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
  HartReplyAssembler reply;
  Status status = ok_status();
  while (status && !reply.complete() && SteadyClock::now() < deadline) {
    auto waiting = session.call([](SerialPort& p) { return p.bytes_waiting(); });
    if (!waiting) {
      status = waiting.error();
    } else if (*waiting == 0) {
      if (!session.sleep_until(std::min(SteadyClock::now() + POLL_INTERVAL, deadline))) status = Error{PORT_CLOSED};
    } else if (auto got = session.call([&](SerialPort& p) { return p.read(*waiting); }); got) {
      reply.feed(*got);
    } else {
      status = got.error();
    }
  }
  received = reply.bytes();
  // A close asked for during the last read ends the exchange as a failure,
  // as it does during any other call: the link is no longer open.
  if (status && session.closing()) status = Error{PORT_CLOSED};
  return status;
}

void HartConnection::_log_transaction(std::uint64_t generation, Json entry, const HartFrame* accepted) {
  std::lock_guard lk(_state_mutex);
  if (generation != _generation) return;  // a later connect started afresh
  if (accepted) apply_hart_response(_hart_data, *accepted);
  _transactions.push_back(std::move(entry));
  while (_transactions.size() > _max_transactions) _transactions.pop_front();
}

std::optional<std::array<std::uint8_t, 5>> HartConnection::_get_long_address(const HartData& d) {
  if (d.manufacturer_id == 0 && d.device_type == 0) return std::nullopt;
  return std::array<std::uint8_t, 5>{
      static_cast<std::uint8_t>(0x80 | (d.manufacturer_id & 0x3F)),
      static_cast<std::uint8_t>(d.device_type),
      static_cast<std::uint8_t>(d.device_id >> 16),
      static_cast<std::uint8_t>(d.device_id >> 8),
      static_cast<std::uint8_t>(d.device_id),
  };
}

std::optional<HartFrame> HartConnection::poll_cmd0(int polling_address) {
  return send_command(build_cmd0(polling_address));
}

std::optional<HartFrame> HartConnection::_poll_long(Bytes (*build)(std::span<const std::uint8_t>)) {
  return _send([build](const HartData& data) -> std::optional<Bytes> {
    auto address = _get_long_address(data);
    if (!address) return std::nullopt;
    return build(*address);
  });
}

std::optional<HartFrame> HartConnection::poll_cmd1() { return _poll_long(&build_cmd1); }
std::optional<HartFrame> HartConnection::poll_cmd2() { return _poll_long(&build_cmd2); }
std::optional<HartFrame> HartConnection::poll_cmd3() { return _poll_long(&build_cmd3); }
std::optional<HartFrame> HartConnection::poll_cmd147() { return _poll_long(&build_cmd147); }
std::optional<HartFrame> HartConnection::poll_cmd151() { return _poll_long(&build_cmd151); }

HartData HartConnection::hart_data() const {
  std::lock_guard lk(_state_mutex);
  return _hart_data;
}

Json HartConnection::get_transactions(int limit) const {
  std::lock_guard lk(_state_mutex);
  const std::size_t n = _transactions.size();
  const std::size_t skip = limit > 0 && static_cast<std::size_t>(limit) < n ? n - static_cast<std::size_t>(limit) : 0;
  Json entries = Json::array();
  for (std::size_t i = skip; i < n; ++i) entries.push_back(_transactions[i]);
  return entries;
}

}  // namespace qv
