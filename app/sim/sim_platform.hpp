// What the stand-alone simulator needs from the platform: pseudo-terminals to
// serve on where there are any, and the end signals (Ctrl-C, SIGTERM; on
// Windows Ctrl-C, Ctrl-Break and closing the console).
#pragma once

#include "common/result.hpp"
#include "serial/serial_port.hpp"

#include <functional>
#include <memory>
#include <string>

namespace qv::sim {

struct PseudoTerminal {
  std::unique_ptr<SerialPort> device_side;  // the simulator's end
  std::string path;                         // what a master opens
};

// False where the system has none (Windows): only named devices are served.
bool has_pseudo_terminals();
// A new pseudo-terminal pair, raw, with its far end held open so that a
// master may open and close it at will.
Result<PseudoTerminal> open_pseudo_terminal();

// Blocks the end signals in the calling thread and every thread it starts
// afterwards; call first thing in main.
void block_end_signals();
// Waits for Ctrl-C or SIGTERM, or for `poll` to return true (checked a few
// times a second).
void wait_for_end(const std::function<bool()>& poll);

}  // namespace qv::sim
