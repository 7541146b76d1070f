// A scripted in-process serial port for link tests that need what a
// pseudo-terminal lacks: modem lines, exact timing records, injected faults.
//
// A ScriptedDevice stands for the hardware behind a port name. Its opener()
// hands out ScriptedPorts bound to it. The test queues replies (one per
// write, in pieces, paced per byte if wanted), plans failures per operation,
// holds operations to catch a link mid-call, unplugs the device, and reads
// back every call with its begin and end times, the modem-line levels and
// the misuses it saw (calls after close, calls from two threads at once).
#pragma once

#include "serial/serial_port.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

using ScriptClock = std::chrono::steady_clock;

enum class PortOp { open, is_open, close, bytes_waiting, read, write, drain, discard_input, set_rts, set_dtr };

inline const char* op_name(PortOp op) {
  switch (op) {
    case PortOp::open: return "open";
    case PortOp::is_open: return "is_open";
    case PortOp::close: return "close";
    case PortOp::bytes_waiting: return "bytes_waiting";
    case PortOp::read: return "read";
    case PortOp::write: return "write";
    case PortOp::drain: return "drain";
    case PortOp::discard_input: return "discard_input";
    case PortOp::set_rts: return "set_rts";
    case PortOp::set_dtr: return "set_dtr";
  }
  return "?";
}

// One call on a port, recorded when it begins and completed when it returns.
struct PortEvent {
  PortOp op;
  int port = 0;  // 1 for the first port opened on the device, 2 for the next...
  ScriptClock::time_point begin;
  ScriptClock::time_point end;
  bool done = false;
  bool level = false;  // set_rts, set_dtr
  Bytes bytes;         // written or read
  bool failed = false;
};

// What the device answers to one write: pieces that become readable at their
// offset from the anchor, each byte `per_byte` after the one before (the
// first one `per_byte` after the piece's offset).
struct ScriptedReply {
  struct Piece {
    std::chrono::microseconds after{0};
    Bytes bytes;
    std::chrono::microseconds per_byte{0};
  };
  std::vector<Piece> pieces;
  // The anchor: the write itself, or the first call of `anchor_op` with
  // `anchor_level` after it (say set_dtr(true), when a modem receives).
  std::optional<PortOp> anchor_op;
  bool anchor_level = false;

  static ScriptedReply at_once(Bytes bytes) { return ScriptedReply{}.then(std::chrono::microseconds{0}, std::move(bytes)); }
  ScriptedReply& then(std::chrono::microseconds after, Bytes bytes, std::chrono::microseconds per_byte = {}) {
    pieces.push_back({after, std::move(bytes), per_byte});
    return *this;
  }
  ScriptedReply& starting_at(PortOp op, bool level) {
    anchor_op = op;
    anchor_level = level;
    return *this;
  }
};

class ScriptedDevice : public std::enable_shared_from_this<ScriptedDevice> {
 public:
  static std::shared_ptr<ScriptedDevice> create() { return std::shared_ptr<ScriptedDevice>(new ScriptedDevice); }

  // --- the script -------------------------------------------------------

  // The reply to the next write that has none yet; writes without one get silence.
  void reply(ScriptedReply r) {
    std::lock_guard lk(m_);
    replies_.push_back(std::move(r));
  }
  void reply(Bytes bytes) { reply(ScriptedReply::at_once(std::move(bytes))); }
  // Bytes that arrive unasked, readable at once.
  void inject(const Bytes& bytes) {
    std::lock_guard lk(m_);
    for (auto b : bytes) input_.push_back({ScriptClock::now(), b});
    cv_.notify_all();
  }
  // The next planned call of `op` fails with `text`. Plans queue up per
  // operation: pass(op, n) lets n calls succeed first.
  void fail(PortOp op, std::string text, bool gone = false) {
    std::lock_guard lk(m_);
    plans_[op].push_back(Error{std::move(text), gone});
  }
  void pass(PortOp op, int calls = 1) {
    std::lock_guard lk(m_);
    for (int i = 0; i < calls; ++i) plans_[op].push_back(std::nullopt);
  }
  // Every call of `op` fails from now on, after the planned ones.
  void fail_always(PortOp op, std::string text) {
    std::lock_guard lk(m_);
    always_[op] = Error{std::move(text)};
  }
  // Opening fails with "Device or resource busy" while a port opened on the
  // device is still open, as with a serial port held exclusively.
  void exclusive() {
    std::lock_guard lk(m_);
    exclusive_ = true;
  }
  // The adapter is pulled out: every later call fails as gone, and opening fails.
  void unplug() {
    std::lock_guard lk(m_);
    unplugged_ = true;
    cv_.notify_all();
  }
  // Calls of `op` wait, once recorded, until released (10 s at most).
  void hold(PortOp op) {
    std::lock_guard lk(m_);
    held_.push_back(op);
  }
  void release(PortOp op) {
    std::lock_guard lk(m_);
    held_.erase(std::remove(held_.begin(), held_.end(), op), held_.end());
    cv_.notify_all();
  }

  // --- what happened ----------------------------------------------------

  // Forgets the calls and opens so far and the input no port has read, so
  // that a long run of cycles measures the link and not this record. Only
  // while no call is in flight.
  void forget_history() {
    std::lock_guard lk(m_);
    events_.clear();
    opens_.clear();
    input_.clear();
  }
  std::vector<PortEvent> events() const {
    std::lock_guard lk(m_);
    return events_;
  }
  std::vector<PortEvent> events(PortOp op) const {
    std::lock_guard lk(m_);
    std::vector<PortEvent> out;
    for (const auto& e : events_) {
      if (e.op == op) out.push_back(e);
    }
    return out;
  }
  std::vector<Bytes> writes() const {
    std::vector<Bytes> out;
    for (const auto& e : events(PortOp::write)) out.push_back(e.bytes);
    return out;
  }
  // Names and settings of every open asked for, the failed ones included.
  std::vector<std::pair<std::string, SerialSettings>> opens() const {
    std::lock_guard lk(m_);
    return opens_;
  }
  bool rts() const {
    std::lock_guard lk(m_);
    return rts_;
  }
  bool dtr() const {
    std::lock_guard lk(m_);
    return dtr_;
  }
  // Misuses seen: a call other than is_open or close on a closed port, two
  // calls on one port at once or a close while another call runs (seen when
  // the call in progress waits: a read for input, a held call).
  std::vector<std::string> misuses() const {
    std::lock_guard lk(m_);
    return misuses_;
  }
  // How often ports of the device were asked whether they are open (asks
  // not recorded as calls), and a wait until `count` asks were seen; false
  // after `timeout`.
  std::size_t open_checks() const {
    std::lock_guard lk(m_);
    return open_checks_;
  }
  bool wait_for_open_checks(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return open_checks_ >= count; });
  }
  // Waits until `pred` holds over the events so far; false after `timeout`.
  bool wait_for(const std::function<bool(const std::vector<PortEvent>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
  }
  bool wait_for_op(PortOp op, std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_for(
        [&](const std::vector<PortEvent>& evs) {
          return static_cast<std::size_t>(std::count_if(evs.begin(), evs.end(), [&](const PortEvent& e) {
                   return e.op == op;
                 })) >= count;
        },
        timeout);
  }

  // Opens a port on this device under any name.
  PortOpener opener() {
    auto self = shared_from_this();
    return [self](const std::string& name, const SerialSettings& settings) { return self->open(name, settings); };
  }

 private:
  class Port;
  struct Pending {
    ScriptClock::time_point ready;
    std::uint8_t byte;
  };

  ScriptedDevice() = default;

  Result<std::unique_ptr<SerialPort>> open(const std::string& name, const SerialSettings& settings);

  // Records the call's begin, applies holds and planned failures, and returns
  // the event's index and the failure, if any. Called with the lock held.
  std::pair<std::size_t, std::optional<Error>> begin_call(std::unique_lock<std::mutex>& lk, int port, bool port_open,
                                                         PortOp op) {
    const std::size_t index = events_.size();
    events_.push_back(PortEvent{op, port, ScriptClock::now(), {}, false, false, {}, false});
    cv_.notify_all();
    const auto until = ScriptClock::now() + std::chrono::seconds(10);
    cv_.wait_until(lk, until, [&] { return std::find(held_.begin(), held_.end(), op) == held_.end(); });
    std::optional<Error> failure;
    if (auto& plan = plans_[op]; !plan.empty()) {
      failure = plan.front();
      plan.pop_front();
    }
    if (!failure && always_.count(op)) failure = always_[op];
    if (!failure && unplugged_) {
      failure = op == PortOp::open ? Error{"No such file or directory"} : Error{"Input/output error", true};
    }
    if (!failure && !port_open) {
      misuses_.push_back(std::string(op_name(op)) + " on closed port " + std::to_string(port));
      failure = Error{"Port is closed"};
    }
    return {index, failure};
  }
  void end_call(std::size_t index, bool failed, Bytes bytes = {}) {
    auto& e = events_[index];
    e.end = ScriptClock::now();
    e.done = true;
    e.failed = failed;
    if (!bytes.empty()) e.bytes = std::move(bytes);
    cv_.notify_all();
  }
  std::size_t ready_count(ScriptClock::time_point now) const {
    return static_cast<std::size_t>(
        std::count_if(input_.begin(), input_.end(), [&](const Pending& p) { return p.ready <= now; }));
  }
  void schedule(const ScriptedReply& r, ScriptClock::time_point anchor) {
    for (const auto& piece : r.pieces) {
      auto t = anchor + piece.after;
      for (auto b : piece.bytes) {
        t += piece.per_byte;
        input_.push_back({t, b});
      }
    }
    std::stable_sort(input_.begin(), input_.end(), [](const Pending& a, const Pending& b) { return a.ready < b.ready; });
    cv_.notify_all();
  }
  // A reply waiting for its anchor call starts now.
  void anchor_reached(PortOp op, bool level) {
    if (armed_ && armed_->anchor_op == op && armed_->anchor_level == level) {
      schedule(*armed_, ScriptClock::now());
      armed_.reset();
    }
  }

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<ScriptedReply> replies_;
  std::optional<ScriptedReply> armed_;
  std::deque<Pending> input_;
  std::map<PortOp, std::deque<std::optional<Error>>> plans_;
  std::map<PortOp, Error> always_;
  std::vector<PortOp> held_;
  bool unplugged_ = false;
  bool exclusive_ = false;
  int ports_open_ = 0;
  std::vector<PortEvent> events_;
  std::vector<std::pair<std::string, SerialSettings>> opens_;
  std::vector<std::string> misuses_;
  std::size_t open_checks_ = 0;
  bool rts_ = false;
  bool dtr_ = false;
  int ports_opened_ = 0;
};

class ScriptedDevice::Port : public SerialPort {
 public:
  Port(std::shared_ptr<ScriptedDevice> device, int id, SerialSettings settings)
      : d_(std::move(device)), id_(id), settings_(settings) {}
  ~Port() override {
    std::lock_guard lk(d_->m_);
    mark_closed();
  }

  bool is_open() const override {
    std::unique_lock lk(d_->m_);
    note_overlap(PortOp::is_open);
    ++d_->open_checks_;
    d_->cv_.notify_all();
    return open_;
  }

  void close() override {
    std::unique_lock lk(d_->m_);
    if (in_call_ > 0) d_->misuses_.push_back("close during a call on port " + std::to_string(id_));
    const std::size_t index = d_->events_.size();
    d_->events_.push_back(PortEvent{PortOp::close, id_, ScriptClock::now(), {}, false, false, {}, false});
    mark_closed();
    d_->end_call(index, false);
  }

  Result<std::size_t> bytes_waiting() override {
    return run(PortOp::bytes_waiting, [&](std::unique_lock<std::mutex>&, Bytes&) -> Result<std::size_t> {
      return d_->ready_count(ScriptClock::now());
    });
  }

  Result<Bytes> read(std::size_t max) override {
    return run(PortOp::read, [&](std::unique_lock<std::mutex>& lk, Bytes& record) -> Result<Bytes> {
      const auto until = ScriptClock::now() + settings_.read_timeout;
      for (;;) {
        const auto now = ScriptClock::now();
        if (!open_) return Error{"Port is closed"};
        if (d_->unplugged_) return Error{"Input/output error", true};
        if (d_->ready_count(now) > 0 || now >= until) break;
        auto next = until;
        if (!d_->input_.empty()) next = std::min(next, d_->input_.front().ready);
        d_->cv_.wait_until(lk, next);
      }
      Bytes out;
      const auto now = ScriptClock::now();
      while (out.size() < max && !d_->input_.empty() && d_->input_.front().ready <= now) {
        out.push_back(d_->input_.front().byte);
        d_->input_.pop_front();
      }
      record = out;
      return out;
    });
  }

  Status write(std::span<const std::uint8_t> bytes) override {
    return run(PortOp::write, [&](std::unique_lock<std::mutex>&, Bytes& record) -> Status {
      record.assign(bytes.begin(), bytes.end());
      if (!d_->replies_.empty()) {
        ScriptedReply r = std::move(d_->replies_.front());
        d_->replies_.pop_front();
        if (r.anchor_op) {
          d_->armed_ = std::move(r);
        } else {
          d_->schedule(r, ScriptClock::now());
        }
      }
      return ok_status();
    }, Bytes(bytes.begin(), bytes.end()));
  }

  Status drain() override {
    return run(PortOp::drain, [](std::unique_lock<std::mutex>&, Bytes&) -> Status { return ok_status(); });
  }

  Status discard_input() override {
    return run(PortOp::discard_input, [&](std::unique_lock<std::mutex>&, Bytes&) -> Status {
      const auto now = ScriptClock::now();
      std::erase_if(d_->input_, [&](const Pending& p) { return p.ready <= now; });
      return ok_status();
    });
  }

  Status set_rts(bool on) override { return set_line(PortOp::set_rts, on, d_->rts_); }
  Status set_dtr(bool on) override { return set_line(PortOp::set_dtr, on, d_->dtr_); }

  // Not recorded and no misuse beside other calls: a link keeps a thread here.
  std::optional<Error> wait_gone() override {
    std::unique_lock lk(d_->m_);
    d_->cv_.wait(lk, [&] { return !open_ || d_->unplugged_; });
    if (!open_) return std::nullopt;
    return Error{"Input/output error", true};
  }

 private:
  Status set_line(PortOp op, bool on, bool& line) {
    return run(
        op,
        [&](std::unique_lock<std::mutex>&, Bytes&) -> Status {
          line = on;
          d_->anchor_reached(op, on);
          return ok_status();
        },
        {}, on);
  }

  // One recorded call: `body` runs with the device's lock held unless the
  // call fails by plan. `written` is recorded even when a write fails.
  template <class Body>
  auto run(PortOp op, Body body, Bytes written = {}, bool level = false)
      -> decltype(body(std::declval<std::unique_lock<std::mutex>&>(), std::declval<Bytes&>())) {
    std::unique_lock lk(d_->m_);
    note_overlap(op);
    ++in_call_;
    auto [index, failure] = d_->begin_call(lk, id_, open_, op);
    d_->events_[index].level = level;
    Bytes record = std::move(written);
    decltype(body(lk, record)) result = failure ? decltype(body(lk, record))(*failure) : body(lk, record);
    --in_call_;
    d_->end_call(index, !result.ok(), std::move(record));
    return result;
  }

  // The lock is held.
  void mark_closed() {
    if (open_) --d_->ports_open_;
    open_ = false;
  }

  // Two threads inside calls on this port at once (the lock is held).
  void note_overlap(PortOp op) const {
    if (in_call_ > 0) d_->misuses_.push_back(std::string(op_name(op)) + " during another call on port " + std::to_string(id_));
  }

  std::shared_ptr<ScriptedDevice> d_;
  int id_;
  SerialSettings settings_;
  bool open_ = true;
  int in_call_ = 0;
};

inline Result<std::unique_ptr<SerialPort>> ScriptedDevice::open(const std::string& name, const SerialSettings& settings) {
  std::unique_lock lk(m_);
  opens_.emplace_back(name, settings);
  auto [index, failure] = begin_call(lk, 0, true, PortOp::open);
  if (!failure && exclusive_ && ports_open_ > 0) failure = Error{"Device or resource busy"};
  end_call(index, failure.has_value());
  if (failure) return *failure;
  ++ports_open_;
  return std::unique_ptr<SerialPort>(new Port(shared_from_this(), ++ports_opened_, settings));
}

// Opens each name on its own device; other names fail as absent.
inline PortOpener scripted_opener(std::map<std::string, std::shared_ptr<ScriptedDevice>> devices) {
  return [devices = std::move(devices)](const std::string& name,
                                        const SerialSettings& settings) -> Result<std::unique_ptr<SerialPort>> {
    auto it = devices.find(name);
    if (it == devices.end()) return Error{"No such file or directory"};
    return it->second->opener()(name, settings);
  };
}

}  // namespace qv::test
