// A real Mosquitto broker on a free loopback port and mosquitto_sub as the
// reader, both started by the test and ended by their process ids.
#pragma once

#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::test {

using namespace std::chrono_literals;

// Waits for `done` with a generous deadline; true when it came.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Starts argv[0] (looked up on PATH) with stdout and stderr to `output`, and
// with the environment plus `env` ("NAME=value", each replacing its name).
inline pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& output,
                   const std::vector<std::string>& env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name(*entry, std::strcspn(*entry, "="));
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& e) {
      return e.starts_with(name) && e.size() > name.size() && e[name.size()] == '=';
    });
    if (!replaced) envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Waits for the process to end by itself; its exit status, or -1.
inline int wait_exit(pid_t& pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  pid = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sends `signal` and waits for the end; a process still there after 5 s is
// killed: mosquitto_sub's own SIGTERM handler can deadlock inside the library.
inline void end_process(pid_t& pid, int signal = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid = 0;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One broker process; its configuration is the lines given plus a listener on
// its port, persistence and a log in its own folder.
class Broker {
 public:
  // A port found free may be taken by another test before the broker binds
  // it; the broker then ends at once, and another port is tried.
  explicit Broker(std::vector<std::string> extra_lines = {}, std::vector<std::string> listener_lines = {})
      : extra_lines_(std::move(extra_lines)),
        listener_lines_(std::move(listener_lines)) {
    for (int attempt = 1;; ++attempt) {
      port_ = free_port();
      write_configuration();
      if (try_start()) return;
      if (attempt == 5) throw std::runtime_error("the broker did not start: " + output());
    }
  }
  ~Broker() { end_process(pid_); }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts again on the same port, with the persisted messages.
  void start() {
    if (!try_start()) throw std::runtime_error("the broker did not start again: " + output());
  }
  // A clean stop: the broker writes its persistence file.
  void stop() { end_process(pid_); }
  pid_t pid() const { return pid_; }

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return temp_.path(); }
  std::string url(std::string_view prefix = "plant", bool tls = false) const {
    return std::string(tls ? "mqtts" : "mqtt") + "://localhost:" + std::to_string(port_) + "/" + std::string(prefix);
  }
  std::string log() const { return read_text(dir() / "broker.log"); }

 private:
  void write_configuration() const {
    std::ofstream conf(dir() / "mosquitto.conf");
    // Run as root, the broker would change to its own user and lose our files.
    if (const passwd* me = ::getpwuid(::geteuid())) conf << "user " << me->pw_name << "\n";
    conf << "persistence true\npersistence_location " << dir().string() << "/\n";
    conf << "log_dest file " << (dir() / "broker.log").string() << "\nlog_type all\n";
    conf << "listener " << port_ << "\n";
    for (const std::string& line : listener_lines_) conf << line << "\n";
    if (extra_lines_.empty()) conf << "allow_anonymous true\n";
    for (const std::string& line : extra_lines_) conf << line << "\n";
  }
  // True once the broker takes connections; false when it ended first or
  // took none within the wait, and is then ended.
  bool try_start() {
    pid_ = spawn({"mosquitto", "-c", (dir() / "mosquitto.conf").string()}, dir() / "stdout.log");
    const bool up = eventually([&] {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return true;
      }
      return accepts_connections(port_);
    }, 60s) && pid_ != 0;
    if (!up) end_process(pid_);
    return up;
  }
  std::string output() const { return read_text(dir() / "stdout.log") + read_text(dir() / "broker.log"); }

  TempDir temp_{"qv_mqtt_broker"};
  std::vector<std::string> extra_lines_;
  std::vector<std::string> listener_lines_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// mosquitto_sub writing "topic payload" lines to a file, subscribed with
// QoS 1 under its client id by the time the constructor returns. A
// persistent one (-c) keeps its session in the broker while away.
class Subscriber {
 public:
  Subscriber(const Broker& broker, const std::string& topic, const std::string& id, bool persistent = false)
      : out_(broker.dir() / ("sub_" + id + ".txt")) {
    std::vector<std::string> args = {"mosquitto_sub", "-h", "localhost", "-p", std::to_string(broker.port()),
                                     "-t", topic, "-v", "-q", "1", "-i", id};
    if (persistent) args.push_back("-c");
    pid_ = spawn(args, out_);
    if (!eventually([&] { return broker.log().find("Received SUBSCRIBE from " + id) != std::string::npos; })) {
      throw std::runtime_error("mosquitto_sub did not subscribe");
    }
  }
  ~Subscriber() { end_process(pid_); }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  std::vector<std::string> lines() const { return read_lines(out_); }
  // The payloads of the lines on `topic`.
  std::vector<std::string> payloads(const std::string& topic) const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      if (line.starts_with(topic + " ")) out.push_back(line.substr(topic.size() + 1));
    }
    return out;
  }
  bool wait_for_payloads(const std::string& topic, std::size_t count, std::chrono::milliseconds timeout = 20s) const {
    return eventually([&] { return payloads(topic).size() >= count; }, timeout);
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = 0;
};

}  // namespace qv::test
