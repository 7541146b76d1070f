// qv270k-sim: the simulated QV-270-K served on serial devices named on the
// command line or on pseudo-terminals it creates, for any master (a PLC, a
// SCADA system, mbpoll, another copy of the tool). Steering commands are read
// from standard input; Ctrl-C or SIGTERM (on Windows Ctrl-C or closing the
// console) ends it.
#include "sim/sim_platform.hpp"
#include "sim/simulator.hpp"

#include <atomic>
#include <charconv>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using qv::sim::Link;
using qv::sim::Simulator;

constexpr std::size_t CHUNK = 512;

const char* const USAGE =
    "usage: qv270k-sim [--seed N] [--text DEVICE] [--modbus DEVICE] [--hart DEVICE]\n"
    "  Serves the simulated QV-270-K's text line, Modbus RTU slave (address 1) and\n"
    "  HART field device, each on the named serial device or else, where the system\n"
    "  has them, on a new pseudo-terminal. Steering commands come from standard input\n"
    "  (help lists them).\n";

// Copies bytes both ways between an outside line and the simulator's own.
// The simulator's end goes away while its adapter is pulled out ("unplug"):
// the bridge opens it again once it is back, and the outside line, which
// cannot be pulled, meanwhile loses what it sends.
class Bridge {
 public:
  using Opener = std::function<qv::Result<std::unique_ptr<qv::SerialPort>>()>;

  Bridge(std::string name, std::unique_ptr<qv::SerialPort> outside, std::unique_ptr<qv::SerialPort> inside,
         Opener reopen)
      : name_(std::move(name)), outside_(std::move(outside)), inside_(std::move(inside)), reopen_(std::move(reopen)) {
    up_ = std::thread([this] { copy_up(); });
    down_ = std::thread([this] { copy_down(); });
  }
  ~Bridge() {
    running_ = false;
    up_.join();
    down_.join();
    outside_->close();
    if (inside_) inside_->close();
  }

 private:
  void copy_up() {
    while (running_) {
      auto got = outside_->read(CHUNK);
      if (!got) {
        report(got.error());
        pause();
        continue;
      }
      if (got->empty()) continue;
      auto in = inside();
      if (!in) continue;  // out: what the master sends is lost
      if (auto sent = in->write(*got); !sent) lost(in, sent.error());
    }
  }

  void copy_down() {
    while (running_) {
      auto in = inside();
      if (!in) {
        pause();
        continue;
      }
      auto got = in->read(CHUNK);
      if (!got) {
        lost(in, got.error());
        continue;
      }
      if (got->empty()) continue;
      if (auto sent = outside_->write(*got); !sent) {
        report(sent.error());
        pause();
      }
    }
  }

  // The simulator's end, opened again once its adapter is back; nothing
  // while it is still out.
  std::shared_ptr<qv::SerialPort> inside() {
    std::lock_guard lock(mutex_);
    if (!inside_) {
      auto opened = reopen_();
      if (opened) inside_ = std::move(*opened);
    }
    return inside_;
  }

  void lost(const std::shared_ptr<qv::SerialPort>& port, const qv::Error& error) {
    {
      std::lock_guard lock(mutex_);
      if (port != inside_) return;  // the other direction saw it first
      inside_.reset();
    }
    port->close();
    report(error);
    if (!error.gone) pause();
  }

  void report(const qv::Error& error) { std::cerr << "qv270k-sim: " << name_ << ": " << error.text << std::endl; }
  void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

  const std::string name_;
  std::unique_ptr<qv::SerialPort> outside_;
  std::mutex mutex_;
  std::shared_ptr<qv::SerialPort> inside_;
  const Opener reopen_;
  std::atomic<bool> running_{true};
  std::thread up_;
  std::thread down_;
};

// The lines of standard input, read on a thread of their own that may block
// in a read no platform lets us cancel: it is let go at the end, and touches
// nothing but this inbox, which it shares.
class Inbox {
 public:
  static std::shared_ptr<Inbox> start() {
    auto inbox = std::make_shared<Inbox>();
    std::thread([inbox] {
      for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard lock(inbox->mutex_);
        inbox->lines_.push_back(std::move(line));
      }
    }).detach();
    return inbox;
  }
  std::deque<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  qv::sim::block_end_signals();
  qv::sim::SimOptions options;
  // Neither a pseudo-terminal nor a serial device shows the master's RTS to
  // this end, so the HART device answers without waiting for the turnaround;
  // outside lines pace their bytes themselves.
  options.hart_turnaround = false;
  options.pace_host = false;
  std::optional<std::string> devices[3];
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--seed" && has_value) {
      const std::string v = argv[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), options.seed);
      if (ec != std::errc{} || p != v.data() + v.size()) {
        std::cerr << "qv270k-sim: --seed takes a number\n" << USAGE;
        return 2;
      }
    } else if (auto link = arg.starts_with("--") ? qv::sim::link_named(arg.substr(2)) : std::nullopt; link && has_value) {
      devices[static_cast<int>(*link)] = argv[++i];
    } else {
      std::cerr << USAGE;
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }

  Simulator sim(options);
  std::vector<std::unique_ptr<Bridge>> bridges;
  for (Link link : qv::sim::ALL_LINKS) {
    const auto settings = Simulator::line_settings(link, options);
    const auto& named = devices[static_cast<int>(link)];
    std::unique_ptr<qv::SerialPort> outside;
    std::string path;
    if (!named && !qv::sim::has_pseudo_terminals()) {
      std::cout << qv::sim::link_name(link) << ": not served (name a serial device with --"
                << qv::sim::link_name(link) << ")" << std::endl;
      continue;
    }
    if (named) {
      auto opened = qv::open_serial_port(*named, settings);
      if (!opened) {
        std::cerr << "qv270k-sim: cannot open " << *named << ": " << opened.error().text << std::endl;
        return 1;
      }
      outside = std::move(*opened);
      path = *named;
    } else {
      auto pty = qv::sim::open_pseudo_terminal();
      if (!pty) {
        std::cerr << "qv270k-sim: cannot create a pseudo-terminal: " << pty.error().text << std::endl;
        return 1;
      }
      outside = std::move(pty->device_side);
      path = pty->path;
    }
    auto inside = sim.open(link, settings);
    if (!inside) {
      std::cerr << "qv270k-sim: " << inside.error().text << std::endl;
      return 1;
    }
    std::cout << qv::sim::link_name(link) << ": " << path << " (" << Simulator::description_of(link);
    if (link == Link::hart) std::cout << "; answers without waiting for the modem turnaround";
    std::cout << ")" << std::endl;
    bridges.push_back(std::make_unique<Bridge>(std::string(qv::sim::link_name(link)), std::move(outside),
                                               std::move(*inside),
                                               [&sim, link, settings] { return sim.open(link, settings); }));
  }
  if (bridges.empty()) {
    std::cerr << "qv270k-sim: nothing to serve\n" << USAGE;
    return 2;
  }
  std::cerr << "qv270k-sim: seed " << options.seed << "; type help for the steering commands, Ctrl-C ends" << std::endl;

  // Steering commands run here, between the waits for the end.
  const auto inbox = Inbox::start();
  qv::sim::wait_for_end([&] {
    for (const std::string& line : inbox->take()) {
      if (line.find_first_not_of(" \t") != std::string::npos) std::cout << sim.run(line) << std::flush;
    }
    return false;
  });
  bridges.clear();
  std::cerr << "qv270k-sim: stopped" << std::endl;
  return 0;
}
