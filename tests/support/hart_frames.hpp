// HART frames the tests play back as a field device's replies.
#pragma once

#include "serial/serial_port.hpp"

#include <cstdint>

namespace qv::test {

// The command-1 request to the long address 91 22 33 44 55, and its example
// reply: PV 42.0 in unit 39 (%).
inline const Bytes EXAMPLE_REQUEST = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x82, 0x91, 0x22, 0x33, 0x44, 0x55, 0x01, 0x00, 0x12};
inline const Bytes EXAMPLE_REPLY = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x91, 0x22, 0x33, 0x44, 0x55,
                                    0x01, 0x07, 0x00, 0x00, 0x27, 0x42, 0x28, 0x00, 0x00, 0x5C};

// A reply frame with five preambles, the two status bytes and its check byte.
inline Bytes reply_frame(std::uint8_t delimiter, const Bytes& address, std::uint8_t command,
                         std::uint8_t response_code, std::uint8_t device_status, const Bytes& data) {
  Bytes f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, delimiter};
  f.insert(f.end(), address.begin(), address.end());
  f.push_back(command);
  f.push_back(static_cast<std::uint8_t>(data.size() + 2));
  f.push_back(response_code);
  f.push_back(device_status);
  f.insert(f.end(), data.begin(), data.end());
  std::uint8_t check = 0;
  for (std::size_t i = 5; i < f.size(); ++i) check ^= f[i];
  f.push_back(check);
  return f;
}

// The command-0 reply from polling address 0: manufacturer 0x11, device type
// 0x22, device id 0x334455.
inline Bytes identity_reply() {
  return reply_frame(0x06, {0x80}, 0, 0, 0, {0xFE, 0x11, 0x22, 5, 7, 1, 0, 0, 0, 0x33, 0x44, 0x55});
}

}  // namespace qv::test
