// The launcher's switches, its choice of mode and the browser opener.
#include "web/launcher.hpp"
#include "web_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>

namespace qv::web {
namespace {

// Checks the launcher at two levels. Tables of arguments and flags go through parse_switches and
// choose_launch, which need no process, while run_opener is given real shell scripts in place of a
// browser opener. Those scripts report what they saw through a file that run_script_opener reads
// back, so the tests can judge arguments, session and exit from outside the child.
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
  // The browser flag is false only where the mode is headless and no_browser is set. With a window
  // at hand and no_browser alone, the plan stays window with open_browser true; without a window
  // the same switches give headless and false.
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

// Runs an opener script that ends by writing to the file named in $out; what
// it wrote, or nothing when the opener could not be started.
std::optional<std::string> run_script_opener(const std::string& body, const std::string& address) {
  testing::TempDir dir;
  const auto script = dir.path() / "opener";
  const auto seen = dir.path() / "seen";
  dir.write("opener", "#!/bin/sh\nout='" + seen.string() + "'\n" + body + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  if (!run_opener(script.string(), address)) return std::nullopt;
  // Reading at once relies on run_opener returning only after the script has ended. A script that
  // wrote nothing gives an empty string, not nullopt.
  std::ifstream in(seen);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(LauncherTest, opener_gets_the_address_as_its_one_argument_and_is_reaped) {
  // The space, the semicolon and $(x) would be split or run if a shell ever parsed the address; a
  // count of 1 and the unchanged text show that none did.
  const auto text = run_script_opener("printf '%s|%s' \"$#\" \"$1\" > \"$out\"", "http://localhost:8200/a b;$(x)");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "1|http://localhost:8200/a b;$(x)");
  // With WNOHANG a running child would give 0 and an unreaped one its pid, so -1 with ECHILD means
  // that no child is left at all.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Ctrl-C at the console goes to the whole foreground process group, closing
// the terminal to its whole session.
TEST(LauncherTest, the_opener_runs_in_a_session_of_its_own_so_the_tools_end_does_not_end_the_browser) {
  // Fields 5 and 6 of the stat line are the process group and the session. Splitting on blanks
  // finds them because the command name in field 2 has no space here.
  const auto text = run_script_opener("set -- $(cat /proc/$$/stat)\necho $5 $6 > \"$out\"", "http://localhost:8200");
  ASSERT_TRUE(text);
  std::istringstream in(*text);
  long group = 0;
  long session = 0;
  ASSERT_TRUE(in >> group >> session);
  EXPECT_NE(group, static_cast<long>(getpgrp()));
  EXPECT_NE(session, static_cast<long>(getsid(0)));
}

TEST(LauncherTest, an_opener_that_cannot_be_started_is_reported_as_such) {
  EXPECT_FALSE(run_opener("/nonexistent/qv-opener", "http://localhost:8200"));
  EXPECT_FALSE(run_opener("qv-no-such-opener-on-path", "http://localhost:8200"));
}

}  // namespace
}  // namespace qv::web
