/*
 * Carries bytes between a host port and the device through two queues in which every byte bears
 * its time of arrival. The port's write() fills the queue that await() empties, and send() fills
 * the one that the port's read() empties; neither reader takes a byte before its time. One mutex
 * guards all of the wire's state, with one condition variable to wake the host's calls and another
 * for the device's. Each open starts a new session number, by which a port left over from an
 * earlier open knows that the line is no longer its own.
 */
#include "sim/sim_wire.hpp"

#include <algorithm>
#include <atomic>

namespace qv::sim {
namespace {

// The driver's transmit buffer: a write beyond it waits for the line.
constexpr std::size_t TX_BUFFER_BYTES = 4096;
// What a character sent at the wrong speed or framing turns into.
constexpr std::uint8_t GARBLE = 0x5A;

Error gone_error() { return Error{"Input/output error", true}; }
Error closed_error() { return Error{"Port is closed"}; }

}  // namespace

// Counts the start bit too: 8 data bits, odd parity and 1 stop bit make 11 bits, about 9.2 ms at
// 1200 baud. A baud rate of zero is taken as 1 to avoid dividing by zero.
SteadyClock::duration byte_time(const SerialSettings& s) {
  const int bits = 1 + s.data_bits + (s.parity == Parity::none ? 0 : 1) + s.stop_bits;
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(
      static_cast<double>(bits) / std::max(1, s.baud)));
}

// The host's end of the line. Every call checks that its session is still the
// wire's: a port closed, or replaced after an unplug, answers as closed.
class SimPort final : public SerialPort {
 public:
  // Sharing the wire keeps it alive for as long as the port exists, even past its simulator.
  SimPort(std::shared_ptr<SimWire> wire, std::uint64_t session, SerialSettings settings)
      : wire_(std::move(wire)), session_(session), settings_(settings), byte_time_(byte_time(settings)) {}
  ~SimPort() override { close(); }

  bool is_open() const override { return !closed_.load(); }

  void close() override {
    if (closed_.exchange(true)) return;
    std::lock_guard lock(wire_->mutex_);
    // An old port closed late must not shut the line under the session that replaced it.
    if (wire_->session_ == session_) {
      wire_->is_open_ = false;
      wire_->to_host_.clear();
    }
    // Wakes calls blocked on this port in other threads; closed_ is already set, so they return at
    // once.
    wire_->host_cv_.notify_all();
  }

  Result<std::size_t> bytes_waiting() override {
    std::lock_guard lock(wire_->mutex_);
    if (auto e = check_locked()) return *e;
    const auto now = SteadyClock::now();
    return static_cast<std::size_t>(std::count_if(wire_->to_host_.begin(), wire_->to_host_.end(),
                                                  [&](const SimWire::Timed& t) { return t.at <= now; }));
  }

  // Returns as soon as one byte is due rather than waiting for max; an empty result means the
  // time-out passed.
  Result<Bytes> read(std::size_t max) override {
    std::unique_lock lock(wire_->mutex_);
    const auto deadline = SteadyClock::now() + settings_.read_timeout;
    for (;;) {
      if (auto e = check_locked()) return *e;
      if (max == 0) return Bytes{};
      const auto now = SteadyClock::now();
      auto& q = wire_->to_host_;
      Bytes out;
      while (!q.empty() && q.front().at <= now && out.size() < max) {
        out.push_back(q.front().byte);
        q.pop_front();
      }
      if (!out.empty()) return out;
      if (now >= deadline) return Bytes{};
      // Sleeps to the next byte's arrival or the deadline, whichever is sooner; send(), close()
      // and unplug() cut the wait short.
      const auto wake = q.empty() ? deadline : std::min(deadline, q.front().at);
      wire_->host_cv_.wait_until(lock, wake);
    }
  }

  Status write(std::span<const std::uint8_t> bytes) override {
    std::unique_lock lock(wire_->mutex_);
    const auto deadline = SteadyClock::now() + settings_.write_timeout;
    // The buffer is measured in line time: at 9600 baud and 10 bits a character, 4096 bytes last
    // about 4.3 s.
    const auto buffer = byte_time_ * static_cast<SteadyClock::rep>(TX_BUFFER_BYTES);
    for (;;) {
      if (auto e = check_locked()) return *e;
      const auto now = SteadyClock::now();
      const auto backlog = wire_->host_free_ > now ? wire_->host_free_ - now : SteadyClock::duration{};
      // An idle line accepts a write of any size, since one larger than the buffer would otherwise
      // never fit.
      if (backlog + byte_time_ * static_cast<SteadyClock::rep>(bytes.size()) <= buffer || backlog == SteadyClock::duration{}) break;
      if (now >= deadline) return Error{"Write timed out"};
      // Waits until enough has drained: with 4000 bytes queued and 200 to add, that is 4000 + 200
      // - 4096 = 104 character times.
      wire_->host_cv_.wait_until(lock, std::min(deadline, now + (backlog - buffer) + byte_time_ * 
                                                static_cast<SteadyClock::rep>(bytes.size())));
    }
    const auto now = SteadyClock::now();
    Time at = std::max(now, wire_->host_free_);
    // With the modem's RTS off the bytes are dropped, yet they take up line time and the write
    // still succeeds.
    const bool carried = !wire_->options_.half_duplex_modem || wire_->rts_;
    const bool garbled = !wire_->settings_match_locked();
    for (std::uint8_t b : bytes) {
      at += byte_time_;
      if (carried) wire_->to_device_.push_back({garbled ? static_cast<std::uint8_t>(b ^ GARBLE) : b,
                                               wire_->options_.pace_host ? at : now});
    }
    // Without pacing the transmitter counts as free at once, so no backlog builds up and drain()
    // does not wait.
    wire_->host_free_ = wire_->options_.pace_host ? at : now;
    wire_->device_cv_.notify_all();
    return ok_status();
  }

  Status drain() override {
    std::unique_lock lock(wire_->mutex_);
    for (;;) {
      if (auto e = check_locked()) return *e;
      if (SteadyClock::now() >= wire_->host_free_) return ok_status();
      wire_->host_cv_.wait_until(lock, wire_->host_free_);
    }
  }

  // Drops only what has arrived; bytes still on their way turn up in later reads.
  Status discard_input() override {
    std::lock_guard lock(wire_->mutex_);
    if (auto e = check_locked()) return *e;
    const auto now = SteadyClock::now();
    auto& q = wire_->to_host_;
    while (!q.empty() && q.front().at <= now) q.pop_front();
    return ok_status();
  }

  std::optional<Error> wait_gone() override {
    std::unique_lock lock(wire_->mutex_);
    for (;;) {
      // A port that was closed or replaced ends the wait without an error; only a pulled adapter
      // reports one.
      if (closed_ || wire_->session_ != session_) return std::nullopt;
      if (wire_->session_gone_) return gone_error();
      wire_->host_cv_.wait(lock);
    }
  }

  Status set_rts(bool on) override { return set_line(&SimWire::rts_, on); }
  Status set_dtr(bool on) override { return set_line(&SimWire::dtr_, on); }

 private:
  // Call with the wire's mutex held. After an unplug the port answers as gone until the line is
  // opened again, and as closed from then on.
  std::optional<Error> check_locked() const {
    if (closed_ || wire_->session_ != session_) return closed_error();
    if (wire_->session_gone_) return gone_error();
    return std::nullopt;
  }

  Status set_line(bool SimWire::*line, bool on) {
    std::lock_guard lock(wire_->mutex_);
    if (auto e = check_locked()) return *e;
    // Setting a line to the level it already has is no change and does not wake the device.
    if ((*wire_).*line == on) return ok_status();
    (*wire_).*line = on;
    ++wire_->modem_changes_;
    if (line == &SimWire::rts_ && !on && wire_->options_.half_duplex_modem) {
      // The carrier drops: whatever is still on its way is lost.
      const auto now = SteadyClock::now();
      // Bytes already due stay readable, so a host that calls drain() before dropping RTS loses
      // nothing.
      std::erase_if(wire_->to_device_, [&](const SimWire::Timed& t) { return t.at > now; });
    }
    wire_->device_cv_.notify_all();
    return ok_status();
  }

  const std::shared_ptr<SimWire> wire_;
  const std::uint64_t session_;
  const SerialSettings settings_;
  const SteadyClock::duration byte_time_;
  std::atomic<bool> closed_{false};
};

SimWire::SimWire(WireOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<SerialPort>> SimWire::open(const SerialSettings& settings) {
  std::lock_guard lock(mutex_);
  if (stopped_ || SteadyClock::now() < unplugged_until_) return Error{"No such file or directory"};
  if (is_open_) return Error{"Device or resource busy"};
  is_open_ = true;
  session_gone_ = false;
  ++session_;
  host_ = settings;
  // Bytes of the previous session must not reach the new one.
  to_device_.clear();
  to_host_.clear();
  rts_ = dtr_ = false;
  // Opening counts as a modem change, so await() returns even though no byte has come.
  ++modem_changes_;
  device_cv_.notify_all();
  // shared_from_this() requires the wire itself to be held by a shared_ptr.
  return std::unique_ptr<SerialPort>(std::make_unique<SimPort>(shared_from_this(), session_, settings));
}

bool SimWire::settings_match_locked() const {
  const SerialSettings& a = options_.line;
  return a.baud == host_.baud && a.data_bits == host_.data_bits && a.parity == host_.parity &&
         a.stop_bits == host_.stop_bits;
}

// Meant for one waiting thread per wire, because each return uses up the modem change it reports.
DeviceWake SimWire::await(std::optional<Time> until) {
  std::unique_lock lock(mutex_);
  for (;;) {
    DeviceWake wake;
    wake.rts = rts_;
    wake.dtr = dtr_;
    if (stopped_) {
      wake.stopped = true;
      return wake;
    }
    const auto now = SteadyClock::now();
    while (!to_device_.empty() && to_device_.front().at <= now) {
      wake.bytes.push_back(to_device_.front().byte);
      // This is the byte's due time, not the time of waking, so silence measured from it is not
      // stretched by a late wake-up.
      wake.last_arrival = to_device_.front().at;
      to_device_.pop_front();
    }
    const bool modem_changed = modem_seen_ != modem_changes_;
    modem_seen_ = modem_changes_;
    if (!wake.bytes.empty() || modem_changed || (until && now >= *until)) return wake;
    std::optional<Time> next = until;
    if (!to_device_.empty()) next = next ? std::min(*next, to_device_.front().at) : to_device_.front().at;
    if (next) {
      device_cv_.wait_until(lock, *next);
    } else {
      device_cv_.wait(lock);
    }
  }
}

void SimWire::send(const Bytes& bytes, Time start, std::optional<std::size_t> gap_after, SteadyClock::duration gap) {
  std::lock_guard lock(mutex_);
  // With no host on the line the answer is simply lost.
  if (!is_open_ || session_gone_ || stopped_) return;
  const auto step = byte_time(options_.line);
  const bool garbled = !settings_match_locked();
  // Starts no earlier than now and never overlaps an answer still being sent.
  Time at = std::max({start, device_free_, SteadyClock::now()});
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // With 8 bytes and gap_after 4, bytes 0 to 3 go at the normal pace and byte 4 comes late by
    // the gap.
    if (gap_after && i == *gap_after) at += gap;
    at += step;
    to_host_.push_back({garbled ? static_cast<std::uint8_t>(bytes[i] ^ GARBLE) : bytes[i], at});
  }
  device_free_ = at;
  host_cv_.notify_all();
}

bool SimWire::rts() const {
  std::lock_guard lock(mutex_);
  return rts_;
}

bool SimWire::open_now() const {
  std::lock_guard lock(mutex_);
  return is_open_;
}

void SimWire::unplug(SteadyClock::duration duration) {
  std::lock_guard lock(mutex_);
  unplugged_until_ = SteadyClock::now() + duration;
  if (is_open_) session_gone_ = true;
  // Freeing the line here lets it be opened again when the time is up, even if the old port was
  // never closed.
  is_open_ = false;
  to_device_.clear();
  to_host_.clear();
  host_cv_.notify_all();
  device_cv_.notify_all();
}

bool SimWire::plugged() const {
  std::lock_guard lock(mutex_);
  return SteadyClock::now() >= unplugged_until_;
}

// There is no way back: await() returns stopped at once from now on, and open() fails.
void SimWire::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  device_cv_.notify_all();
  host_cv_.notify_all();
}

}  // namespace qv::sim
