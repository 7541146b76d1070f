// The real executable: --demo, and only --demo as a whole argument, adds the
// simulated ports after the real ones and the /api/demo/ routes.
#include "manager/web_client.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

// Runs the built tool as a separate process and judges it by its HTTP answers on one fixed port.
// Each test starts its own process, polls the port list until the server replies, and only then
// calls other routes. The process ends with the test's scope, which frees the port for the next
// test.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using qv::Json;

constexpr unsigned short PORT = 8200;

// The tool, running with `args` until the object goes.
class Tool {
 public:
  explicit Tool(std::vector<std::string> args) {
    args.insert(args.begin(), QV270K_PATH);
    args.push_back("--no-browser");
    // Pointers are taken only after the last change to `args`, as growing the vector would move
    // the strings they point into.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Tool() {
    // A failed spawn leaves -1, and kill(-1) would signal every process this user may signal.
    // Waiting after SIGTERM keeps the next test from meeting this process on the same port.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The port list, once the tool answers.
  std::optional<Json> ports() {
    // A request throws while nothing listens yet, so it is retried every 50 ms until the deadline.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      try {
        return qv::test::http_get(PORT, "/api/ports").json();
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);
      }
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

// Drops real ports, so the result doesn't depend on the machine's hardware, and keeps the list's
// order.
std::vector<std::string> demo_devices(const Json& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) {
    const std::string device = p["device"];
    if (device.starts_with("demo:")) out.push_back(device + " " + p["description"].get<std::string>());
  }
  return out;
}

TEST(ToolDemo, demo_ports_come_after_the_real_ones_and_the_demo_routes_steer_the_simulator) {
  Tool tool({"--demo"});
  auto ports = tool.ports();
  ASSERT_TRUE(ports);
  EXPECT_EQ(demo_devices(*ports), (std::vector<std::string>{"demo:text Simulated QV-270-K, text command line",
                                                            "demo:modbus Simulated QV-270-K, Modbus RTU",
                                                            "demo:hart Simulated QV-270-K, HART modem"}));
  ASSERT_GE(ports->size(), 3u);
  // With two real ports the size is 5 and index 2 is the first simulated one. The size check above
  // keeps the unsigned subtraction from wrapping.
  EXPECT_EQ((*ports)[ports->size() - 3]["device"], "demo:text");

  // The 30 s outlast the checks below, which need hart still unplugged.
  auto answer = qv::test::http_post(PORT, "/api/demo/command?command=unplug%20hart%2030").json();
  EXPECT_EQ(answer, (Json{{"success", true}, {"answer", "Unplugged: hart for 30 s\n"}}));
  EXPECT_EQ(demo_devices(*tool.ports()).size(), 2u);
  answer = qv::test::http_post(PORT, "/api/demo/command?command=frobnicate").json();
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["answer"], "ERROR: Unknown command: frobnicate (type help)\n");
  const Json state = qv::test::http_get(PORT, "/api/demo/state").json();
  EXPECT_EQ(state["faults"], "hart: unplugged\n");
  EXPECT_EQ(state["plugged"], (Json{"demo:text", "demo:modbus"}));
  EXPECT_GT(state["process"]["water_cut_pct"].get<double>(), 0.0);
}

TEST(ToolDemo, without_the_whole_switch_nothing_of_the_simulator_is_there) {
  // Near misses: one has the switch as a prefix, the other differs in case.
  Tool tool({"--demo=1", "--Demo"});
  auto ports = tool.ports();
  ASSERT_TRUE(ports);
  EXPECT_TRUE(demo_devices(*ports).empty());
  EXPECT_EQ(qv::test::http_get(PORT, "/api/demo/state").status, 404u);
  EXPECT_EQ(qv::test::http_post(PORT, "/api/demo/command?command=hold").status, 404u);
  const Json connect = qv::test::http_post(PORT, "/api/connect?port=demo:text&mode=usb").json();
  EXPECT_EQ(connect["success"], false);
}

}  // namespace
