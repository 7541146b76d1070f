// The launcher's switches, its choice of mode and the browser opener; and the
// tool itself when its port is taken.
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

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qv::web {
namespace {

TEST(LauncherTest, switches_count_only_as_whole_arguments) {
  struct Case {
    std::vector<std::string_view> args;
    bool no_gui;
    bool no_browser;
  };
  const std::vector<Case> cases = {
      {{}, false, false},
      {{"--no-gui"}, true, false},
      {{"--no-browser"}, false, true},
      {{"--no-browser", "--no-gui"}, true, true},
      {{"extra", "--no-gui", "-x", "--no-browser", "more"}, true, true},
      {{"--no-gui", "--no-gui"}, true, false},
      {{"--No-Gui", "--NO-BROWSER"}, false, false},
      {{"--no-gui=1", "--no-browser=yes"}, false, false},
      {{"-no-gui", "no-gui", "--no-gui ", " --no-browser"}, false, false},
      {{"--no-guis", "--no-browser-x", "--nogui"}, false, false},
  };
  for (const auto& c : cases) {
    const Switches s = parse_switches(c.args);
    EXPECT_EQ(s.no_gui, c.no_gui) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.no_browser, c.no_browser) << ::testing::PrintToString(c.args);
  }
}

TEST(LauncherTest, mode_and_browser_follow_the_switches_and_the_platform) {
  struct Case {
    bool no_gui;
    bool no_browser;
    bool has_window;
    LaunchMode mode;
    bool open_browser;
  };
  const std::vector<Case> cases = {
      {false, false, true, LaunchMode::window, true},
      {true, false, true, LaunchMode::headless, true},
      {false, true, true, LaunchMode::window, true},
      {true, true, true, LaunchMode::headless, false},
      {false, false, false, LaunchMode::headless, true},
      {true, false, false, LaunchMode::headless, true},
      {false, true, false, LaunchMode::headless, false},
      {true, true, false, LaunchMode::headless, false},
  };
  for (const auto& c : cases) {
    const LaunchPlan plan = choose_launch({c.no_gui, c.no_browser}, c.has_window);
    EXPECT_EQ(plan.mode, c.mode) << c.no_gui << c.no_browser << c.has_window;
    EXPECT_EQ(plan.open_browser, c.open_browser) << c.no_gui << c.no_browser << c.has_window;
  }
}

TEST(LauncherTest, opener_gets_the_address_as_its_one_argument_and_is_reaped) {
  testing::TempDir dir;
  const auto script = dir.path() / "opener";
  const auto seen = dir.path() / "seen";
  dir.write("opener", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + seen.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_TRUE(run_opener(script.string(), "http://localhost:8200/a b;$(x)"));
  std::ifstream in(seen);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "1|http://localhost:8200/a b;$(x)");
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(LauncherTest, an_opener_that_cannot_be_started_is_reported_as_such) {
  EXPECT_FALSE(run_opener("/nonexistent/qv-opener", "http://localhost:8200"));
  EXPECT_FALSE(run_opener("qv-no-such-opener-on-path", "http://localhost:8200"));
}

// Reads a descriptor until its end or the deadline.
std::string read_all(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(ToolTest, a_taken_port_ends_the_tool_with_a_message_and_a_failure_status) {
  // The test holds the port itself: a port held by some other program could
  // be let go while the tool starts.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(SERVER_PORT);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(holder);
    GTEST_SKIP() << "port " << SERVER_PORT << " is held by another program";
  }
  ASSERT_EQ(listen(holder, 1), 0);

  int out_pipe[2];
  int err_pipe[2];
  ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::string program = QV270K_PATH;
  std::string no_browser = "--no-browser";
  char* argv[] = {program.data(), no_browser.data(), nullptr};
  pid_t child = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);

  const auto deadline = start + testing::kDeadline;
  const std::string out = read_all(out_pipe[0], deadline);
  const std::string err = read_all(err_pipe[0], deadline);
  // A tool that is still running past the deadline has failed the test; it
  // is ended so that the test does not wait for it forever.
  if (std::chrono::steady_clock::now() >= deadline) kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const auto took = std::chrono::steady_clock::now() - start;
  close(out_pipe[0]);
  close(err_pipe[0]);
  close(holder);

  EXPECT_EQ(out, "QV-270-K Tool starting at http://localhost:8200\n");
  EXPECT_NE(err.find("8200"), std::string::npos) << err;
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_LT(took, testing::kDeadline);
}

}  // namespace
}  // namespace qv::web
