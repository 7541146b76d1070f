#include "sim/sim_platform.hpp"

#include <windows.h>

namespace qv::sim {
namespace {

// Set by the console's control handler, which Windows runs on a thread of
// its own; manual reset, so every later wait sees it.
HANDLE end_event() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI on_console_event(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(end_event());
      // Past this handler Windows ends the process of a closing console:
      // give the main thread its moment to close the ports.
      if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT) ::Sleep(2000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

bool has_pseudo_terminals() { return false; }

Result<PseudoTerminal> open_pseudo_terminal() { return Error{"Windows has no pseudo-terminals"}; }

void block_end_signals() {
  end_event();
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_end(const std::function<bool()>& poll) {
  while (!poll()) {
    if (::WaitForSingleObject(end_event(), 200) == WAIT_OBJECT_0) return;
  }
}

}  // namespace qv::sim
