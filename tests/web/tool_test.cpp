// The tool as a process: the port it cannot take, the descriptors it holds,
// what the browser opener hands on, and the port it gives back when it ends.
#include "serial/pty_peer.hpp"
#include "web/launcher.hpp"
#include "web_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

extern char** environ;

namespace qv::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace http = testing::http;

// Reads a descriptor until its end or the deadline.
std::string read_all(int fd, Clock::time_point deadline) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits until `path` exists; false at the deadline.
bool wait_for_file(const std::filesystem::path& path) {
  const auto deadline = Clock::now() + testing::kDeadline;
  while (!std::filesystem::exists(path)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Whether something accepts connections on the tool's port.
bool accepts_connections() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(SERVER_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return connected;
}

// The descriptor numbers of a process, in order, one a line.
std::string descriptors_of(pid_t pid) {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  std::string out;
  for (int fd : fds) out += std::to_string(fd) + "\n";
  return out;
}

// Whether the process waits in an interruptible sleep ("S" in its stat line).
bool sleeping(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.compare(name_end, 3, ") S") == 0;
}

// A stand-in for the browser opener that, like xdg-open starting a browser,
// leaves a program running with whatever descriptors it was handed: that
// program writes its pid beside the script and becomes `sleep`.
class StandInOpener {
 public:
  StandInOpener(const testing::TempDir& dir, const std::string& name) : script_(dir.path() / name) {
    dir.write(name,
              "#!/bin/sh\n"
              "sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0.pid\"; exec sleep 60' \"$0\" "
              "</dev/null >/dev/null 2>&1 &\n");
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
  }
  ~StandInOpener() {
    if (left_running_ > 0) kill(left_running_, SIGKILL);
  }

  const std::filesystem::path& script() const { return script_; }

  // The descriptors of the program it left running, once that is `sleep`.
  std::string descriptors_left() {
    if (!wait_for_file(script_.string() + ".pid")) return "(the opener's program never ran)";
    left_running_ = std::stoi(read_file(script_.string() + ".pid"));
    const std::string cmdline = "/proc/" + std::to_string(left_running_) + "/cmdline";
    const auto deadline = Clock::now() + testing::kDeadline;
    // Once `sleep` waits in its sleep: while the program is loaded, the
    // loader and the locale hold files of their own for a moment.
    while (!read_file(cmdline).starts_with("sleep") || !sleeping(left_running_)) {
      if (Clock::now() >= deadline) return "(the opener's program never slept)";
      std::this_thread::sleep_for(20ms);
    }
    return descriptors_of(left_running_);
  }

 private:
  std::filesystem::path script_;
  pid_t left_running_ = -1;
};

// The tool started with its output in pipes or thrown away, interrupted and
// reaped with the object at the latest.
class ToolProcess {
 public:
  ToolProcess(std::vector<std::string> args, const std::map<std::string, std::string>& env, bool capture) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
      EXPECT_EQ(pipe2(out_, O_CLOEXEC), 0);
      EXPECT_EQ(pipe2(err_, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, out_[1], 1);
      posix_spawn_file_actions_adddup2(&actions, err_[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Nothing of this test process (its pseudo-terminal, for one) is the tool's.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    args.insert(args.begin(), QV270K_PATH);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    started_ = Clock::now();
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {out_[1], err_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  ~ToolProcess() {
    stop();
    for (int fd : {out_[0], err_[0]}) {
      if (fd >= 0) close(fd);
    }
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  int stdout_fd() const { return out_[0]; }
  int stderr_fd() const { return err_[0]; }

  // Whether the tool accepts connections within the deadline and still runs.
  bool wait_listening() {
    const auto deadline = Clock::now() + testing::kDeadline;
    while (!accepts_connections()) {
      if (Clock::now() >= deadline || ended()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return !ended();
  }

  // The wait status once the tool has ended by itself; nothing when it still
  // ran at the deadline (it is then ended).
  std::optional<int> wait_end(Clock::time_point deadline) {
    while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (ended()) return status_;
    stop();
    return std::nullopt;
  }

  // Interrupts the tool as the console would, and reaps it.
  void stop() {
    if (pid_ <= 0 || ended()) return;
    kill(pid_, SIGINT);
    const auto deadline = Clock::now() + testing::kDeadline;
    while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!ended()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
  }

 private:
  bool ended() {
    if (!reaped_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  Clock::time_point started_;
};

TEST(ToolTest, a_taken_port_ends_the_tool_with_a_message_and_a_failure_status) {
  // The test holds the port itself: a port held by some other program could
  // be let go while the tool starts.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(SERVER_PORT);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(holder);
    GTEST_SKIP() << "port " << SERVER_PORT << " is held by another program";
  }
  ASSERT_EQ(listen(holder, 1), 0);

  ToolProcess tool({"--no-browser"}, {}, true);
  const auto deadline = tool.started() + testing::kDeadline;
  const std::string out = read_all(tool.stdout_fd(), deadline);
  const std::string err = read_all(tool.stderr_fd(), deadline);
  // A tool that still runs past the deadline has failed the test.
  const std::optional<int> status = tool.wait_end(deadline);
  close(holder);

  EXPECT_EQ(out, "QV-270-K Tool starting at http://localhost:8200\n");
  EXPECT_NE(err.find("8200"), std::string::npos) << err;
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
  ASSERT_TRUE(status) << "the tool was still running";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
}

TEST(ToolTest, the_opener_is_handed_only_standard_input_output_and_error) {
  testing::TempDir dir;
  StandInOpener opener(dir, "opener");
  // Descriptors that a program could be started with by mistake.
  int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
  int file_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(socket_fd, 0);
  ASSERT_GE(file_fd, 0);
  const bool started = run_opener(opener.script().string(), "http://localhost:8200");
  close(socket_fd);
  close(file_fd);
  ASSERT_TRUE(started);
  EXPECT_EQ(opener.descriptors_left(), "0\n1\n2\n");
}

TEST(ToolTest, every_descriptor_the_tool_holds_is_closed_on_exec) {
  qv::test::PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  testing::TempDir home;
  ToolProcess tool({"--no-browser"}, {{"HOME", home.path().string()}}, false);
  ASSERT_TRUE(tool.wait_listening());
  // A connection that stays open, a log file and a serial port.
  testing::HttpClient client(SERVER_PORT);
  EXPECT_EQ(client.request(http::verb::post, "/api/log/start").result_int(), 200);
  auto connected = client.request(http::verb::post, "/api/connect?port=" + peer.slave_name() + "&mode=usb");
  EXPECT_NE(connected.body().find("true"), std::string::npos) << connected.body();

  const std::string proc = "/proc/" + std::to_string(tool.pid());
  int sockets = 0;
  int log_files = 0;
  int ports = 0;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    const std::string fd = entry.path().filename().string();
    if (std::stoi(fd) <= 2) continue;
    std::error_code gone;
    const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
    if (gone) continue;  // closed meanwhile
    const std::string info = read_file(proc + "/fdinfo/" + fd);
    const auto at = info.find("flags:");
    ASSERT_NE(at, std::string::npos) << info;
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    EXPECT_NE(flags & O_CLOEXEC, 0u) << "descriptor " << fd << " (" << target << ") would go to started programs";
    sockets += target.starts_with("socket:");
    log_files += target.starts_with(home.path().string());
    ports += target == peer.slave_name();
  }
  EXPECT_GE(sockets, 2);  // the listener and the open connection
  EXPECT_EQ(log_files, 1);
  EXPECT_EQ(ports, 1);
}

TEST(ToolTest, a_browser_left_running_holds_nothing_of_the_tool_and_the_tool_starts_again_at_once) {
  testing::TempDir dir;
  StandInOpener opener(dir, "xdg-open");
  const char* path = std::getenv("PATH");
  const std::map<std::string, std::string> env = {
      {"PATH", dir.path().string() + ":" + (path ? path : "/usr/bin:/bin")}, {"HOME", dir.path().string()}};
  ToolProcess first({}, env, false);
  ASSERT_TRUE(first.wait_listening());
  EXPECT_EQ(opener.descriptors_left(), "0\n1\n2\n");
  first.stop();
  // The opener's program still runs while the tool starts again. A listening
  // socket that it kept would take connections too: only an answer tells.
  ToolProcess second({"--no-browser"}, env, false);
  ASSERT_TRUE(second.wait_listening()) << "the tool could not listen again";
  testing::HttpClient client(SERVER_PORT);
  EXPECT_EQ(client.get("/api/state").result_int(), 200);
  EXPECT_TRUE(second.wait_listening()) << "the tool has ended";
}

}  // namespace
}  // namespace qv::web
