// The analyzer's text command line over a serial port: command lines out,
// received text cut into lines on a reader thread and handed to the owner.
#pragma once

#include "common/json.hpp"
#include "serial/serial_port.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv {

class SerialConnection {
 public:
  static constexpr int DEFAULT_BAUD = 9600;
  // Longest line text, counted after stripping; a longer line, or one of
  // more than twice this before stripping, is dropped up to its LF.
  static constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

  explicit SerialConnection(PortOpener opener = native_port_opener());
  ~SerialConnection();
  SerialConnection(const SerialConnection&) = delete;
  SerialConnection& operator=(const SerialConnection&) = delete;

  // Every port of the machine with an identifying description.
  static Json list_ports();

  // Closes an open port first. True when the port is open and the reader runs.
  bool connect(const std::string& port, int baud = DEFAULT_BAUD);
  // Harmless when closed; calls no hook. Waits at most 2.0 s for the reader.
  void disconnect();
  // Writes the text and CR LF as UTF-8 in one write request; nothing when closed.
  void send(const std::string& text);
  // Writes the bytes unchanged in one write request; nothing when closed.
  void send_raw(std::span<const std::uint8_t> bytes);

  bool is_connected() const;
  // Empty when closed, and once the reader has ended on its own.
  std::string port_name() const;

  // Set by the owner before the first connect. on_line_received and
  // on_disconnect run on the reader thread; on_error on the reader thread for
  // read failures and on the caller's thread otherwise. No lock of this link
  // is held while a hook runs, but the hooks must not call disconnect.
  std::function<void(const std::string&)> on_line_received;
  std::function<void(const std::string&)> on_error;
  std::function<void()> on_disconnect;

 private:
  struct Session;

  void _disconnect();
  void _read_loop(const std::shared_ptr<Session>& session);
  void _take_lines(std::string& buffer, bool& discarding, Session& session);
  void _write(std::span<const std::uint8_t> bytes);
  void _report(const std::string& text);

  PortOpener opener_;
  // Orders connect and disconnect against each other; held while a
  // disconnect waits for its reader, never while a hook runs.
  std::mutex control_mutex_;
  // Guards session_, reader_ and port_name_; held only briefly.
  mutable std::mutex state_mutex_;
  std::shared_ptr<Session> session_;
  std::thread reader_;
  std::string port_name_;
  // Readers that outlived the wait of a disconnect; joined on destruction.
  std::vector<std::pair<std::shared_ptr<Session>, std::thread>> stray_readers_;
};

}  // namespace qv
