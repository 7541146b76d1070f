// The analyzer on the far side of a pseudo-terminal: the code under test opens
// the slave by name, this peer reads the commands on the master side and
// answers them as the analyzer's command line would.
#pragma once

#include "support/raw_pty.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qv::test {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One answer line, sent `delay` after the previous one (or after the command).
struct Reply {
  std::chrono::milliseconds delay{0};
  std::string line;
};

// The version table the peer answers "version" with.
inline std::vector<Reply> version_table() {
  return {{0ms, "+----------------------------+"},
          {0ms, "| Product: QV-270-K          |"},
          {0ms, "| Version: 2.4.1             |"},
          {0ms, "| Git Hash: a1b2c3d          |"},
          {0ms, "| Built: 2026-11-02 10:15:00 |"},
          {0ms, "| UID: 0042-ABCD             |"},
          {0ms, "+----------------------------+"}};
}

class AnalyzerPeer {
 public:
  struct Received {
    std::string command;  // the line without its CR LF
    SteadyClock::time_point at;
  };

  AnalyzerPeer() {
    const test::RawPty pty = test::open_raw_pty();
    if (pty.master < 0) return;
    master_ = pty.master;
    slave_ = pty.slave;
    // Writes wait for room in poll(), where the end of the test can wake them.
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    name_ = pty.name;
    ::pipe(wake_);
    answers_["version"] = version_table();
    thread_ = std::thread([this] { run(); });
  }

  ~AnalyzerPeer() {
    stop_ = true;
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  AnalyzerPeer(const AnalyzerPeer&) = delete;
  AnalyzerPeer& operator=(const AnalyzerPeer&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& port() const { return name_; }

  // The answer to a command; replaces an earlier one.
  void answer(const std::string& command, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    answers_[command] = std::move(replies);
  }
  // While silent, no command is answered.
  void set_silent(bool silent) { silent_ = silent; }
  // The counter of the next "log csv" answer; each answer adds 1000.
  void set_next_counter(long long counter) { counter_ = counter; }

  // Writes text as the analyzer would, at once.
  bool write(std::string_view text) {
    std::lock_guard lock(write_mutex_);
    return write_locked(text);
  }

  // The analyzer goes away: the slave side sees a hang-up and reads fail.
  void hang_up() {
    std::lock_guard lock(write_mutex_);
    hung_up_ = true;
  }

  // Waits until `command` has arrived `count` times in all.
  std::optional<Received> wait_for(const std::string& command, std::size_t count = 1,
                                   std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<Received> found;
    arrived_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const Received& r : received_) {
        if (r.command == command && ++seen == count) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t count(const std::string& command) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(),
                                                  [&](const Received& r) { return r.command == command; }));
  }
  // The time the last line of the last answer was written.
  SteadyClock::time_point last_answer_at() const {
    std::lock_guard lock(mutex_);
    return last_answer_at_;
  }

 private:
  // A long answer can outlast the test: once the port under test is closed
  // nothing reads the terminal, and a blocking write would hold the peer's
  // end (and the test with it) for good.
  bool write_locked(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(master_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents & POLLIN) return false;  // the peer is ending
        continue;
      }
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::vector<Reply> replies_for(const std::string& command) {
    if (command == "log csv") {
      long long counter = counter_.fetch_add(1000);
      // The three layouts in turn: CAP, SIGNAL, INV.
      switch ((counter / 1000) % 3) {
        case 0: return {{0ms, std::to_string(counter) + ",12.34567,45.6789,30.0,35.5,28.0"}};
        case 1: return {{0ms, std::to_string(counter) + ",12.5,46.0,30.25,35.75,4.321,12.34,28.0"}};
        default: return {{0ms, std::to_string(counter) + ",12.75,47.0,30.5,36.0,5.5,Saturated,2.345,3"}};
      }
    }
    std::lock_guard lock(mutex_);
    auto found = answers_.find(command);
    return found == answers_.end() ? std::vector<Reply>{} : found->second;
  }

  void run() {
    std::string buffer;
    while (!stop_) {
      {
        std::lock_guard lock(write_mutex_);
        if (hung_up_ && master_ >= 0) {
          ::close(master_);
          master_ = -1;
        }
      }
      if (master_ < 0) {
        pollfd p{wake_[0], POLLIN, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(fds, 2, 20);
      if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
      char chunk[4096];
      ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) continue;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t lf; (lf = buffer.find('\n')) != std::string::npos;) {
        std::string command = buffer.substr(0, lf);
        buffer.erase(0, lf + 1);
        if (!command.empty() && command.back() == '\r') command.pop_back();
        {
          std::lock_guard lock(mutex_);
          received_.push_back({command, SteadyClock::now()});
        }
        arrived_.notify_all();
        if (!silent_) answer_now(replies_for(command));
      }
    }
  }

  // The analyzer's own pacing between answer lines.
  void answer_now(const std::vector<Reply>& replies) {
    for (const Reply& reply : replies) {
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      write(reply.line + "\r\n");
      std::lock_guard lock(mutex_);
      last_answer_at_ = SteadyClock::now();
    }
  }

  int master_ = -1;
  int slave_ = -1;  // held open so the terminal lives while ports come and go
  int wake_[2] = {-1, -1};
  std::string name_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<long long> counter_{1000};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, std::vector<Reply>> answers_;
  std::vector<Received> received_;
  SteadyClock::time_point last_answer_at_{};
  std::mutex write_mutex_;
  bool hung_up_ = false;
};

}  // namespace qv::test
