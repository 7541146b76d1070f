// The Modbus RTU master on the primary serial port: one exchange at a time,
// a log of the last exchanges, and a poller thread for the measurement.
#pragma once

#include "common/json.hpp"
#include "modbus/modbus_protocol.hpp"
#include "serial/gone_watch.hpp"
#include "serial/serial_port.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv {

// The two settings as read from the device; to_dict rounds each to 2 decimals.
struct ModbusSettings {
  double pv_range = 0.0;
  double pv_damping = 0.0;

  Json to_dict() const;
};

class ModbusConnection {
 public:
  static constexpr std::size_t MAX_TRANSACTIONS = 200;
  // Longest pause between two polls; longer intervals are cut to it.
  static constexpr double MAX_POLL_INTERVAL_S = 86400.0;

  explicit ModbusConnection(PortOpener opener = native_port_opener());
  ~ModbusConnection();
  ModbusConnection(const ModbusConnection&) = delete;
  ModbusConnection& operator=(const ModbusConnection&) = delete;

  // Closes an open port first. On failure reports "Modbus: Failed to open
  // <port>: <error>" through on_error and keeps the last connection's data.
  // A slave address outside 0..255 throws std::out_of_range.
  bool connect(const std::string& port_name, int slave_address = DEFAULT_SLAVE_ADDRESS);
  // Stops polling, waits for the exchange on the wire (if any) and closes the
  // port. The log, latest and the settings stay until the next connect.
  void disconnect();

  bool is_connected() const;
  std::string port_name() const;
  bool is_polling() const;
  std::optional<ModbusMeasurement> latest() const;
  std::optional<double> pv_range() const;
  std::optional<double> pv_damping() const;

  // Ignored while polling (the first interval stays) and on a closed link.
  // Negative and non-finite intervals poll back to back, longer than a day
  // waits a day; back-to-back polls still let other callers take their turn.
  void start_polling(double interval = 1.0);
  // Ends the poller for good, waiting at most 3.0 s for it.
  void stop_polling();

  std::optional<ModbusMeasurement> read_measurements();
  std::optional<ModbusSettings> read_holding_registers();
  // Clamped to 0.1..100.0 and 0.0..99.9; true when the device confirmed.
  bool write_pv_range(double value);
  bool write_pv_damping(double value);
  // The newest `limit` records, oldest first; 0 or less gives the whole log.
  Json get_transactions(int limit = 50) const;

  // Attach before use. on_measurement runs on the poller thread; on_disconnect
  // once for each port that goes away, at once, on the thread whose read or
  // write found it (the poller's among them) or, while idle, on the link's
  // watch thread, with its polling already ended. The report comes after the
  // lock is let go, so a connect on another thread can open a new port before
  // it: the link then shows itself connected, and the report concerns the
  // port before. on_error on the thread that called connect, and just before
  // each loss on the thread reporting it, with "Modbus: Lost <port>: <error>".
  // None is called with a lock held.
  std::function<void(const ModbusMeasurement&)> on_measurement;
  std::function<void(const std::string&)> on_error;
  std::function<void()> on_disconnect;

 private:
  // A mutex handed over in arrival order, so a poller polling back to back
  // cannot keep a waiting read or write from its turn.
  class TicketMutex {
   public:
    void lock();
    void unlock();

   private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
  };

  // One poller thread and its own stop flag, so a stopped poller never
  // polls again, even one that outlived the wait of stop_polling.
  struct Poller {
    std::thread thread;
    double interval_s = 1.0;
    bool stop = false;      // guarded by _poll_mutex
    bool finished = false;  // guarded by _poll_mutex
  };

  std::optional<Frame> _transact(const Frame& tx_frame, const std::string& description = "");
  bool _write_setting(double value, double lower, double upper, int reg, const char* label,
                      std::optional<double> ModbusConnection::*setting);
  void _record(ModbusTransaction transaction);
  std::optional<std::string> _drop_port(const std::shared_ptr<SerialPort>& port, const Error& error);
  void _report_loss(const std::string& text);
  void _on_port_gone(const std::weak_ptr<SerialPort>& gone, const Error& error);
  // Holds _lock for one read or write; on release, reports a port that this
  // hold found gone.
  class ExchangeHold {
   public:
    explicit ExchangeHold(ModbusConnection& link) : link_(link) { link_._lock.lock(); }
    ~ExchangeHold();
    ExchangeHold(const ExchangeHold&) = delete;
    ExchangeHold& operator=(const ExchangeHold&) = delete;

   private:
    ModbusConnection& link_;
  };
  void _disconnect();
  void _poll_loop(std::shared_ptr<Poller> self);
  void _retire_poller(std::unique_lock<std::mutex>& poll_lock);
  void _reap_pollers(std::unique_lock<std::mutex>& poll_lock);

  const PortOpener _opener;

  // Guards the port pointer, the name, the address, latest, the settings and
  // the log: short sections only, never held across port I/O.
  mutable std::mutex _state_mutex;
  std::shared_ptr<SerialPort> _port;
  std::string _port_name;
  int _slave_address = DEFAULT_SLAVE_ADDRESS;
  std::optional<ModbusMeasurement> _latest;
  std::optional<double> _pv_range;
  std::optional<double> _pv_damping;
  std::deque<ModbusTransaction> _transactions;

  // Serialises exchanges on the port; a disconnect takes it too, so the port
  // is never closed under an exchange.
  TicketMutex _lock;
  // Set under _lock by the exchange that closed a port gone away: the
  // loss's report text.
  std::optional<std::string> _loss;
  // Set while a disconnect waits for _lock: exchanges queued before it end at once.
  std::atomic<bool> _closing{false};
  // Serialises connect and disconnect against each other.
  std::mutex _lifecycle_mutex;
  // Notices the open port's device going away while idle; guarded by
  // _lifecycle_mutex.
  std::unique_ptr<GoneWatch> _watch;

  // Guards the pollers. _poller is the running one, none once stopped;
  // _polling mirrors it for readers without the mutex. Taken under _lock when
  // a lost port's polling ends, so never held while waiting for _lock.
  mutable std::mutex _poll_mutex;
  std::condition_variable _poll_cv;
  std::atomic<bool> _polling{false};
  std::shared_ptr<Poller> _poller;
  std::vector<std::shared_ptr<Poller>> _stopped_pollers;
};

}  // namespace qv
