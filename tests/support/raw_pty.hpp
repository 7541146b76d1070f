// A pseudo-terminal pair in raw mode, as a serial device looks to whoever
// opens its slave: nothing echoed or translated.
#pragma once

#include <pty.h>
#include <termios.h>

#include <string>

namespace qv::test {

struct RawPty {
  int master = -1;
  int slave = -1;
  std::string name;  // the slave's path
};

// Both ends -1 when the system gives none.
inline RawPty open_raw_pty() {
  RawPty pty;
  char name[256] = {};
  if (::openpty(&pty.master, &pty.slave, name, nullptr, nullptr) != 0) return RawPty{};
  termios tio{};
  ::tcgetattr(pty.slave, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(pty.slave, TCSANOW, &tio);
  pty.name = name;
  return pty;
}

}  // namespace qv::test
