// The manager's core and its text-link side: construction, the event loop and
// the clients, broadcasts, the terminal log, the snapshot and the history; the
// primary connect and disconnect, streaming, terminal exchanges, the identity
// query and the routing of received lines.
#include "manager/device_manager.hpp"

#include "common/format.hpp"
#include "manager/events.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace qv {

using SteadyClock = std::chrono::steady_clock;

DeviceManager::DeviceManager(std::optional<std::filesystem::path> log_directory, PortOpeners openers,
                             std::int64_t max_records_per_file)
    : logger(std::move(log_directory), max_records_per_file),
      serial(std::move(openers.serial)),
      hart(std::move(openers.hart)),
      modbus(std::move(openers.modbus)) {
  serial.on_line_received = [this](const std::string& line) { _on_line(line); };
  serial.on_error = [this](const std::string& text) { _on_error(text); };
  serial.on_disconnect = [this] { _on_serial_disconnect(); };
  modbus.on_measurement = [this](const ModbusMeasurement& measurement) { _on_modbus_measurement(measurement); };
  modbus.on_error = [this](const std::string& text) { _on_error(text); };
  modbus.on_disconnect = [this] { _on_modbus_disconnect(); };
  hart.on_error = [this](const std::string& text) { _on_error(text); };
  hart.on_disconnect = [this] { _on_hart_disconnect(); };
}

DeviceManager::~DeviceManager() {
  std::vector<Poller> pollers;
  {
    std::unique_lock poll(_poll_mutex);
    is_streaming = false;
    _stop_poller_locked(poll);
    pollers = std::move(_old_pollers);
  }
  for (Poller& poller : pollers) poller.thread.join();
  // The links' threads call back into this manager: end them while its
  // locks and records still exist.
  serial.disconnect();
  modbus.disconnect();
  hart.disconnect();
}

// ---------------------------------------------------------------------------
// Event loop, clients, broadcast

void DeviceManager::set_event_loop(LoopPost loop) {
  auto shared = loop ? std::make_shared<const LoopPost>(std::move(loop)) : nullptr;
  // Waits for broadcasts that took the old loop to finish handing over: once
  // this returns, the loop given back may go away.
  std::unique_lock in_use(_loop_in_use);
  std::lock_guard clients(_clients_mutex);
  _loop = std::move(shared);
}

void DeviceManager::register_ws(std::shared_ptr<LiveClient> client) {
  std::lock_guard clients(_clients_mutex);
  if (std::find(_ws_clients->begin(), _ws_clients->end(), client) != _ws_clients->end()) return;
  auto next = std::make_shared<ClientList>(*_ws_clients);
  next->push_back(std::move(client));
  _ws_clients = std::move(next);
}

void DeviceManager::unregister_ws(const std::shared_ptr<LiveClient>& client) {
  std::lock_guard clients(_clients_mutex);
  auto found = std::find(_ws_clients->begin(), _ws_clients->end(), client);
  if (found == _ws_clients->end()) return;
  auto next = std::make_shared<ClientList>(*_ws_clients);
  next->erase(next->begin() + (found - _ws_clients->begin()));
  _ws_clients = std::move(next);
}

void DeviceManager::set_event_observer(EventObserver observer) {
  auto shared = observer ? std::make_shared<const EventObserver>(std::move(observer)) : nullptr;
  std::lock_guard clients(_clients_mutex);
  _observer = std::move(shared);
}

void DeviceManager::_broadcast(const Json& message) { _broadcast(std::span<const Json>(&message, 1)); }

void DeviceManager::_broadcast(std::span<const Json> messages) {
  std::shared_lock in_use(_loop_in_use);
  std::shared_ptr<const ClientList> clients;
  std::shared_ptr<const LoopPost> loop;
  std::shared_ptr<const EventObserver> observer;
  {
    std::lock_guard lock(_clients_mutex);
    clients = _ws_clients;
    loop = _loop;
    observer = _observer;
  }
  const bool to_pages = loop && !clients->empty();
  if (!to_pages && !observer) return;
  using Texts = std::vector<std::shared_ptr<const std::string>>;
  Texts made;
  made.reserve(messages.size());
  for (const Json& message : messages) {
    made.push_back(std::make_shared<const std::string>(to_event_json(message)));
    if (observer) (*observer)(message, made.back());
  }
  if (!to_pages) return;
  const auto texts = std::make_shared<const Texts>(std::move(made));
  std::lock_guard hand_over(_hand_over_mutex);
  for (const auto& client : *clients) {
    // A page that has gone by the time the loop runs this gets nothing. The
    // texts go out in one task of the loop, so nothing comes between them.
    std::weak_ptr<LiveClient> target = client;
    bool handed_over = (*loop)([target, texts] {
      if (auto live = target.lock()) {
        for (const auto& text : *texts) live->send(text);
      }
    });
    if (!handed_over) unregister_ws(client);
  }
}

// ---------------------------------------------------------------------------
// Terminal log, snapshot, history

namespace {

std::string terminal_text(std::string_view text) {
  if (text.size() <= DeviceManager::MAX_TERMINAL_TEXT_BYTES) return std::string(text);
  std::size_t cut = DeviceManager::MAX_TERMINAL_TEXT_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // inside a character
  return std::string(text.substr(0, cut)) + "\n[cut: " + std::to_string(text.size()) + " bytes in all]";
}

}  // namespace

void DeviceManager::_log_terminal(std::string_view kind, std::string_view text) {
  TerminalEntry entry{hms_local(Clock::now()), std::string(kind), terminal_text(text)};
  Json message = Json::object();
  message["time"] = entry.time;
  message["kind"] = entry.kind;
  message["text"] = entry.text;
  std::lock_guard state(_state_mutex);
  _terminal_log.push_back(std::move(entry));
  if (_terminal_log.size() > MAX_TERMINAL_LOG) _terminal_log.pop_front();
  _terminal_log_text.reset();
  ++_terminal_log_version;
  // Under the lock, so pages receive entries in the order of the log.
  _broadcast(events::terminal(message));
}

Json DeviceManager::_terminal_log_json(const std::deque<TerminalEntry>& entries) {
  Json log = Json::array();
  for (const TerminalEntry& entry : entries) {
    Json item = Json::object();
    item["time"] = entry.time;
    item["kind"] = entry.kind;
    item["text"] = entry.text;
    log.push_back(std::move(item));
  }
  return log;
}

DeviceManager::StateParts DeviceManager::_state_parts(bool want_text) const {
  const bool serial_connected = serial.is_connected();
  const std::string serial_port = serial.port_name();
  const bool modbus_connected = modbus.is_connected();
  const std::string modbus_port = modbus.port_name();
  const bool hart_connected = hart.is_connected();
  const std::optional<ModbusMeasurement> modbus_latest = modbus.latest();
  const std::optional<double> pv_range = modbus.pv_range();
  const std::optional<double> pv_damping = modbus.pv_damping();

  StateParts parts;
  Json& head = parts.head;
  head = Json::object();
  head["primary_connected"] = serial_connected || modbus_connected;
  std::optional<DeviceInfo> info;
  std::optional<Measurement> newest;
  std::size_t count = 0;
  {
    std::lock_guard lock(_state_mutex);
    head["primary_mode"] = primary_mode;
    info = device_info;
    newest = latest;
    count = measurements.size();
    if (want_text) parts.terminal_log_text = _terminal_log_text;
    if (!parts.terminal_log_text) parts.terminal_log = _terminal_log;
    parts.terminal_log_version = _terminal_log_version;
  }
  head["primary_port"] = !serial_port.empty() ? serial_port : modbus_port;
  head["hart_connected"] = hart_connected;
  head["hart_port"] = hart.port_name();
  head["streaming"] = is_streaming.load();
  head["modbus_polling"] = modbus.is_polling();
  head["device_info"] = info ? info->to_dict() : Json(nullptr);
  head["latest"] = newest ? newest->to_dict() : Json(nullptr);
  head["measurement_count"] = count;
  head["logging"] = logger.status();

  Json& tail = parts.tail;
  tail = Json::object();
  tail["hart_data"] = hart_connected ? hart.hart_data().to_dict() : Json(nullptr);
  tail["modbus_latest"] = modbus_latest ? modbus_latest->to_dict() : Json(nullptr);
  if (pv_range) {
    Json settings = Json::object();
    settings["pv_range"] = *pv_range;
    settings["pv_damping"] = pv_damping ? Json(*pv_damping) : Json(nullptr);
    tail["modbus_settings"] = std::move(settings);
  } else {
    tail["modbus_settings"] = nullptr;
  }
  return parts;
}

Json DeviceManager::get_state() const {
  StateParts parts = _state_parts(false);
  Json state = std::move(parts.head);
  state["terminal_log"] = _terminal_log_json(parts.terminal_log);
  for (auto& [key, value] : parts.tail.items()) state[key] = std::move(value);
  return state;
}

std::string DeviceManager::get_state_text() const {
  StateParts parts = _state_parts(true);
  if (!parts.terminal_log_text) {
    // Rendered outside the lock; kept unless the log changed meanwhile.
    parts.terminal_log_text =
        std::make_shared<const std::string>(to_compact_json(_terminal_log_json(parts.terminal_log)));
    std::lock_guard lock(_state_mutex);
    if (_terminal_log_version == parts.terminal_log_version) _terminal_log_text = parts.terminal_log_text;
  }
  // The parts joined into one object: {head...,"terminal_log":[...],tail...}
  std::string text = to_compact_json(parts.head);
  text.pop_back();
  text += ",\"terminal_log\":";
  text += *parts.terminal_log_text;
  text += ',';
  const std::string tail = to_compact_json(parts.tail);
  text.append(tail, 1, std::string::npos);
  return text;
}

Json DeviceManager::get_history(std::int64_t limit) const {
  std::vector<Measurement> selected;
  {
    std::lock_guard lock(_state_mutex);
    std::size_t keep = measurements.size();
    if (limit > 0 && static_cast<std::uint64_t>(limit) < keep) keep = static_cast<std::size_t>(limit);
    selected.assign(measurements.end() - static_cast<std::ptrdiff_t>(keep), measurements.end());
  }
  Json history = Json::array();
  for (const Measurement& measurement : selected) history.push_back(measurement.to_dict());
  return history;
}

// ---------------------------------------------------------------------------
// Primary link

bool DeviceManager::connect_primary(const std::string& port, const std::string& mode) {
  std::uint64_t epoch = 0;
  {
    std::lock_guard primary(_primary_mutex);
    _close_primary_locked();
    if (mode == MODE_MODBUS) {
      // Sends nothing to the device: polling and the settings wait for the pages.
      if (!modbus.connect(port, DEFAULT_SLAVE_ADDRESS)) return false;
      std::lock_guard state(_state_mutex);
      // A poller started meanwhile may already have found the port gone.
      if (!modbus.is_connected()) return false;
      primary_mode = mode;
      ++_link_epoch;
      _broadcast(events::connection(true, mode, port));
      return true;
    }
    if (!serial.connect(port)) return false;
    {
      std::lock_guard state(_state_mutex);
      // The reader may already have lost the port and reported it; its
      // report set "none", which must stand.
      if (!serial.is_connected()) return false;
      primary_mode = mode;
      epoch = ++_link_epoch;
    }
    serial.send(std::string(CMD_LOG_STOP));
  }
  // Not under _primary_mutex: a disconnect during the pause goes ahead.
  std::this_thread::sleep_for(LOG_STOP_PAUSE);
  std::lock_guard state(_state_mutex);
  // A disconnect, another connect or the loss of the port during the pause
  // leaves this connect without a link to report.
  if (epoch != _link_epoch || !serial.is_connected()) return false;
  _broadcast(events::connection(true, mode, port));
  return true;
}

void DeviceManager::disconnect_primary() {
  std::lock_guard primary(_primary_mutex);
  _close_primary_locked();
}

void DeviceManager::_close_primary_locked() {
  bool modbus_mode = false;
  {
    std::lock_guard state(_state_mutex);
    modbus_mode = primary_mode == MODE_MODBUS;
  }
  if (modbus_mode) {
    modbus.disconnect();  // stops the poller, whose reports take the manager's locks
  } else {
    stop_streaming();
    serial.disconnect();  // waits for the reader, which takes the manager's locks
  }
  std::lock_guard state(_state_mutex);
  primary_mode = MODE_NONE;
  device_info.reset();
  ++_link_epoch;
  _broadcast(events::connection_closed());
}

// On the reader thread, which has closed its port already. A reader that
// outlived the wait of a disconnect reports after the primary link has moved
// on, to Modbus or to a new text port that is open: its report concerns a
// port no longer in use and changes nothing, neither the mode nor the new
// link's streaming. The mode is tested and set under one hold of
// _state_mutex, so that no connect comes in between, and _poll_mutex keeps
// streaming from starting or stopping meanwhile.
void DeviceManager::_on_serial_disconnect() {
  std::unique_lock poll(_poll_mutex);
  {
    std::lock_guard state(_state_mutex);
    if (primary_mode == MODE_MODBUS || serial.is_connected()) return;
    is_streaming = false;
    primary_mode = MODE_NONE;
    ++_link_epoch;
    _broadcast(events::connection_closed());
  }
  _stop_poller_locked(poll);
}

// ---------------------------------------------------------------------------
// Streaming

void DeviceManager::start_streaming(std::int64_t interval) {
  std::unique_lock poll(_poll_mutex);
  if (!serial.is_connected()) return;
  _stop_poller_locked(poll);
  is_streaming = true;
  _poll_interval = std::clamp(interval, MIN_POLL_INTERVAL_S, MAX_POLL_INTERVAL_S);
  _poll_thread.thread = std::thread(&DeviceManager::_poll_loop, this, _poll_generation, _poll_thread.finished);
  // Under _poll_mutex, which the new poller takes before its first send, so
  // this message goes out before any measurement the poller asks for.
  _broadcast(events::streaming(true));
}

void DeviceManager::stop_streaming() {
  std::unique_lock poll(_poll_mutex);
  if (!serial.is_connected() && !is_streaming) return;
  is_streaming = false;
  _stop_poller_locked(poll);
  _broadcast(events::streaming(false));
}

// Ends the current poller at once (it wakes from its pause and sees the new
// generation), keeps its thread to be joined, and joins those that have ended.
void DeviceManager::_stop_poller_locked(std::unique_lock<std::mutex>&) {
  ++_poll_generation;
  _poll_wake.notify_all();
  if (_poll_thread.thread.joinable()) _old_pollers.push_back(std::exchange(_poll_thread, Poller{}));
  std::erase_if(_old_pollers, [](Poller& poller) {
    if (!poller.finished->load()) return false;
    poller.thread.join();  // it has only to return
    return true;
  });
}

void DeviceManager::_poll_loop(std::uint64_t generation, std::shared_ptr<std::atomic<bool>> finished) {
  auto current = [&] { return generation == _poll_generation && is_streaming && serial.is_connected(); };
  for (;;) {
    {
      std::lock_guard send(_poll_send_mutex);
      {
        std::lock_guard poll(_poll_mutex);
        if (!current()) break;
      }
      serial.send(std::string(CMD_LOG_CSV));
    }
    std::unique_lock poll(_poll_mutex);
    // The interval is read afresh for every pause.
    if (_poll_wake.wait_for(poll, std::chrono::seconds(_poll_interval.load()),
                            [&] { return generation != _poll_generation; })) {
      break;
    }
  }
  finished->store(true);
}

// ---------------------------------------------------------------------------
// Terminal exchange and identity

std::string DeviceManager::send_command(const std::string& command) {
  // A closed link answers at once, also while an earlier exchange is still
  // waiting out its time.
  if (!serial.is_connected()) return {};
  std::lock_guard exchange(_exchange_mutex);
  if (!serial.is_connected()) return {};
  _log_terminal("tx", command);
  {
    std::lock_guard response(_response_mutex);
    _response_lines.clear();
    _response_quiet_until.reset();
    _collecting_response = true;
  }
  serial.send(command);
  const auto timeout_at = SteadyClock::now() + RESPONSE_TIMEOUT;

  std::vector<std::string> lines;
  {
    std::unique_lock response(_response_mutex);
    for (;;) {
      auto until = _response_quiet_until ? std::min(timeout_at, *_response_quiet_until) : timeout_at;
      if (SteadyClock::now() >= until) break;
      _response_event.wait_until(response, until);
    }
    _collecting_response = false;
    _response_quiet_until.reset();
    lines.swap(_response_lines);
  }

  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  if (!text.empty()) _log_terminal("rx", text);
  return text;
}

std::optional<DeviceInfo> DeviceManager::get_device_info() {
  std::uint64_t epoch = 0;
  {
    std::lock_guard state(_state_mutex);
    epoch = _link_epoch;
  }
  const std::string response = send_command(std::string(CMD_VERSION));
  std::lock_guard state(_state_mutex);
  // An answer of a link that was closed or replaced meanwhile is no identity
  // of what is connected now.
  if (!response.empty() && epoch == _link_epoch) {
    device_info = parse_version_response(response);
    _broadcast(events::device_info(*device_info));
  }
  return device_info;
}

// ---------------------------------------------------------------------------
// Line routing and link reports

void DeviceManager::_on_line(const std::string& line) {
  if (is_csv_line(line)) {
    if (std::optional<Measurement> measurement = parse_csv_line(line)) _handle_measurement(*measurement);
    return;
  }
  {
    std::lock_guard response(_response_mutex);
    if (_collecting_response) {
      _response_lines.push_back(line);
      _response_quiet_until = SteadyClock::now() + RESPONSE_QUIET;
      _response_event.notify_all();
      return;
    }
  }
  _log_terminal("rx", line);
}

// The log writes happen outside the manager's locks, so a slow disk never
// holds a snapshot (and with it the event loop). A row that could not be
// written costs only its row: the measurement still goes out.
void DeviceManager::_handle_measurement(const Measurement& measurement) {
  std::int64_t previous = 0;
  {
    std::lock_guard state(_state_mutex);
    previous = _last_timestamp_ms;
  }
  if (measurement.timestamp_ms < REBOOT_NEW_BELOW_MS && previous > REBOOT_PREVIOUS_ABOVE_MS &&
      logger.is_logging()) {
    _report_log_failure(logger.log_unavailable());
  }
  {
    std::lock_guard state(_state_mutex);
    _last_timestamp_ms = measurement.timestamp_ms;
    latest = measurement;
    measurements.push_back(measurement);
    if (measurements.size() > MAX_HISTORY) measurements.pop_front();
  }
  // A written row's log_status goes out immediately before the measurement,
  // in one broadcast, so that no other thread's message comes between them.
  std::array<Json, 2> messages;  // [log_status,] measurement
  std::size_t first = 1;
  if (logger.is_logging()) {
    const DataLogger::Outcome logged = logger.log(measurement);
    _report_log_failure(logged);
    if (logged.written) {
      messages[0] = events::log_status(logger.status());
      first = 0;
    }
  }
  messages[1] = events::measurement(measurement);
  _broadcast(std::span<const Json>(messages).subspan(first));
}

void DeviceManager::_report_log_failure(const DataLogger::Outcome& outcome) {
  if (outcome.failure) _on_error("Log error: " + *outcome.failure);
}

void DeviceManager::_on_error(const std::string& text) {
  _log_terminal("error", text);
  _broadcast(events::error(text));
}

}  // namespace qv
