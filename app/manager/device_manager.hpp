// The one coordinator of the tool: owns every device link and the CSV logger,
// routes what the links deliver, keeps the measurement history and the
// terminal log, answers with the state snapshot and broadcasts event messages
// to every page on the live channel.
//
// The text link's side is device_manager.cpp; the Modbus side lives in
// device_manager_modbus.cpp and the HART side in device_manager_hart.cpp, all
// members of this one class and sharing its guarded state and _broadcast.
#pragma once

#include "common/json.hpp"
#include "common/live_channel.hpp"
#include "hart/hart_conn.hpp"
#include "logging/data_logger.hpp"
#include "modbus/modbus_conn.hpp"
#include "protocol/protocol.hpp"
#include "serial/serial_conn.hpp"
#include "serial/serial_port.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv {

// Sees every event message as it is broadcast, with its live-channel text.
// Called on the broadcasting thread, under the manager's locks: it must only
// hand the message on, never wait.
using EventObserver = std::function<void(const Json& message, const std::shared_ptr<const std::string>& text)>;

// How each link opens its port; tests hand in their own.
struct PortOpeners {
  PortOpener serial = native_port_opener();
  PortOpener hart = native_port_opener();
  PortOpener modbus = native_port_opener();
};

class DeviceManager {
 public:
  static constexpr std::string_view MODE_NONE = "none";
  static constexpr std::string_view MODE_USB = "usb";
  static constexpr std::string_view MODE_RS485_TERMINAL = "rs485_terminal";
  static constexpr std::string_view MODE_MODBUS = "modbus";

  static constexpr std::size_t MAX_HISTORY = 1000;
  static constexpr std::size_t MAX_TERMINAL_LOG = 500;
  // A terminal entry keeps at most this much of its text, cut at a character
  // boundary and followed by a line "[cut: N bytes in all]", so that the
  // snapshot stays small whatever the device sends.
  static constexpr std::size_t MAX_TERMINAL_TEXT_BYTES = 4096;

  static constexpr std::chrono::milliseconds LOG_STOP_PAUSE{500};
  static constexpr std::chrono::milliseconds RESPONSE_TIMEOUT{3000};
  static constexpr std::chrono::milliseconds RESPONSE_QUIET{500};
  static constexpr std::int64_t MIN_POLL_INTERVAL_S = 1;
  // Longest pause of the streaming poller; longer intervals are cut to it so
  // that the wait's deadline stays within the clock's range.
  static constexpr std::int64_t MAX_POLL_INTERVAL_S = 86400;
  // Reboot gap test: the new counter below this, the previous above the other.
  static constexpr std::int64_t REBOOT_NEW_BELOW_MS = 60000;
  static constexpr std::int64_t REBOOT_PREVIOUS_ABOVE_MS = 120000;

  // Creates the links and the logger (in `log_directory`, or the default
  // folder; a smaller file size serves tests) and attaches the handlers;
  // opens nothing, starts no thread.
  explicit DeviceManager(std::optional<std::filesystem::path> log_directory = std::nullopt,
                         PortOpeners openers = {},
                         std::int64_t max_records_per_file = DataLogger::MAX_RECORDS_PER_FILE);
  // Ends the streaming poller and closes the links.
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // ---- Core: event loop, clients, snapshot, history (device_manager.cpp) ----

  // Until this is called every broadcast is dropped; an empty LoopPost hands
  // the loop back (the server is going away) and broadcasts are dropped again.
  void set_event_loop(LoopPost loop);
  void register_ws(std::shared_ptr<LiveClient> client);
  // Harmless for a client that is not registered.
  void unregister_ws(const std::shared_ptr<LiveClient>& client);
  // One observer beside the pages (the MQTT publisher); an empty one removes it.
  void set_event_observer(EventObserver observer);

  // The fifteen-key state snapshot, built afresh.
  Json get_state() const;
  // The same in the compact form of the HTTP answers. The terminal log's part
  // is rendered once per change of the log, so that pages asking for the
  // state again and again cost little while the log stands still.
  std::string get_state_text() const;
  // The newest `limit` measurement objects, oldest first; the whole history
  // for a limit of 0 or less.
  Json get_history(std::int64_t limit = 500) const;

  // ---- Text link (device_manager.cpp) ----

  // Closes whatever was open, then opens the primary link in `mode`. Every
  // mode but "modbus" opens the text link, sends "log stop" and pauses 0.5 s.
  // True if the link opened and is still the one in use after the pause.
  bool connect_primary(const std::string& port, const std::string& mode);
  // Stops streaming (text modes), closes the primary link, clears the identity.
  void disconnect_primary();
  // Starts the poller that sends "log csv" every `interval` seconds (at least
  // 1), replacing one that runs; nothing while the text link is closed.
  void start_streaming(std::int64_t interval = 1);
  // Ends the poller at once.
  void stop_streaming();
  // One terminal exchange: the command out, its answer lines collected until
  // 0.5 s pass without one or 3.0 s after the send. Exchanges run one after
  // another. Empty when the link is closed or nothing came.
  std::string send_command(const std::string& command);
  // Asks for "version" and stores the identity when an answer came.
  std::optional<DeviceInfo> get_device_info();

  // ---- Modbus side (device_manager_modbus.cpp) ----
  void modbus_start_polling(double interval = 1.0);
  void modbus_stop_polling();
  std::optional<ModbusSettings> modbus_read_settings();
  bool modbus_write_pv_range(double value);
  bool modbus_write_pv_damping(double value);

  // ---- HART side (device_manager_hart.cpp) ----
  bool connect_hart(const std::string& port);
  void disconnect_hart();
  std::optional<Json> hart_cmd0(int polling_address = 0);
  std::optional<Json> hart_cmd1();
  std::optional<Json> hart_cmd2();
  std::optional<Json> hart_cmd3();
  std::optional<Json> hart_cmd147();
  std::optional<Json> hart_cmd151();
  static Json _frame_to_dict(const HartFrame& frame);

  // Hands one event message to the event loop for every client; never waits.
  void _broadcast(const Json& message);
  // The same for several messages that every page receives one after
  // another, with no message of another thread between them.
  void _broadcast(std::span<const Json> messages);
  // Appends a terminal entry (its text cut to MAX_TERMINAL_TEXT_BYTES) and
  // broadcasts it.
  void _log_terminal(std::string_view kind, std::string_view text);

  // Link hooks (public so tests can drive them; the links call them).
  void _on_line(const std::string& line);
  void _on_error(const std::string& text);
  void _on_serial_disconnect();
  void _on_modbus_measurement(const ModbusMeasurement& measurement);
  void _on_modbus_disconnect();
  void _on_hart_disconnect();

  // The logger and the links (declared last): created once, opened and
  // closed, never replaced. Each guards itself; the routes use them directly
  // where the manager adds nothing.
  DataLogger logger;

 private:
  using ClientList = std::vector<std::shared_ptr<LiveClient>>;

  // One started streaming poller.
  struct Poller {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  };

  struct TerminalEntry {
    std::string time;
    std::string kind;
    std::string text;
  };

  // Guarded by _state_mutex.
  std::string primary_mode{MODE_NONE};

  // Guarded by _state_mutex, like primary_mode and _last_timestamp_ms.
  std::optional<DeviceInfo> device_info;
  std::deque<Measurement> measurements;
  std::optional<Measurement> latest;
  std::atomic<bool> is_streaming{false};
  std::deque<TerminalEntry> _terminal_log;
  // The terminal log in compact JSON, kept until the log changes; guarded by
  // _state_mutex like the version that counts the changes.
  mutable std::shared_ptr<const std::string> _terminal_log_text;
  std::uint64_t _terminal_log_version = 0;

  // The response being collected; guarded by _response_mutex. The quiet
  // timer is the deadline _response_quiet_until, armed by each response line
  // and cleared when an exchange starts or ends, so no timer outlives its
  // exchange; _response_event wakes the waiting exchange.
  std::vector<std::string> _response_lines;
  std::condition_variable _response_event;
  bool _collecting_response = false;
  std::optional<std::chrono::steady_clock::time_point> _response_quiet_until;

  // Guarded by _clients_mutex. The list is replaced, never changed in place,
  // so a broadcast takes it without copying the clients.
  std::shared_ptr<const ClientList> _ws_clients = std::make_shared<const ClientList>();
  std::shared_ptr<const LoopPost> _loop;
  std::shared_ptr<const EventObserver> _observer;

  std::int64_t _last_timestamp_ms = 0;

  // Guarded by _poll_mutex.
  Poller _poll_thread;
  std::atomic<std::int64_t> _poll_interval{1};
  std::vector<Poller> _old_pollers;
  std::uint64_t _poll_generation = 0;  // bumped by every start and stop
  std::condition_variable _poll_wake;

  // Guards the manager's own records: mode, identity, history, latest, the
  // terminal log and the last counter. Broadcasts that report a change are
  // made under it, so pages see changes in the order the records took them.
  // Never held while waiting for another thread.
  mutable std::mutex _state_mutex;
  mutable std::mutex _clients_mutex;
  // Held shared by every broadcast while it uses the loop it took, and
  // exclusively while the loop is replaced; taken before _clients_mutex.
  std::shared_mutex _loop_in_use;
  // Held while a broadcast hands its messages over for every page, so that
  // every page is given the messages of all threads in one order: another
  // thread's message waits, never gets in between two pages' copies. Taken
  // after _loop_in_use and before _clients_mutex; the observer is called
  // outside it.
  std::mutex _hand_over_mutex;
  std::mutex _response_mutex;
  // Terminal exchanges run one after another.
  std::mutex _exchange_mutex;
  // Orders connects and disconnects of the primary link; held while a link
  // opens or closes (which may wait for its reader or poller), never by a
  // link's own threads.
  std::mutex _primary_mutex;
  // Counts changes of the primary link (connect, disconnect, loss); guarded
  // by _state_mutex. A connect whose pause saw a change reports no success.
  std::uint64_t _link_epoch = 0;
  // Orders connects and disconnects of the HART link with their reports, so
  // the last report pages get tells the link as it is.
  std::mutex _hart_mutex;
  std::mutex _poll_mutex;
  // Held by a poller across its check and its send, so pollers never send at
  // the same time and a replaced poller sends nothing after its in-flight line.
  std::mutex _poll_send_mutex;

  void _close_primary_locked();
  void _disconnect_hart_locked();
  void _stop_poller_locked(std::unique_lock<std::mutex>& poll_lock);
  void _poll_loop(std::uint64_t generation, std::shared_ptr<std::atomic<bool>> finished);
  // The snapshot as the keys before the terminal log, the log, and the keys
  // after it.
  struct StateParts {
    Json head;
    std::deque<TerminalEntry> terminal_log;
    std::shared_ptr<const std::string> terminal_log_text;  // when asked for and kept
    std::uint64_t terminal_log_version = 0;
    Json tail;
  };
  StateParts _state_parts(bool want_text) const;
  void _handle_measurement(const Measurement& measurement);
  // A failure of the logger that it hands out for reporting, as an error.
  void _report_log_failure(const DataLogger::Outcome& outcome);
  static Json _terminal_log_json(const std::deque<TerminalEntry>& entries);

 public:
  // Declared after everything their threads use through the hooks, so they
  // are destroyed first: a reader still inside a hook when the destructor
  // gave up waiting for it is joined while the manager's records exist.
  SerialConnection serial;
  HartConnection hart;
  ModbusConnection modbus;
};

}  // namespace qv
