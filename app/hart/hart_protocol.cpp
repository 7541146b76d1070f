/*
 * Builds and takes apart HART frames and converts the floats and packed text inside them. Requests
 * and replies go through one assembler, so length and check byte are computed in a single place.
 * HartReplyAssembler finds where a reply ends while its bytes are still arriving, and a buffer it
 * completes has every byte parse_hart_response needs. The check byte is judged only in the parser,
 * so a complete reply can still be a corrupt one.
 */
#include "hart/hart_protocol.hpp"

#include <algorithm>
#include <bit>
#include <cassert>

namespace qv {
namespace {

constexpr std::uint8_t PREAMBLE = 0xFF;
constexpr std::uint8_t LONG_ADDRESS_BIT = 0x80;
constexpr std::uint8_t PRIMARY_MASTER_BIT = 0x80;
constexpr std::uint8_t POLLING_ADDRESS_MASK = 0x3F;

// Burst frames count as replies because they too carry two status bytes ahead of the data; master
// requests do not.
bool is_reply_delimiter(std::uint8_t d) {
  return d == DELIMITER_SLAVE_TO_MASTER_SHORT || d == DELIMITER_SLAVE_TO_MASTER_LONG ||
         d == DELIMITER_BURST_SHORT || d == DELIMITER_BURST_LONG;
}

std::uint8_t xor_of(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (std::uint8_t b : bytes) x ^= b;
  return x;
}

// Preambles, delimiter, address, command, byte count, the counted bytes and
// the check byte over everything after the preambles.
Bytes assemble_frame(std::uint8_t delimiter, std::span<const std::uint8_t> address, std::uint8_t command,
                     std::span<const std::uint8_t> counted, int preambles) {
  // The count is sent as one byte, and the cast below would keep only the low eight bits of a
  // larger size.
  assert(counted.size() <= 0xFF);
  Bytes frame(static_cast<std::size_t>(std::max(preambles, 0)), PREAMBLE);
  const std::size_t body = frame.size();
  frame.push_back(delimiter);
  frame.insert(frame.end(), address.begin(), address.end());
  frame.push_back(command);
  frame.push_back(static_cast<std::uint8_t>(counted.size()));
  frame.insert(frame.end(), counted.begin(), counted.end());
  // The sum starts at the delimiter. Command 0 to polling address 0 is 02 80 00 00 after the
  // preambles, which gives 82.
  frame.push_back(xor_of(std::span(frame).subspan(body)));
  return frame;
}

}  // namespace

bool is_valid_delimiter(std::uint8_t byte) {
  return std::find(VALID_DELIMITERS.begin(), VALID_DELIMITERS.end(), byte) != VALID_DELIMITERS.end();
}

Bytes build_hart_frame(std::uint8_t command, std::span<const std::uint8_t> address,
                       std::span<const std::uint8_t> data, int preambles, bool is_long) {
  // The delimiter follows is_long and not the address size. The two must agree, since a receiver
  // takes the address length from the delimiter and would misread every later field.
  return assemble_frame(is_long ? DELIMITER_MASTER_TO_SLAVE_LONG : DELIMITER_MASTER_TO_SLAVE_SHORT, address, command,
                        data, preambles);
}

Bytes build_hart_reply(std::uint8_t command, std::span<const std::uint8_t> address, std::uint8_t response_code,
                       std::uint8_t device_status, std::span<const std::uint8_t> data, int preambles) {
  // The status bytes are part of the byte count, which leaves room for at most 253 data bytes.
  Bytes counted{response_code, device_status};
  counted.insert(counted.end(), data.begin(), data.end());
  return assemble_frame(address.size() == 5 ? DELIMITER_SLAVE_TO_MASTER_LONG : DELIMITER_SLAVE_TO_MASTER_SHORT,
                        address, command, counted, preambles);
}

Bytes build_cmd0(int polling_address) {
  // Polling address 5 gives 0x85, and 64 wraps round to 0 and gives 0x80.
  const std::uint8_t address = PRIMARY_MASTER_BIT | (static_cast<unsigned>(polling_address) & POLLING_ADDRESS_MASK);
  return build_hart_frame(0, std::span(&address, 1), {}, 5, false);
}

Bytes build_cmd1(std::span<const std::uint8_t> address) { return build_hart_frame(1, address); }
Bytes build_cmd2(std::span<const std::uint8_t> address) { return build_hart_frame(2, address); }
Bytes build_cmd3(std::span<const std::uint8_t> address) { return build_hart_frame(3, address); }
Bytes build_cmd147(std::span<const std::uint8_t> address) { return build_hart_frame(147, address); }
Bytes build_cmd151(std::span<const std::uint8_t> address) { return build_hart_frame(151, address); }

std::optional<HartFrame> parse_hart_response(std::span<const std::uint8_t> raw) {
  std::size_t pos = 0;
  while (pos < raw.size() && raw[pos] == PREAMBLE) ++pos;
  if (pos == raw.size()) return std::nullopt;

  HartFrame f;
  f.preamble_count = static_cast<int>(pos);
  const std::size_t start = pos;
  f.delimiter = raw[pos++];
  if (!is_valid_delimiter(f.delimiter)) return std::nullopt;
  f.is_long_address = (f.delimiter & LONG_ADDRESS_BIT) != 0;
  f.is_burst = f.delimiter == DELIMITER_BURST_SHORT || f.delimiter == DELIMITER_BURST_LONG;

  const std::size_t address_len = f.is_long_address ? 5 : 1;
  // pos never passes the end, so this unsigned subtraction cannot wrap; the check on the counted
  // bytes below relies on the same.
  if (raw.size() - pos < address_len) return std::nullopt;
  f.address.assign(raw.begin() + pos, raw.begin() + pos + address_len);
  f.polling_address = f.address[0] & POLLING_ADDRESS_MASK;
  pos += address_len;

  if (pos == raw.size()) return std::nullopt;
  f.command = raw[pos++];
  if (pos == raw.size()) return std::nullopt;
  f.byte_count = raw[pos++];

  const std::size_t count = f.byte_count;
  if (raw.size() - pos < count) return std::nullopt;
  auto counted = raw.subspan(pos, count);
  // A reply with fewer than two counted bytes has no room for both status bytes. Its bytes stay in
  // data and the response code keeps its default of 0.
  if (is_reply_delimiter(f.delimiter) && count >= 2) {
    f.response_code = counted[0];
    f.device_status = counted[1];
    f.data.assign(counted.begin() + 2, counted.end());
  } else {
    f.data.assign(counted.begin(), counted.end());
  }
  pos += count;

  if (pos == raw.size()) return std::nullopt;
  f.checksum = raw[pos];
  // Covers the delimiter up to the last counted byte. Bytes after the check byte stay in raw but
  // have no effect on the result.
  f.checksum_valid = f.checksum == xor_of(raw.subspan(start, pos - start));
  f.raw.assign(raw.begin(), raw.end());
  return f;
}

bool HartReplyAssembler::feed(std::span<const std::uint8_t> bytes) {
  if (step_ == Step::complete) return true;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  advance();
  return complete();
}

// Runs through as many steps as the buffered bytes allow, so one feed can take a reply from start
// to finish. Where bytes are short it returns with the step unchanged, and the next feed resumes
// there.
void HartReplyAssembler::advance() {
  for (;;) {
    switch (step_) {
      case Step::seeking_start:
        while (scan_ < buffer_.size() && buffer_[scan_] == PREAMBLE) ++scan_;
        if (scan_ == buffer_.size()) return;
        if (!is_valid_delimiter(buffer_[scan_])) {
          step_ = Step::no_start;
          return;
        }
        start_ = scan_;
        step_ = Step::header;
        break;
      case Step::header: {
        // delimiter, address (5 or 1), command, byte count
        const std::size_t header = (buffer_[start_] & LONG_ADDRESS_BIT) ? 8 : 4;
        // The byte count is the last header byte, so the length cannot be worked out until the
        // whole header is in.
        if (buffer_.size() - start_ < header) return;
        // Header, counted bytes and one check byte: a short frame with a count of 2 is 4 + 2 + 1 =
        // 7 bytes long.
        length_ = header + buffer_[start_ + header - 1] + 1;
        step_ = Step::body;
        break;
      }
      case Step::body:
        if (buffer_.size() - start_ < length_) return;
        // Drops bytes that came in the same chunk but lie beyond the frame.
        buffer_.resize(start_ + length_);
        step_ = Step::complete;
        return;
      case Step::no_start:
      case Step::complete:
        return;
    }
  }
}

double _parse_float_be(std::span<const std::uint8_t> data, std::size_t offset) {
  // The offset is compared first because the unsigned subtraction would wrap for an offset past
  // the end.
  if (offset > data.size() || data.size() - offset < 4) return 0.0;
  const std::uint32_t bits = (std::uint32_t{data[offset]} << 24) | (std::uint32_t{data[offset + 1]} << 16) |
                             (std::uint32_t{data[offset + 2]} << 8) | std::uint32_t{data[offset + 3]};
  // The bits are reinterpreted, not converted: 41 48 00 00 becomes 12.5.
  return static_cast<double>(std::bit_cast<float>(bits));
}

// Three bytes hold four characters. For 04 20 C4 the first byte yields code 1 and leaves two bits,
// the second yields 2 and leaves four, and the third yields 3 and 4, which makes "ABCD".
std::string _unpack_string(std::span<const std::uint8_t> data, std::size_t offset, std::size_t packed_len) {
  if (offset > data.size() || data.size() - offset < packed_len) return {};
  std::string text;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::uint8_t b : data.subspan(offset, packed_len)) {
    bits = (bits << 8) | b;
    held += 8;
    while (held >= 6) {
      held -= 6;
      const unsigned code = (bits >> held) & 0x3F;
      // Codes 0 to 31 stand for 0x40 to 0x5F, while 32 to 63 are already their own character
      // codes.
      text.push_back(static_cast<char>(code < 32 ? code + 64 : code));
    }
    bits &= (1u << held) - 1;  // keep only the bits not yet used
  }
  // For text that is all spaces the search returns npos, and adding 1 wraps it to 0, so everything
  // is erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

Bytes _pack_string(std::string_view text, std::size_t packed_len) {
  Bytes out;
  out.reserve(packed_len);
  std::uint32_t bits = 0;
  int held = 0;
  // Six bytes take 8 characters and 24 take 32; longer text is cut off without notice.
  const std::size_t chars = packed_len * 8 / 6;
  for (std::size_t i = 0; i < chars; ++i) {
    unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
    // Folding has to come before the range check, which would otherwise turn every lower-case
    // letter into '?'.
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c < 0x20 || c > 0x5F) c = '?';
    // Dropping the top two bits maps 'A' (0x41) to 1 and a space to 32, the reverse of the mapping
    // in _unpack_string.
    bits = (bits << 6) | (c & 0x3F);
    held += 6;
    while (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
    }
    bits &= (1u << held) - 1;
  }
  // Bits left over at the end stay zero.
  if (held > 0 && out.size() < packed_len) out.push_back(static_cast<std::uint8_t>(bits << (8 - held)));
  out.resize(packed_len, 0);
  return out;
}

}  // namespace qv
