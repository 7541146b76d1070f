/*
 * Serves a simulated line on a POSIX pseudo-terminal and turns SIGINT and SIGTERM into a plain
 * return. Both descriptors of a pair live in one port object: what a master writes to the slave's
 * path comes out of read(), and write() goes the other way. The end signals must be blocked before
 * any thread starts, since a thread that left them unblocked would take them by their default
 * action and end the process before sigtimedwait saw them.
 */
#include "sim/sim_platform.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace qv::sim {
namespace {

Error os_error(int e) { return Error{std::strerror(e)}; }

// The master end of a pseudo-terminal as a serial port: no speed, no modem
// lines; reads wait with poll() against the read time-out.
class PtyMaster final : public SerialPort {
 public:
  // Takes over both descriptors. The slave is neither read nor written here; on Linux a master
  // read fails with EIO once no slave is open.
  PtyMaster(int master, int slave) : master_(master), slave_(slave) {}
  ~PtyMaster() override { close(); }

  bool is_open() const override { return open_.load(); }
  void close() override {
    // Only the first call closes: by a second one the numbers could already belong to other files.
    if (!open_.exchange(false)) return;
    ::close(master_);
    ::close(slave_);
  }
  Result<std::size_t> bytes_waiting() override {
    int n = 0;
    if (::ioctl(master_, FIONREAD, &n) != 0) return os_error(errno);
    return static_cast<std::size_t>(n);
  }
  Result<Bytes> read(std::size_t max) override {
    pollfd fd{master_, POLLIN, 0};
    // A quiet line or an interrupting signal gives an empty result after at most 100 ms, so a
    // reading loop can look at its stop flag.
    int r = ::poll(&fd, 1, 100);
    if (r < 0 && errno != EINTR) return os_error(errno);
    if (r <= 0 || !(fd.revents & POLLIN)) return Bytes{};
    Bytes out(max);
    ssize_t n = ::read(master_, out.data(), max);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? Result<Bytes>(Bytes{}) : Result<Bytes>(os_error(errno));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  Status write(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    // The kernel may take only part: if 6 of 10 bytes go, the next pass writes 4 from offset 6.
    while (done < bytes.size()) {
      ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error(errno);
      done += static_cast<std::size_t>(n);
    }
    return ok_status();
  }
  Status drain() override { return ok_status(); }
  Status discard_input() override { return ok_status(); }
  Status set_rts(bool) override { return ok_status(); }
  Status set_dtr(bool) override { return ok_status(); }
  // The far end is held open here: the device side never goes away.
  std::optional<Error> wait_gone() override {
    while (open_) ::usleep(200000);
    return std::nullopt;
  }

 private:
  const int master_;
  const int slave_;
  std::atomic<bool> open_{true};
};

}  // namespace

bool has_pseudo_terminals() { return true; }

Result<PseudoTerminal> open_pseudo_terminal() {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return os_error(errno);
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    // errno is saved first, because close() may overwrite it.
    Error e = os_error(errno);
    ::close(master);
    return e;
  }
  const char* name = ::ptsname(master);
  std::string path = name ? name : "";
  int slave = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    Error e = os_error(errno);
    ::close(master);
    return e;
  }
  // Raw, so that nothing is echoed or translated before a master sets it up.
  termios tio{};
  if (::tcgetattr(slave, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
  }
  return PseudoTerminal{std::make_unique<PtyMaster>(master, slave), path};
}

void block_end_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_end(const std::function<bool()>& poll) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const timespec tick{0, 200 * 1000 * 1000};
  while (!poll()) {
    // A positive result is the signal's number; a time-out gives -1, and poll is asked again.
    if (::sigtimedwait(&set, nullptr, &tick) > 0) return;
  }
}

}  // namespace qv::sim
