// The serial ports of this machine, as the page lists them.
#pragma once

#include "common/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qv {

// One port as the operating system reports it.
struct PortRecord {
  std::string device;
  std::optional<std::string> description;
  std::optional<std::string> manufacturer;
  std::optional<std::string> serial_number;
  int vid = 0;  // 0 when unknown
  int pid = 0;
};

// Asks the operating system anew.
std::vector<PortRecord> enumerate_ports();

// The port entries of the listing: ports without an identifying description
// left out, IDs as four lower-case hex digits, sorted by device name.
Json port_entries(const std::vector<PortRecord>& records);

}  // namespace qv
