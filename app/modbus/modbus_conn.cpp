#include "modbus/modbus_conn.hpp"

#include "common/format.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace qv {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto ANSWER_PAUSE = 50ms;      // between the request and the first look for an answer
constexpr auto ANSWER_WINDOW = 500ms;    // for the answer after that pause
constexpr auto QUIET_GAP = 5ms;          // without new bytes ends the answer
constexpr auto IDLE_LOOK = 10ms;         // between looks while nothing has come
constexpr auto COIL_READ_GAP = 20ms;     // between the register read and the coil read
constexpr auto POLLER_STOP_WAIT = 3000ms;

SerialSettings link_settings() {
  return SerialSettings{.baud = DEFAULT_BAUDRATE,
                        .data_bits = 8,
                        .parity = Parity::none,
                        .stop_bits = 1,
                        .read_timeout = 500ms,
                        .write_timeout = 1000ms};
}

double milliseconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double sane_interval(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0.0) return 0.0;
  return std::min(seconds, ModbusConnection::MAX_POLL_INTERVAL_S);
}

}  // namespace

Json ModbusSettings::to_dict() const {
  Json j;
  j["pv_range"] = rounded(pv_range, 2);
  j["pv_damping"] = rounded(pv_damping, 2);
  return j;
}

void ModbusConnection::TicketMutex::lock() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void ModbusConnection::TicketMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

ModbusConnection::ModbusConnection(PortOpener opener) : _opener(std::move(opener)) {}

ModbusConnection::~ModbusConnection() {
  disconnect();
  std::unique_lock lock(_poll_mutex);
  // Pollers that outlived stop_polling's wait end on their own stop flag; they use this object.
  _poll_cv.wait(lock, [&] {
    return std::all_of(_stopped_pollers.begin(), _stopped_pollers.end(), [](const auto& p) { return p->finished; });
  });
  _reap_pollers(lock);
}

bool ModbusConnection::connect(const std::string& port_name, int slave_address) {
  if (slave_address < 0 || slave_address > 255) throw std::out_of_range("Modbus slave address outside 0..255");
  std::string failure;
  {
    std::lock_guard lifecycle(_lifecycle_mutex);
    _disconnect();
    auto opened = _opener(port_name, link_settings());
    if (opened) {
      std::shared_ptr<SerialPort> port(std::move(*opened));
      {
        std::lock_guard state(_state_mutex);
        _port = port;
        _port_name = port_name;
        _slave_address = slave_address;
        _latest.reset();
        _pv_range.reset();
        _pv_damping.reset();
        _transactions.clear();
      }
      _watch = std::make_unique<GoneWatch>(port, [this, gone = std::weak_ptr<SerialPort>(port)](const Error& error) {
        _on_port_gone(gone, error);
      });
      return true;
    }
    failure = "Modbus: Failed to open " + port_name + ": " + opened.error().text;
  }
  if (on_error) on_error(failure);
  return false;
}

void ModbusConnection::disconnect() {
  std::lock_guard lifecycle(_lifecycle_mutex);
  _disconnect();
}

void ModbusConnection::_disconnect() {
  // Set first, so a poll on the wire ends after its current exchange.
  _closing = true;
  stop_polling();
  {
    std::lock_guard exchange(_lock);
    std::shared_ptr<SerialPort> port;
    {
      std::lock_guard state(_state_mutex);
      port = std::move(_port);
      _port_name.clear();
    }
    if (port && port->is_open()) port->close();
  }
  _watch.reset();  // its port is closed, so it ends at once
  _closing = false;
}

// On the watch's thread: the device went away between exchanges (or during
// one, which then finds it too; the first to take the port out reports).
void ModbusConnection::_on_port_gone(const std::weak_ptr<SerialPort>& gone, const Error& error) {
  std::shared_ptr<SerialPort> port = gone.lock();
  if (!port) return;
  std::optional<std::string> loss;
  {
    std::lock_guard exchange(_lock);
    if (!_closing) loss = _drop_port(port, error);
  }
  if (loss) _report_loss(*loss);
}

bool ModbusConnection::is_connected() const {
  std::lock_guard state(_state_mutex);
  return _port && _port->is_open();
}

std::string ModbusConnection::port_name() const {
  std::lock_guard state(_state_mutex);
  return _port_name;
}

bool ModbusConnection::is_polling() const { return _polling; }

std::optional<ModbusMeasurement> ModbusConnection::latest() const {
  std::lock_guard state(_state_mutex);
  return _latest;
}

std::optional<double> ModbusConnection::pv_range() const {
  std::lock_guard state(_state_mutex);
  return _pv_range;
}

std::optional<double> ModbusConnection::pv_damping() const {
  std::lock_guard state(_state_mutex);
  return _pv_damping;
}

void ModbusConnection::_record(ModbusTransaction transaction) {
  std::lock_guard state(_state_mutex);
  _transactions.push_back(std::move(transaction));
  if (_transactions.size() > MAX_TRANSACTIONS) _transactions.pop_front();
}

// Takes a port that has gone away out of use, ends its polling and closes
// it; for the one caller that did, the loss's report. Called with _lock held,
// so no exchange is using the port and no connect can come in between: the
// poller ended is always the lost port's, never one a later connect started.
// A poller in a long pause is woken and ends without a report of its own.
std::optional<std::string> ModbusConnection::_drop_port(const std::shared_ptr<SerialPort>& port, const Error& error) {
  std::string name;
  {
    std::lock_guard state(_state_mutex);
    if (_port != port) return std::nullopt;
    _port.reset();
    name = std::exchange(_port_name, {});
  }
  {
    std::unique_lock lock(_poll_mutex);
    _retire_poller(lock);
  }
  port->close();
  return "Modbus: Lost " + name + ": " + error.text;
}

ModbusConnection::ExchangeHold::~ExchangeHold() {
  auto loss = std::exchange(link_._loss, std::nullopt);
  link_._lock.unlock();
  if (loss) link_._report_loss(*loss);
}

void ModbusConnection::_report_loss(const std::string& text) {
  if (on_error) on_error(text);
  if (on_disconnect) on_disconnect();
}

std::optional<Frame> ModbusConnection::_transact(const Frame& tx_frame, const std::string& description) {
  std::shared_ptr<SerialPort> port;
  {
    std::lock_guard state(_state_mutex);
    if (!_closing) port = _port;
  }
  if (!port) return std::nullopt;

  const auto start = SteadyClock::now();
  ModbusTransaction t;
  t.timestamp = Clock::now();
  t.tx_frame = tx_frame;
  t.function_code = tx_frame.size() >= 2 ? tx_frame[1] : 0;
  t.description = description;
  Frame rx;
  // Any port failure ends the exchange with the port's text; a port that has
  // gone away is closed as well, so the link reports itself closed.
  auto fail = [&](const Error& error) -> std::optional<Frame> {
    t.error = error.text;
    t.duration_ms = milliseconds_since(start);
    t.rx_frame = rx;
    _record(std::move(t));
    if (error.gone) _loss = _drop_port(port, error);
    return std::nullopt;
  };

  if (Status s = port->discard_input(); !s) return fail(s.error());
  if (Status s = port->write(tx_frame); !s) return fail(s.error());
  if (Status s = port->drain(); !s) return fail(s.error());
  std::this_thread::sleep_for(ANSWER_PAUSE);

  const auto deadline = SteadyClock::now() + ANSWER_WINDOW;
  while (SteadyClock::now() < deadline) {
    auto waiting = port->bytes_waiting();
    if (!waiting) return fail(waiting.error());
    if (*waiting == 0) {
      std::this_thread::sleep_for(IDLE_LOOK);
      continue;
    }
    auto chunk = port->read(*waiting);
    if (!chunk) return fail(chunk.error());
    rx.insert(rx.end(), chunk->begin(), chunk->end());
    std::this_thread::sleep_for(QUIET_GAP);
    auto more = port->bytes_waiting();
    if (!more) return fail(more.error());
    if (*more == 0) break;
  }

  t.duration_ms = milliseconds_since(start);
  t.rx_frame = rx;
  std::optional<Frame> answer;
  if (rx.empty()) {
    t.error = "No response";
  } else if (!check_crc(rx)) {
    t.error = "CRC error";
  } else if (auto exception = parse_exception(rx)) {
    t.error = *exception;
  } else {
    t.success = true;
    answer = rx;
  }
  _record(std::move(t));
  return answer;
}

std::optional<ModbusMeasurement> ModbusConnection::read_measurements() {
  if (!is_connected()) return std::nullopt;
  ExchangeHold exchange(*this);
  const int slave = [&] {
    std::lock_guard state(_state_mutex);
    return _slave_address;
  }();

  auto answer = _transact(build_read_input_registers(slave, INPUT_REG_WATER_CUT, INPUT_REG_COUNT),
                          "Read Input Registers");
  if (!answer) return std::nullopt;
  auto registers = parse_read_registers_response(*answer);
  if (!registers) return std::nullopt;
  ModbusMeasurement m = parse_input_registers_to_measurement(*registers);

  std::this_thread::sleep_for(COIL_READ_GAP);
  auto coil_answer = _transact(build_read_coils(slave, COIL_DEVICE_ONLINE, COIL_COUNT), "Read Coils");
  // A disconnect has begun, or the port went with the coil read: the read is
  // abandoned, not reported with its coils unread after the link has closed.
  if (!coil_answer && (_closing || _loss)) return std::nullopt;
  // A failed coil read leaves the flags false; the measurement still counts.
  if (coil_answer) {
    auto coils = parse_read_coils_response(*coil_answer, COIL_COUNT);
    if (coils && coils->size() >= static_cast<std::size_t>(COIL_COUNT)) {
      m.device_online = (*coils)[COIL_DEVICE_ONLINE];
      m.water_detected = (*coils)[COIL_WATER_DETECTED];
      m.temp_valid = (*coils)[COIL_TEMP_VALID];
      m.cap_valid = (*coils)[COIL_CAP_VALID];
    }
  }

  std::lock_guard state(_state_mutex);
  _latest = m;
  return m;
}

std::optional<ModbusSettings> ModbusConnection::read_holding_registers() {
  if (!is_connected()) return std::nullopt;
  ExchangeHold exchange(*this);
  const int slave = [&] {
    std::lock_guard state(_state_mutex);
    return _slave_address;
  }();

  auto answer = _transact(build_read_holding_registers(slave, HOLDING_REG_PV_RANGE, HOLDING_REG_COUNT),
                          "Read Holding Registers");
  if (!answer) return std::nullopt;
  auto registers = parse_read_registers_response(*answer);
  if (!registers || registers->size() < static_cast<std::size_t>(HOLDING_REG_COUNT)) return std::nullopt;

  ModbusSettings settings{.pv_range = registers_to_float((*registers)[0], (*registers)[1]),
                          .pv_damping = registers_to_float((*registers)[2], (*registers)[3])};
  std::lock_guard state(_state_mutex);
  _pv_range = settings.pv_range;
  _pv_damping = settings.pv_damping;
  return settings;
}

bool ModbusConnection::write_pv_range(double value) {
  return _write_setting(value, 0.1, 100.0, HOLDING_REG_PV_RANGE, "Write PV Range", &ModbusConnection::_pv_range);
}

bool ModbusConnection::write_pv_damping(double value) {
  return _write_setting(value, 0.0, 99.9, HOLDING_REG_PV_DAMPING, "Write PV Damping",
                        &ModbusConnection::_pv_damping);
}

bool ModbusConnection::_write_setting(double value, double lower, double upper, int reg, const char* label,
                                      std::optional<double> ModbusConnection::*setting) {
  if (!is_connected()) return false;
  // In this order a value that is not a number becomes the upper bound.
  const double clamped = std::max(lower, std::min(upper, value));
  ExchangeHold exchange(*this);
  const int slave = [&] {
    std::lock_guard state(_state_mutex);
    return _slave_address;
  }();

  auto answer = _transact(build_write_float(slave, reg, clamped), std::string(label) + " = " + shortest_text(clamped));
  if (!answer || !check_crc(*answer) || ((*answer)[1] & 0x80)) return false;
  std::lock_guard state(_state_mutex);
  this->*setting = clamped;
  return true;
}

Json ModbusConnection::get_transactions(int limit) const {
  std::vector<ModbusTransaction> copy;
  {
    std::lock_guard state(_state_mutex);
    std::size_t skip = 0;
    if (limit > 0 && _transactions.size() > static_cast<std::size_t>(limit)) {
      skip = _transactions.size() - static_cast<std::size_t>(limit);
    }
    copy.assign(_transactions.begin() + static_cast<std::ptrdiff_t>(skip), _transactions.end());
  }
  Json list = Json::array();
  for (const auto& t : copy) list.push_back(t.to_dict());
  return list;
}

void ModbusConnection::start_polling(double interval) {
  std::unique_lock lock(_poll_mutex);
  // A disconnect under way ends polling: a poller started now would poll a
  // port that is about to close.
  if (_poller || _closing || !is_connected()) return;
  _reap_pollers(lock);
  auto poller = std::make_shared<Poller>();
  poller->interval_s = sane_interval(interval);
  _polling = true;
  poller->thread = std::thread(&ModbusConnection::_poll_loop, this, poller);
  _poller = std::move(poller);
}

void ModbusConnection::stop_polling() {
  std::unique_lock lock(_poll_mutex);
  std::shared_ptr<Poller> poller = _poller;
  _retire_poller(lock);
  // From a callback on the poller thread itself: it ends when the callback
  // returns, and is joined by a later start, stop or the destruction.
  if (poller && poller->thread.get_id() != std::this_thread::get_id()) {
    _poll_cv.wait_for(lock, POLLER_STOP_WAIT, [&] { return poller->finished; });
  }
  _reap_pollers(lock);
}

// Ends the current poller for good, at once: it stops at its next look at
// its flag. It is retired before anyone waits for it, so a start or stop
// that comes meanwhile finds no poller, never the same one twice.
void ModbusConnection::_retire_poller(std::unique_lock<std::mutex>& poll_lock) {
  (void)poll_lock;
  _polling = false;
  if (!_poller) return;
  _poller->stop = true;
  _stopped_pollers.push_back(std::move(_poller));
  _poll_cv.notify_all();
}

// Joins the stopped pollers that have ended. Called with _poll_mutex held; a
// poller that has set `finished` needs the mutex no more.
void ModbusConnection::_reap_pollers(std::unique_lock<std::mutex>& poll_lock) {
  (void)poll_lock;
  std::erase_if(_stopped_pollers, [](const std::shared_ptr<Poller>& p) {
    if (!p->finished || p->thread.get_id() == std::this_thread::get_id()) return false;
    p->thread.join();
    return true;
  });
}

void ModbusConnection::_poll_loop(std::shared_ptr<Poller> self) {
  const auto interval = std::chrono::duration<double>(self->interval_s);
  auto stopped = [&] {
    std::lock_guard lock(_poll_mutex);
    return self->stop;
  };
  for (;;) {
    if (stopped() || !is_connected()) break;
    std::optional<ModbusMeasurement> m = read_measurements();
    // A read that outlived the wait of its stop ends after the stop was
    // reported: it hands nothing on.
    if (m && on_measurement && !stopped()) on_measurement(*m);
    std::unique_lock lock(_poll_mutex);
    if (_poll_cv.wait_for(lock, interval, [&] { return self->stop; })) break;
  }

  // A port that reports itself closed though no one closed it has gone away
  // too. Whoever takes a lost port out of use reports it, once; a stopped
  // poller never reports.
  std::shared_ptr<SerialPort> port;
  {
    std::lock_guard state(_state_mutex);
    port = _port;
  }
  std::optional<std::string> loss;
  if (port && !port->is_open()) {
    std::lock_guard exchange(_lock);
    loss = _drop_port(port, Error{"Port is closed"});
  }
  if (loss) _report_loss(*loss);
  std::unique_lock lock(_poll_mutex);
  if (_poller == self) _retire_poller(lock);
  self->finished = true;
  _poll_cv.notify_all();
}

}  // namespace qv
