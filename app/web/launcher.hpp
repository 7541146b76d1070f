// What the launcher decides from its command line, and how it opens the browser.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Whether this build has the control window: the Windows build has.
#ifdef _WIN32
inline constexpr bool HAS_CONTROL_WINDOW = true;
#else
inline constexpr bool HAS_CONTROL_WINDOW = false;
#endif

// Marks a socket or file of the tool close-on-exec (on Windows: not
// inheritable): no program the tool starts may keep it open after the tool
// has ended.
void keep_from_children(std::intptr_t handle);
inline void keep_from_children(void* handle) { keep_from_children(reinterpret_cast<std::intptr_t>(handle)); }

// Window mode, where HAS_CONTROL_WINDOW: runs start_server on a background
// thread and the control window on this one; ends the tool when the window
// closes. start_server returns why the server could not start or failed
// (empty when it simply stopped), which the window then shows.
int run_gui(std::function<std::string()> start_server);

// POSIX: starts program with the address as its one argument, without a
// shell, and with only standard input, output and error, and waits for it to
// end; its outcome is not looked at. False when it could not be started.
bool run_opener(const std::string& program, const std::string& address);

// Asks the operating system to open the address in the user's default
// browser; returns once the request is handed over, and the browser inherits
// none of the tool's files or sockets.
void open_browser(const std::string& address);

// On a detached thread: waits `delay`, then opens the address in the default
// browser. The thread does not keep the process alive.
void open_browser_later(std::string address, std::chrono::milliseconds delay);

// Windows: the tool is a GUI program, which attaches to the console of the
// program that started it, when there is one, so that the banner shows there,
// and ends on Ctrl-C, a closed console, logoff or shutdown. Elsewhere the
// process has its terminal and the default signal handling already.
void attach_console();

// The running executable's own file; empty when unknown.
std::filesystem::path executable_path();

}  // namespace qv::web
