// A real Modbus RTU slave (libmodbus) serving the analyzer's register map on
// a pseudo-terminal, reached through a second pseudo-terminal whose bridge
// thread copies whole frames between the two and misbehaves on request:
// silence, a corrupted CRC, an answer cut by a pause, an unplugged port.
#pragma once

#include <modbus/modbus.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

namespace qv::test {

class ModbusSlave {
 public:
  enum class Fault { none, silent, silent_coils, corrupt_crc, cut_answer };

  // The values the slave starts with.
  static constexpr float WATER_CUT = 42.5f;
  static constexpr float PROCESS_TEMP = 21.75f;
  static constexpr float CAPACITANCE = 123.456f;
  static constexpr float DIELECTRIC = 2.5f;
  static constexpr float PV_RANGE = 10.0f;
  static constexpr float PV_DAMPING = 0.1f;
  static constexpr bool COILS[4] = {true, false, true, true};

  ModbusSlave() {
    slave_side_ = open_pty();
    link_side_ = open_pty();
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");

    map_ = modbus_mapping_new(4, 0, 4, 8);
    set_float(map_->tab_input_registers, 0, WATER_CUT);
    set_float(map_->tab_input_registers, 2, PROCESS_TEMP);
    set_float(map_->tab_input_registers, 4, CAPACITANCE);
    set_float(map_->tab_input_registers, 6, DIELECTRIC);
    set_float(map_->tab_registers, 0, PV_RANGE);
    set_float(map_->tab_registers, 2, PV_DAMPING);
    for (int i = 0; i < 4; ++i) map_->tab_bits[i] = COILS[i];

    ctx_ = modbus_new_rtu(slave_side_.name.c_str(), 9600, 'N', 8, 1);
    if (!ctx_ || modbus_set_slave(ctx_, 1) != 0 || modbus_connect(ctx_) != 0) {
      throw std::runtime_error("libmodbus slave did not start");
    }
    // Wake up now and then to see whether the test is over.
    modbus_set_indication_timeout(ctx_, 0, 50'000);
    server_ = std::thread([this] { serve(); });
    bridge_ = std::thread([this] { bridge(); });
  }

  ~ModbusSlave() {
    stop_ = true;
    wake();
    server_.join();
    bridge_.join();
    modbus_close(ctx_);
    modbus_free(ctx_);
    modbus_mapping_free(map_);
    close_pty(slave_side_);
    close_pty(link_side_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  ModbusSlave(const ModbusSlave&) = delete;
  ModbusSlave& operator=(const ModbusSlave&) = delete;

  // The port the link opens.
  std::string port() const {
    std::lock_guard lock(mutex_);
    return link_side_.name;
  }

  void set_fault(Fault fault) { fault_ = fault; }
  // Hold every answer back this long, within the master's answer window.
  void set_answer_delay(std::chrono::milliseconds delay) { answer_delay_ms_ = static_cast<int>(delay.count()); }
  // Answer every write with exception 3 (Illegal Data Value).
  void refuse_writes(bool refuse) { refuse_writes_ = refuse; }

  float holding_float(int reg) const {
    std::lock_guard lock(map_mutex_);
    auto bits = (static_cast<std::uint32_t>(map_->tab_registers[reg]) << 16) | map_->tab_registers[reg + 1];
    return std::bit_cast<float>(bits);
  }

  // Requests that reached the bridge (dropped ones included), and answers it passed on.
  std::size_t requests_seen() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool wait_requests(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_ >= n; });
  }
  bool wait_answers(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answers_ >= n; });
  }
  std::size_t answers_sent() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

  // The adapter is pulled out: every handle on the link's terminal but the
  // link's own is closed, so its port sees a hang-up.
  void unplug() {
    std::unique_lock lock(mutex_);
    unplug_requested_ = true;
    wake();
    changed_.wait(lock, [&] { return !unplug_requested_; });
  }
  // A new adapter: a fresh terminal for the link; returns its name.
  std::string replug() {
    Pty fresh = open_pty();
    std::lock_guard lock(mutex_);
    link_side_ = fresh;
    wake();
    return link_side_.name;
  }

 private:
  struct Pty {
    int master = -1;
    int slave = -1;  // held open so the terminal lives while ports come and go
    std::string name;
  };

  static Pty open_pty() {
    Pty p;
    char name[256] = {};
    if (::openpty(&p.master, &p.slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::fcntl(p.master, F_SETFL, ::fcntl(p.master, F_GETFL) | O_NONBLOCK);
    p.name = name;
    return p;
  }
  static void close_pty(Pty& p) {
    if (p.master >= 0) ::close(p.master);
    if (p.slave >= 0) ::close(p.slave);
    p = Pty{};
  }
  static void set_float(std::uint16_t* regs, int at, float value) {
    auto bits = std::bit_cast<std::uint32_t>(value);
    regs[at] = static_cast<std::uint16_t>(bits >> 16);
    regs[at + 1] = static_cast<std::uint16_t>(bits & 0xFFFF);
  }

  void wake() {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }

  void serve() {
    std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_) {
      int n = modbus_receive(ctx_, query);
      if (n <= 0) continue;
      std::lock_guard lock(map_mutex_);
      if (refuse_writes_ && query[1] == 16) {
        modbus_reply_exception(ctx_, query, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
      } else {
        modbus_reply(ctx_, query, n, map_);
      }
    }
  }

  // Length of the frame at the start of `buf`, or 0 while it is incomplete.
  static std::size_t request_length(const std::vector<std::uint8_t>& buf) {
    if (buf.size() < 2) return 0;
    if (buf[1] == 16) return buf.size() < 7 ? 0 : 9u + buf[6];
    return 8;
  }
  static std::size_t answer_length(const std::vector<std::uint8_t>& buf) {
    if (buf.size() < 3) return 0;
    if (buf[1] & 0x80) return 5;
    if (buf[1] <= 4) return 5u + buf[2];
    return 8;
  }

  static void write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, data, n);
      if (w > 0) {
        data += w;
        n -= static_cast<std::size_t>(w);
      } else if (w < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else if (!(w < 0 && errno == EINTR)) {
        return;
      }
    }
  }

  static void drain_into(int fd, std::vector<std::uint8_t>& buf) {
    std::uint8_t chunk[512];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.insert(buf.end(), chunk, chunk + n);
    }
  }

  void pass_request(std::vector<std::uint8_t> frame) {
    Fault fault = fault_;
    bool drop = fault == Fault::silent || (fault == Fault::silent_coils && frame[1] == 1);
    {
      std::lock_guard lock(mutex_);
      ++requests_;
    }
    changed_.notify_all();
    if (!drop) write_all(slave_side_.master, frame.data(), frame.size());
  }

  void pass_answer(int link_master, std::vector<std::uint8_t> frame) {
    Fault fault = fault_;
    std::this_thread::sleep_for(std::chrono::milliseconds(answer_delay_ms_.load()));
    if (fault == Fault::corrupt_crc) frame.back() ^= 0xFF;
    if (fault == Fault::cut_answer) {
      // Past the master's fixed pause, so it is already collecting when the pause inside comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
      write_all(link_master, frame.data(), 3);
      // Far past the master's 5 ms quiet gap, so a late reader still sees the
      // cut, and the tail still inside its 550 ms from the request.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      write_all(link_master, frame.data() + 3, frame.size() - 3);
    } else {
      write_all(link_master, frame.data(), frame.size());
    }
    {
      std::lock_guard lock(mutex_);
      ++answers_;
    }
    changed_.notify_all();
  }

  void bridge() {
    std::vector<std::uint8_t> from_link, from_slave;
    while (!stop_) {
      int link_master;
      {
        std::lock_guard lock(mutex_);
        if (unplug_requested_) {
          close_pty(link_side_);
          from_link.clear();
          unplug_requested_ = false;
          changed_.notify_all();
        }
        link_master = link_side_.master;
      }
      pollfd fds[3] = {{wake_[0], POLLIN, 0}, {slave_side_.master, POLLIN, 0}, {link_master, POLLIN, 0}};
      ::poll(fds, link_master >= 0 ? 3 : 2, 100);
      char sink[64];
      while (::read(wake_[0], sink, sizeof sink) > 0) {
      }
      if (link_master >= 0) drain_into(link_master, from_link);
      drain_into(slave_side_.master, from_slave);
      for (std::size_t n; (n = request_length(from_link)) && from_link.size() >= n;) {
        pass_request({from_link.begin(), from_link.begin() + static_cast<std::ptrdiff_t>(n)});
        from_link.erase(from_link.begin(), from_link.begin() + static_cast<std::ptrdiff_t>(n));
      }
      for (std::size_t n; (n = answer_length(from_slave)) && from_slave.size() >= n;) {
        std::vector<std::uint8_t> frame(from_slave.begin(), from_slave.begin() + static_cast<std::ptrdiff_t>(n));
        from_slave.erase(from_slave.begin(), from_slave.begin() + static_cast<std::ptrdiff_t>(n));
        if (link_master >= 0) pass_answer(link_master, std::move(frame));
      }
    }
  }

  mutable std::mutex mutex_;  // link_side_, the counters, the unplug request
  std::condition_variable changed_;
  Pty slave_side_;
  Pty link_side_;
  int wake_[2] = {-1, -1};
  std::size_t requests_ = 0;
  std::size_t answers_ = 0;
  bool unplug_requested_ = false;

  mutable std::mutex map_mutex_;
  modbus_mapping_t* map_ = nullptr;
  modbus_t* ctx_ = nullptr;
  std::atomic<Fault> fault_{Fault::none};
  std::atomic<bool> refuse_writes_{false};
  std::atomic<int> answer_delay_ms_{0};
  std::atomic<bool> stop_{false};
  std::thread server_;
  std::thread bridge_;
};

}  // namespace qv::test
