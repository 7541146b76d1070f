// What the launcher decides from its command line, and how it opens the browser.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::web {

inline constexpr unsigned short SERVER_PORT = 8200;
inline constexpr std::string_view LOCAL_PAGE_ADDRESS = "http://localhost:8200";
inline constexpr auto BROWSER_DELAY = std::chrono::milliseconds(1500);

// The switches, each recognised only as a whole argument; every other
// argument is ignored.
struct Switches {
  bool no_gui = false;
  bool no_browser = false;
  bool demo = false;  // the simulated analyzer's ports join the real ones
};
Switches parse_switches(std::span<const std::string_view> args);

enum class LaunchMode { headless, window };

struct LaunchPlan {
  LaunchMode mode = LaunchMode::headless;
  bool open_browser = true;  // in window mode the control window opens it
};

// Headless when --no-gui is given or the platform has no control window;
// --no-browser keeps the browser closed in headless mode only.
LaunchPlan choose_launch(const Switches& switches, bool has_control_window);

// Whether this build has the control window (none yet on any platform).
inline constexpr bool HAS_CONTROL_WINDOW = false;

// Marks a socket or file of the tool close-on-exec: no program the tool
// starts may keep it open after the tool has ended.
void keep_from_children(std::intptr_t handle);

// Starts program with the address as its one argument, without a shell, and
// with only standard input, output and error, and waits for it to end; its
// outcome is not looked at. False when it could not be started.
bool run_opener(const std::string& program, const std::string& address);

// On a detached thread: waits `delay`, then opens the address in the default
// browser with the platform's opener. The thread does not keep the process alive.
void open_browser_later(std::string address, std::chrono::milliseconds delay);

}  // namespace qv::web
