/*
 * Turns the command line into a launch plan, and opens the browser after a delay without holding
 * up the caller.
 */
#include "web/launcher.hpp"

#include <thread>

namespace qv::web {

Switches parse_switches(std::span<const std::string_view> args) {
  Switches out;
  for (auto arg : args) {
    if (arg == "--no-gui") out.no_gui = true;
    if (arg == "--no-browser") out.no_browser = true;
    if (arg == "--demo") out.demo = true;
  }
  return out;
}

LaunchPlan choose_launch(const Switches& switches, bool has_control_window) {
  if (switches.no_gui || !has_control_window) return {LaunchMode::headless, !switches.no_browser};
  return {LaunchMode::window, true};
}

void open_browser_later(std::string address, std::chrono::milliseconds delay) {
  // The thread owns its copy of the address, since it can outlive the caller's string.
  std::thread([address = std::move(address), delay] {
    std::this_thread::sleep_for(delay);
    open_browser(address);
  }).detach();
}

}  // namespace qv::web
