// The serial port on POSIX terminals (termios), with non-blocking I/O waited
// for by poll() against deadlines, so every operation keeps its time-out and
// close() from another thread can wake a waiting read.
#include "serial/serial_port.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace qv {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool is_gone_errno(int e) { return e == EIO || e == ENXIO || e == ENODEV; }

Error os_error(int e) { return Error{std::strerror(e), is_gone_errno(e)}; }

Error closed_error() { return Error{"Port is closed"}; }

constexpr std::size_t READ_AHEAD_BYTES = 4096;

speed_t speed_of(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
  }
}

tcflag_t size_flag(int data_bits) {
  switch (data_bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// Milliseconds left until `deadline`, rounded up so a wait never ends early.
int poll_timeout(SteadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Status configure(int fd, const SerialSettings& s) {
  speed_t speed = speed_of(s.baud);
  if (speed == B0) return Error{"Unsupported baud rate " + std::to_string(s.baud)};
  if (s.data_bits < 5 || s.data_bits > 8) return Error{"Unsupported data bits " + std::to_string(s.data_bits)};
  if (s.stop_bits != 1 && s.stop_bits != 2) return Error{"Unsupported stop bits " + std::to_string(s.stop_bits)};

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return os_error(errno);
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  // Stick parity too: a device keeps its settings between opens, and one left
  // by another program would turn odd parity into a parity bit always 1.
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  tio.c_cflag |= size_flag(s.data_bits);
  if (s.stop_bits == 2) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return os_error(errno);
  if (s.parity != Parity::none) tio.c_cflag |= PARENB;
  if (s.parity == Parity::odd) tio.c_cflag |= PARODD;
  if (::tcsetattr(fd, TCSANOW, &tio) == 0) return ok_status();
  const int err = errno;
  // The C library reads the setting back and calls a parity that did not
  // stick invalid. A pseudo-terminal has no wire and drops the parity bit:
  // a port that holds everything else that was asked for serves as it is.
  termios held{};
  if (err == EINVAL && ::tcgetattr(fd, &held) == 0 && (held.c_cflag & ~PARENB) == (tio.c_cflag & ~PARENB) &&
      ::cfgetispeed(&held) == speed && ::cfgetospeed(&held) == speed) {
    return ok_status();
  }
  return os_error(err);
}

// The exclusive mark belongs to the terminal, not to this fd: lift it before
// closing, or the port stays locked while anyone else still holds it open.
void release(int fd) {
  ::ioctl(fd, TIOCNXCL);
  ::close(fd);
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(int fd, int wake_fd, const SerialSettings& settings)
      : fd_(fd), wake_fd_(wake_fd), settings_(settings) {}
  ~PosixSerialPort() override { close(); }

  bool is_open() const override { return open_.load(); }

  void close() override {
    if (!open_.exchange(false)) return;
    // Wake any thread waiting in poll(); the counter stays non-zero, so every
    // later wait ends at once. Then wait for those threads to leave the fd.
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    std::unique_lock lock(fd_mutex_);
    release(fd_);
    ::close(wake_fd_);
    fd_ = -1;
    wake_fd_ = -1;
  }

  Result<std::size_t> bytes_waiting() override {
    auto lock = hold();
    if (!lock) return closed_error();
    // Bytes read ahead are taken first; the driver's are counted once they are gone.
    if (ahead_at_ < ahead_end_) return ahead_end_ - ahead_at_;
    int count = 0;
    if (::ioctl(fd_, FIONREAD, &count) != 0) return os_error(errno);
    return static_cast<std::size_t>(count);
  }

  // The driver is asked for a whole buffer's worth even when fewer bytes are
  // wanted (a reader told that none are waiting asks for one): the rest is
  // kept for the next calls, which then cost no system call.
  Result<Bytes> read(std::size_t max) override {
    auto lock = hold();
    if (!lock) return closed_error();
    if (max == 0) return Bytes{};
    if (ahead_at_ == ahead_end_) {
      if (max >= ahead_.size()) {
        Bytes out(max);
        auto got = read_some(out.data(), out.size());
        if (!got) return got.error();
        out.resize(*got);
        return out;
      }
      auto got = read_some(ahead_.data(), ahead_.size());
      if (!got) return got.error();
      ahead_at_ = 0;
      ahead_end_ = *got;
    }
    const std::size_t n = std::min(max, ahead_end_ - ahead_at_);
    Bytes out(ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_at_),
              ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_at_ + n));
    ahead_at_ += n;
    return out;
  }

  Status write(std::span<const std::uint8_t> bytes) override {
    // One caller at a time, so the bytes of each request stay together.
    std::lock_guard writing(write_mutex_);
    auto lock = hold();
    if (!lock) return closed_error();
    const auto deadline = SteadyClock::now() + settings_.write_timeout;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return os_error(errno);
      auto ready = wait_for(POLLOUT, deadline);
      if (!ready) return ready.error();
      if (!*ready) return Error{"Write timed out"};
    }
    return ok_status();
  }

  Status drain() override {
    auto lock = hold();
    if (!lock) return closed_error();
    while (::tcdrain(fd_) != 0) {
      if (errno != EINTR) return os_error(errno);
    }
    return ok_status();
  }

  Status discard_input() override {
    auto lock = hold();
    if (!lock) return closed_error();
    ahead_at_ = ahead_end_ = 0;
    if (::tcflush(fd_, TCIFLUSH) != 0) return os_error(errno);
    return ok_status();
  }

  Status set_rts(bool on) override { return set_modem_line(TIOCM_RTS, on); }
  Status set_dtr(bool on) override { return set_modem_line(TIOCM_DTR, on); }

  std::optional<Error> wait_gone() override {
    auto lock = hold();
    if (!lock) return std::nullopt;
    for (;;) {
      // No events asked for: poll() still reports a hang-up and an error.
      pollfd fds[2] = {{fd_, 0, 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL)) return std::nullopt;
      // What the next read would say of a hung-up line.
      if (fds[0].revents & (POLLHUP | POLLERR)) return os_error(EIO);
    }
  }

 private:
  // Up to `size` bytes from the driver into `into`: as soon as one is there,
  // or none when the read time-out passes.
  Result<std::size_t> read_some(std::uint8_t* into, std::size_t size) {
    const auto deadline = SteadyClock::now() + settings_.read_timeout;
    for (;;) {
      ssize_t n = ::read(fd_, into, size);
      if (n > 0) return static_cast<std::size_t>(n);
      // With VMIN 1 an idle non-blocking read gives EAGAIN; end of file means
      // the device went away (a USB adapter pulled out, a hang-up).
      if (n == 0) return Error{"Device disconnected", true};
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return os_error(errno);
      auto ready = wait_for(POLLIN, deadline);
      if (!ready) return ready.error();
      if (!*ready) return std::size_t{0};
    }
  }

  // Keeps the fd open for one operation; empty once the port is closed, so no
  // new operation queues up in front of a waiting close().
  std::shared_lock<std::shared_mutex> hold() {
    if (!open_) return {};
    std::shared_lock lock(fd_mutex_);
    if (fd_ < 0) lock.unlock();
    return lock;
  }

  Status set_modem_line(int line, bool on) {
    auto lock = hold();
    if (!lock) return closed_error();
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line) != 0) return os_error(errno);
    return ok_status();
  }

  // Waits until the fd is ready for `events` (true) or the deadline passes
  // (false). A hang-up, a device error or close() is an Error. Called with
  // fd_mutex_ held shared.
  Result<bool> wait_for(short events, SteadyClock::time_point deadline) {
    for (;;) {
      pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, poll_timeout(deadline));
      if (r < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (fds[1].revents != 0) return closed_error();
      if (fds[0].revents & events) return true;
      if (fds[0].revents & POLLNVAL) return closed_error();
      if (fds[0].revents & (POLLHUP | POLLERR)) return Error{"Device hung up", true};
      if (SteadyClock::now() >= deadline) return false;
    }
  }

  // fd_ and wake_fd_ change only in close(), under the exclusive lock; every
  // operation holds the shared lock while it uses them.
  mutable std::shared_mutex fd_mutex_;
  std::mutex write_mutex_;
  int fd_;
  int wake_fd_;
  std::atomic<bool> open_{true};
  const SerialSettings settings_;
  // Read from the driver but not yet taken: ahead_[ahead_at_, ahead_end_).
  // Reads, counts and discards come from one thread at a time (writes may
  // come beside them and never touch it).
  std::array<std::uint8_t, READ_AHEAD_BYTES> ahead_{};
  std::size_t ahead_at_ = 0;
  std::size_t ahead_end_ = 0;
};

}  // namespace

Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string& name, const SerialSettings& settings) {
  // The system would read the name only up to a NUL and open another device.
  if (name.find('\0') != std::string::npos) return Error{"Not a serial port name"};
  // The wake-up descriptor first: once the port is marked exclusive only its
  // configuration can still fail.
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return os_error(errno);
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Error e = os_error(errno);
    ::close(wake_fd);
    return e;
  }
  // Keep other programs from opening the same port while we hold it.
  Status st = ok_status();
  if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) st = os_error(errno);
  if (st) st = configure(fd, settings);
  if (!st) {
    release(fd);
    ::close(wake_fd);
    return st.error();
  }
  return std::unique_ptr<SerialPort>(std::make_unique<PosixSerialPort>(fd, wake_fd, settings));
}

}  // namespace qv
