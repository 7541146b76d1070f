// Test doubles for the manager's two outward seams: an event loop that runs
// posted work on a thread of its own, and a live-channel client that records
// every message it is sent.
#pragma once

#include "common/json.hpp"
#include "common/live_channel.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

using namespace std::chrono_literals;

// The primary link's `connection` message as a page receives it, and the one
// that says it is closed.
inline Json connection_message(bool connected, const std::string& mode, const std::string& port) {
  return Json{{"type", "connection"}, {"primary_connected", connected}, {"primary_mode", mode}, {"primary_port", port}};
}
inline const Json CLOSED = connection_message(false, "none", "");

// Runs posted functions one after another on its own thread, like the loop.
class TestLoop {
 public:
  TestLoop() : thread_([this] { run(); }) {}
  ~TestLoop() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  LoopPost post() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(fn));
      wake_.notify_all();
      return true;
    };
  }

  std::thread::id thread_id() const { return thread_.get_id(); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::thread thread_;
};

// The value of `key` in `message`, null when it has none (the const
// operator[] of Json must not be asked for a missing key).
inline Json field(const Json& message, const char* key) {
  auto found = message.find(key);
  return found == message.end() ? Json(nullptr) : *found;
}

// One received event message, with the time it came.
struct Event {
  Json message;
  std::string text;
  std::chrono::steady_clock::time_point at;
  std::string type() const { return message.value("type", ""); }
};

// Keeps every message in arrival order and lets a test wait for one.
class EventLog {
 public:
  void add(const std::string& text) {
    const auto at = std::chrono::steady_clock::now();
    Event event{Json::parse(text), text, at};
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    arrived_.notify_all();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.type());
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  // Waits for the first message from index `from` on that satisfies `match`;
  // returns its index.
  std::optional<std::size_t> wait_for(const std::function<bool(const Json&)>& match, std::size_t from = 0,
                                      std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    arrived_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (match(events_[i].message)) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<std::size_t> wait_for_type(const std::string& type, std::size_t from = 0,
                                           std::chrono::milliseconds timeout = 10s) const {
    return wait_for([&](const Json& m) { return m.value("type", "") == type; }, from, timeout);
  }
  bool wait_size(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }
  Event at(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return events_.at(i);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Event> events_;
};

// A live-channel client that records what it is sent, and on which thread.
class RecordingClient : public LiveClient, public EventLog {
 public:
  void send(std::shared_ptr<const std::string> text) override {
    {
      std::lock_guard lock(thread_mutex_);
      threads_.push_back(std::this_thread::get_id());
      texts_.push_back(text);
    }
    add(*text);
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(thread_mutex_);
    return threads_;
  }
  std::vector<std::shared_ptr<const std::string>> texts() const {
    std::lock_guard lock(thread_mutex_);
    return texts_;
  }

 private:
  mutable std::mutex thread_mutex_;
  std::vector<std::thread::id> threads_;
  std::vector<std::shared_ptr<const std::string>> texts_;
};

}  // namespace qv::test
