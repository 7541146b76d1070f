// HART data link frames: the requests this tool sends as a primary master and
// the parse of whatever comes back. Pure functions, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t DELIMITER_MASTER_TO_SLAVE_SHORT = 0x02;
inline constexpr std::uint8_t DELIMITER_SLAVE_TO_MASTER_SHORT = 0x06;
inline constexpr std::uint8_t DELIMITER_MASTER_TO_SLAVE_LONG = 0x82;
inline constexpr std::uint8_t DELIMITER_SLAVE_TO_MASTER_LONG = 0x86;
inline constexpr std::uint8_t DELIMITER_BURST_SHORT = 0x01;
inline constexpr std::uint8_t DELIMITER_BURST_LONG = 0x81;

// Every delimiter the parser accepts; any other value (those announcing
// expansion bytes included) cannot start a frame.
inline constexpr std::array<std::uint8_t, 6> VALID_DELIMITERS = {
    DELIMITER_BURST_SHORT,          DELIMITER_MASTER_TO_SLAVE_SHORT, DELIMITER_SLAVE_TO_MASTER_SHORT,
    DELIMITER_BURST_LONG,           DELIMITER_MASTER_TO_SLAVE_LONG,  DELIMITER_SLAVE_TO_MASTER_LONG,
};

bool is_valid_delimiter(std::uint8_t byte);

// One parsed frame; a default record is all zeros and empty.
struct HartFrame {
  Bytes raw;  // the whole input, preambles and trailing bytes included
  int preamble_count = 0;
  std::uint8_t delimiter = 0;
  bool is_long_address = false;
  bool is_burst = false;
  Bytes address;  // 5 bytes long, 1 byte short
  int polling_address = 0;
  std::uint8_t command = 0;
  std::uint8_t byte_count = 0;
  std::uint8_t response_code = 0;  // replies with two or more counted bytes only
  std::uint8_t device_status = 0;
  Bytes data;  // after the two status bytes of a reply
  std::uint8_t checksum = 0;
  bool checksum_valid = false;

  bool operator==(const HartFrame&) const = default;
};

// One request: `preambles` bytes of 0xFF, delimiter 0x82 (long) or 0x02, the
// address bytes as given, the command, the data length, the data and the
// XOR check byte over everything after the preambles. The data must fit the
// one-byte count.
Bytes build_hart_frame(std::uint8_t command, std::span<const std::uint8_t> address,
                       std::span<const std::uint8_t> data = {}, int preambles = 5, bool is_long = true);

// A field device's reply: five preambles by default, delimiter 0x86 for a
// 5-byte address or 0x06 for a 1-byte one, the address as given, the two
// status bytes in front of the data, and the check byte.
Bytes build_hart_reply(std::uint8_t command, std::span<const std::uint8_t> address, std::uint8_t response_code,
                       std::uint8_t device_status, std::span<const std::uint8_t> data = {}, int preambles = 5);

// Command 0 as a short frame; only the low 6 bits of the polling address count.
Bytes build_cmd0(int polling_address = 0);
// The long requests to a device's 5-byte address.
Bytes build_cmd1(std::span<const std::uint8_t> address);
Bytes build_cmd2(std::span<const std::uint8_t> address);
Bytes build_cmd3(std::span<const std::uint8_t> address);
Bytes build_cmd147(std::span<const std::uint8_t> address);
Bytes build_cmd151(std::span<const std::uint8_t> address);

// The frame in `raw`, or nothing when it cannot be one. A wrong check byte
// still gives the frame, with checksum_valid false; the reply is not compared
// with any request.
std::optional<HartFrame> parse_hart_response(std::span<const std::uint8_t> raw);

// Collects the bytes of one reply as they arrive. Leading 0xFF bytes are
// skipped; the first other byte must be a delimiter, or no frame can start
// and everything is kept. From a delimiter on, the header gives the byte
// count and so the frame's length; once that many bytes are in, the reply
// is complete and holds the preambles and the frame, nothing after it.
class HartReplyAssembler {
 public:
  // Appends what arrived; true once the reply is complete, after which
  // further bytes are dropped.
  bool feed(std::span<const std::uint8_t> bytes);
  bool complete() const { return step_ == Step::complete; }
  const Bytes& bytes() const { return buffer_; }

 private:
  enum class Step { seeking_start, no_start, header, body, complete };
  void advance();

  Bytes buffer_;
  Step step_ = Step::seeking_start;
  std::size_t scan_ = 0;   // first byte not yet scanned for the start
  std::size_t start_ = 0;  // the delimiter's position
  std::size_t length_ = 0; // the frame's length from the delimiter on
};

// The big-endian single-precision float at offset, widened; 0.0 when fewer
// than 4 bytes remain.
double _parse_float_be(std::span<const std::uint8_t> data, std::size_t offset);

// Packed ASCII (6 bits a character) from packed_len bytes at offset, trailing
// spaces removed; empty when the bytes run past the end.
std::string _unpack_string(std::span<const std::uint8_t> data, std::size_t offset, std::size_t packed_len);

// The text in packed_len bytes of packed ASCII: lower case written as upper
// case, characters outside 0x20..0x5F as '?', padded with spaces.
Bytes _pack_string(std::string_view text, std::size_t packed_len);

}  // namespace qv
