// A stand-in analyzer for the browser tests: opens a pseudo-terminal pair, prints the path of its
// slave side on standard output, and answers on the master side like a QV-270-K would.
//
//   fake_analyzer            the analyzer's text command line ("log stop", "log csv", "version",
//                            and a few free commands: "ping", "multi", "html")
//   fake_analyzer --modbus   the analyzer as Modbus RTU slave 1 (input registers, coils, the two
//                            holding-register settings, writes of the settings)
//
// It ends when its standard input closes, so a test that dies never leaves it behind.
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// --- the text command line -------------------------------------------------------------------

class TextAnalyzer {
 public:
  explicit TextAnalyzer(int fd) : fd_(fd) {}

  void feed(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      const char c = static_cast<char>(data[i]);
      if (c == '\r' || c == '\n') {
        answer(trim(pending_));
        pending_.clear();
      } else {
        pending_.push_back(c);
      }
    }
  }

 private:
  static std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
  }

  void send_line(std::string_view line) {
    std::string out(line);
    out += "\r\n";
    write_all(fd_, out.data(), out.size());
  }

  void answer(const std::string& command) {
    if (command.empty()) return;
    if (command == "log stop") {
      send_line("Logging stopped");
    } else if (command == "log csv") {
      send_line(measurement_line());
    } else if (command == "version") {
      send_line("+------------------------------+");
      send_line("| Product: QV-270-K            |");
      send_line("| Version: 2.4.1               |");
      send_line("| Git Hash: 9f3c2ab            |");
      send_line("| Built: 2025-01-15 10:20:30   |");
      send_line("| UID: 0042-ABCD-77            |");
      send_line("+------------------------------+");
    } else if (command == "ping") {
      send_line("pong");
    } else if (command == "multi") {
      send_line("line one");
      send_line("line two");
      send_line("line three");
    } else if (command == "html") {
      send_line("<b>not bold</b> & <img src=x onerror=alert(1)>");
    } else {
      send_line("Unknown command: " + command);
    }
  }

  // An INV line: counter, capacitance, water cut, process and board temperature, current,
  // status (percent of range), output voltage, DIP switches.
  std::string measurement_line() {
    const double k = static_cast<double>(count_);
    const double water_cut = 20.0 + 5.0 * std::sin(k / 4.0);
    const double process_temp = 40.0 + 2.0 * std::cos(k / 6.0);
    std::array<char, 160> buf{};
    std::snprintf(buf.data(), buf.size(), "> %lld,%.3f,%.3f,%.2f,%.2f,%.3f,%.2f,%.3f,3",
                  static_cast<long long>(5000 + 1000 * count_), 100.0 + water_cut / 10.0,
                  water_cut, process_temp, 35.5, 4.0 + 16.0 * water_cut / 100.0, water_cut,
                  2.5);
    ++count_;
    return buf.data();
  }

  int fd_;
  std::string pending_;
  long long count_ = 0;
};

// --- Modbus RTU slave 1 ----------------------------------------------------------------------

std::uint16_t crc16(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                                : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

class ModbusAnalyzer {
 public:
  explicit ModbusAnalyzer(int fd) : fd_(fd) {
    set_float(holding_, 0, 50.0F);  // PV range
    set_float(holding_, 2, 2.5F);   // PV damping
  }

  void feed(const std::uint8_t* data, std::size_t size) {
    buffer_.insert(buffer_.end(), data, data + size);
    while (!buffer_.empty()) {
      const std::size_t need = request_length();
      if (need == 0) {  // not a request we know: resynchronise on the next byte
        buffer_.erase(buffer_.begin());
        continue;
      }
      if (buffer_.size() < need) return;
      const Bytes request(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(need));
      const std::uint16_t crc = crc16(request.data(), need - 2);
      if (request[need - 2] != (crc & 0xFF) || request[need - 1] != (crc >> 8)) {
        buffer_.erase(buffer_.begin());
        continue;
      }
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(need));
      answer(request);
    }
  }

 private:
  static void set_float(std::array<std::uint16_t, 8>& regs, std::size_t at, float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    regs[at] = static_cast<std::uint16_t>(bits >> 16);
    regs[at + 1] = static_cast<std::uint16_t>(bits & 0xFFFF);
  }

  // Length of the request at the front of the buffer, 0 when it cannot be one.
  std::size_t request_length() const {
    if (buffer_[0] != 0x01) return 0;
    if (buffer_.size() < 2) return 2;
    switch (buffer_[1]) {
      case 0x01:
      case 0x03:
      case 0x04:
      case 0x06:
        return 8;
      case 0x10:
        return buffer_.size() < 7 ? 7 : 9 + static_cast<std::size_t>(buffer_[6]);
      default:
        return 0;
    }
  }

  void reply(Bytes frame) {
    const std::uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    write_all(fd_, frame.data(), frame.size());  // one write: the master reads until a pause
  }

  void reply_registers(std::uint8_t fc, const std::array<std::uint16_t, 8>& regs,
                       std::size_t start, std::size_t count) {
    if (start + count > regs.size()) return reply({0x01, static_cast<std::uint8_t>(fc | 0x80), 0x02});
    Bytes frame{0x01, fc, static_cast<std::uint8_t>(2 * count)};
    for (std::size_t i = start; i < start + count; ++i) {
      frame.push_back(static_cast<std::uint8_t>(regs[i] >> 8));
      frame.push_back(static_cast<std::uint8_t>(regs[i] & 0xFF));
    }
    reply(std::move(frame));
  }

  void answer(const Bytes& rq) {
    const std::size_t start = (static_cast<std::size_t>(rq[2]) << 8) | rq[3];
    const std::size_t count = (static_cast<std::size_t>(rq[4]) << 8) | rq[5];
    switch (rq[1]) {
      case 0x04: {
        const double k = static_cast<double>(reads_++);
        std::array<std::uint16_t, 8> input{};
        set_float(input, 0, static_cast<float>(23.5 + std::sin(k / 3.0)));  // water cut
        set_float(input, 2, 41.25F);                                       // process temp
        set_float(input, 4, 112.75F);                                      // capacitance
        set_float(input, 6, 3.1F);                                         // dielectric
        return reply_registers(0x04, input, start, count);
      }
      case 0x03:
        return reply_registers(0x03, holding_, start, count);
      case 0x01:
        // online, temperature valid, capacitance valid; no water detected
        return reply({0x01, 0x01, 0x01, 0x0D});
      case 0x10: {
        if (start + count > holding_.size()) return reply({0x01, 0x90, 0x02});
        for (std::size_t i = 0; i < count; ++i)
          holding_[start + i] = static_cast<std::uint16_t>((rq[7 + 2 * i] << 8) | rq[8 + 2 * i]);
        return reply({0x01, 0x10, rq[2], rq[3], rq[4], rq[5]});
      }
      case 0x06:
        if (start >= holding_.size()) return reply({0x01, 0x86, 0x02});
        holding_[start] = static_cast<std::uint16_t>(count);
        return reply({rq.begin(), rq.begin() + 6});
      default:
        return reply({0x01, static_cast<std::uint8_t>(rq[1] | 0x80), 0x01});
    }
  }

  int fd_;
  Bytes buffer_;
  std::array<std::uint16_t, 8> holding_{};
  long long reads_ = 0;
};

template <typename Analyzer>
int serve(int master, Analyzer& analyzer) {
  std::array<pollfd, 2> fds{pollfd{master, POLLIN, 0}, pollfd{STDIN_FILENO, POLLIN, 0}};
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
      if (n <= 0) return 0;  // the test has gone
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(master, buf.data(), buf.size());
      if (n > 0) analyzer.feed(buf.data(), static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool modbus = argc > 1 && std::string_view(argv[1]) == "--modbus";
  int master = -1;
  int slave = -1;
  std::array<char, 256> name{};
  if (::openpty(&master, &slave, name.data(), nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  // Raw line discipline, so no echo and no CR translation before the tool configures the port.
  // The slave stays open here so the master never sees a hang-up while the tool reopens it.
  termios tio{};
  ::tcgetattr(slave, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave, TCSANOW, &tio);

  std::printf("%s\n", name.data());
  std::fflush(stdout);

  if (modbus) {
    ModbusAnalyzer analyzer(master);
    return serve(master, analyzer);
  }
  TextAnalyzer analyzer(master);
  return serve(master, analyzer);
}
