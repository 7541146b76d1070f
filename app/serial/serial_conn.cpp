#include "serial/serial_conn.hpp"

#include "common/utf8.hpp"
#include "serial/port_list.hpp"

#include <chrono>
#include <condition_variable>

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr auto READ_TIMEOUT = 100ms;
constexpr auto WRITE_TIMEOUT = 1000ms;
constexpr auto READER_END_WAIT = 2000ms;
constexpr auto FAILURE_PAUSE = 10ms;

// Runs a hook on the reader thread, where a failing hook must not end reading.
template <class F>
bool call_quietly(F&& f) {
  try {
    f();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// What one successful connect opened: the reader holds it too, so the port
// outlives a disconnect that stopped waiting for the reader.
struct SerialConnection::Session {
  explicit Session(std::shared_ptr<SerialPort> p) : port(std::move(p)) {}

  void mark_ended() {
    std::lock_guard lock(mutex);
    ended = true;
    ended_cv.notify_all();
  }
  bool wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return ended_cv.wait_for(lock, timeout, [this] { return ended; });
  }
  bool has_ended() {
    std::lock_guard lock(mutex);
    return ended;
  }

  const std::shared_ptr<SerialPort> port;
  std::atomic<bool> running{true};
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
};

SerialConnection::SerialConnection(PortOpener opener) : opener_(std::move(opener)) {}

SerialConnection::~SerialConnection() {
  std::lock_guard control(control_mutex_);
  _disconnect();
  // The readers use this object's hooks: none may outlive it.
  for (auto& [session, thread] : stray_readers_) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

Json SerialConnection::list_ports() { return port_entries(enumerate_ports()); }

bool SerialConnection::connect(const std::string& port, int baud) {
  std::string failure;
  {
    std::lock_guard control(control_mutex_);
    _disconnect();
    SerialSettings settings;
    settings.baud = baud;
    settings.read_timeout = READ_TIMEOUT;
    settings.write_timeout = WRITE_TIMEOUT;
    auto opened = opener_(port, settings);
    if (opened) {
      std::shared_ptr<SerialPort> p = std::move(*opened);
      // Best-effort: a port without modem lines (a pseudo-terminal) still serves.
      (void)p->set_dtr(true);
      (void)p->set_rts(true);
      auto session = std::make_shared<Session>(std::move(p));
      std::lock_guard state(state_mutex_);
      reader_ = std::thread(&SerialConnection::_read_loop, this, session);
      session_ = std::move(session);
      port_name_ = port;
      return true;
    }
    failure = "Failed to open " + port + ": " + opened.error().text;
  }
  // Outside the lock: the hook may take its owner's locks, and its owner may
  // be inside connect or disconnect on another thread.
  _report(failure);
  return false;
}

void SerialConnection::disconnect() {
  std::lock_guard control(control_mutex_);
  _disconnect();
}

// Called with control_mutex_ held.
void SerialConnection::_disconnect() {
  std::erase_if(stray_readers_, [](auto& stray) {
    if (!stray.first->has_ended()) return false;
    stray.second.join();
    return true;
  });

  std::shared_ptr<Session> session;
  std::thread reader;
  {
    std::lock_guard state(state_mutex_);
    session = std::move(session_);
    reader = std::move(reader_);
    port_name_.clear();
  }
  if (!session) return;
  session->running = false;
  if (reader.joinable()) {
    // A reader that is still inside a hook after the wait is left to end on
    // its own; it finds the port closed and stops without using it.
    if (reader.get_id() != std::this_thread::get_id() && session->wait_ended(READER_END_WAIT)) {
      reader.join();
    } else {
      stray_readers_.emplace_back(session, std::move(reader));
    }
  }
  session->port->close();
}

void SerialConnection::send(const std::string& text) {
  std::string line = text + "\r\n";
  _write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

void SerialConnection::send_raw(std::span<const std::uint8_t> bytes) { _write(bytes); }

void SerialConnection::_write(std::span<const std::uint8_t> bytes) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard state(state_mutex_);
    session = session_;
  }
  if (!session || !session->port->is_open()) return;
  if (Status written = session->port->write(bytes); !written) _report("Write error: " + written.error().text);
}

bool SerialConnection::is_connected() const {
  std::lock_guard state(state_mutex_);
  return session_ && session_->port->is_open();
}

std::string SerialConnection::port_name() const {
  std::lock_guard state(state_mutex_);
  return port_name_;
}

void SerialConnection::_report(const std::string& text) {
  if (on_error) on_error(text);
}

void SerialConnection::_read_loop(const std::shared_ptr<Session>& session) {
  SerialPort& port = *session->port;
  Utf8Decoder decoder;
  std::string buffer;
  bool discarding = false;
  while (session->running && port.is_open()) {
    try {
      auto waiting = port.bytes_waiting();
      auto data = waiting ? port.read(*waiting > 0 ? *waiting : 1) : Result<Bytes>(waiting.error());
      if (!data) {
        if (session->running) call_quietly([&] { _report("Read error: " + data.error().text); });
        break;
      }
      if (data->empty()) continue;
      decoder.feed({reinterpret_cast<const char*>(data->data()), data->size()}, buffer);
      _take_lines(buffer, discarding, *session);
    } catch (...) {
      if (!session->running) break;
      std::this_thread::sleep_for(FAILURE_PAUSE);
    }
  }
  if (session->running) {
    // Ended on its own: close this session's port (never a later one) so the
    // link shows closed and nothing more is written to a dead port, and let
    // go of its name, as the loss report says.
    port.close();
    {
      std::lock_guard state(state_mutex_);
      if (session_ == session) port_name_.clear();
    }
    if (on_disconnect) call_quietly([&] { on_disconnect(); });
  }
  session->mark_ended();
}

// Delivers every complete line in `buffer` and keeps the partial one. A line
// whose text passes MAX_LINE_BYTES once stripped is dropped whole, and so is
// one of more than twice that before stripping (which bounds the buffer):
// once the partial line is known to be such a line it is thrown away and so
// is everything up to the next LF.
void SerialConnection::_take_lines(std::string& buffer, bool& discarding, Session& session) {
  auto over_long = [](std::string_view raw) {
    return raw.size() > MAX_LINE_BYTES && (raw.size() > 2 * MAX_LINE_BYTES || trim_space(raw).size() > MAX_LINE_BYTES);
  };
  std::size_t start = 0;
  for (std::size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1) {
    if (!session.running) return;  // disconnected while a hook ran: deliver no more
    std::string_view raw(buffer.data() + start, lf - start);
    if (discarding) {
      discarding = false;
      continue;
    }
    if (over_long(raw)) continue;
    std::string_view line = trim_space(raw);
    if (line.empty() || !on_line_received) continue;
    if (!call_quietly([&] { on_line_received(std::string(line)); }) && session.running) {
      std::this_thread::sleep_for(FAILURE_PAUSE);  // the line is lost; reading goes on
    }
  }
  buffer.erase(0, start);
  if (over_long(buffer)) {
    buffer.clear();
    discarding = true;
  }
}

}  // namespace qv
