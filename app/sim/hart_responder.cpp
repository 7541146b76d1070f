/*
 * Turns a HART master's bytes into the device's replies. Incoming bytes pass a small preamble and
 * delimiter filter into an assembler; a completed request goes to answer, which checks its
 * checksum and address and builds the data from the device model. The filter's state and the
 * assembler are reset together after each request, on noise and on a quiet line, so no request
 * inherits bytes from the one before.
 */
#include "hart/hart_data.hpp"
#include "sim/responders.hpp"

#include <bit>
#include <cstring>

namespace qv::sim {
namespace {

constexpr int UNIT_PERCENT = 39;
constexpr int UNIT_DEG_C = 32;
constexpr int UNIT_PF = 153;
constexpr std::uint8_t STATUS_PV_OUT_OF_LIMITS = 0x01;
constexpr std::uint8_t HART_REVISION = 5;
constexpr std::uint8_t MIN_PREAMBLES = 5;
constexpr std::uint8_t PREAMBLE = 0xFF;
// Preambles kept in front of a request; more are counted, not stored.
constexpr int MAX_PREAMBLES_KEPT = 32;

// Narrows to a 32-bit float and sends the high byte first: 1.0 becomes 3F 80 00 00.
void put_float(Bytes& out, double v) {
  const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(v));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

void put_u24(Bytes& out, std::uint32_t v) {
  for (int shift = 16; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

HartResponder::HartResponder(SimDevice& device) : device_(device) {}

Bytes HartResponder::long_address() const {
  const Identity id = device_.identity();
  // With the default identity and seed 1 the address is 9B E7 27 00 02: 0x80 | 0x1B, the device
  // type, then the 24-bit device id.
  Bytes a{static_cast<std::uint8_t>(0x80 | (id.manufacturer_id & 0x3F)), static_cast<std::uint8_t>(id.device_type)};
  put_u24(a, id.device_id);
  return a;
}

Bytes HartResponder::feed(std::span<const std::uint8_t> bytes) {
  Bytes replies;
  for (const std::uint8_t b : bytes) {
    // Filters only ahead of the delimiter; after it, 0xFF is ordinary frame content and must reach
    // the assembler.
    if (!started_) {
      // Until a delimiter follows the preambles, any other byte is noise: it
      // is dropped at once, so that it neither piles up nor deafens the
      // device to a request that follows without a pause.
      if (b == PREAMBLE) {
        if (++preambles_ > MAX_PREAMBLES_KEPT) continue;
      } else if (is_valid_delimiter(b)) {
        started_ = true;
      } else {
        restart_request();
        continue;
      }
    }
    // Fed byte by byte, so a frame's end is seen exactly and bytes behind it in the same span
    // begin the next request.
    if (!request_.feed(std::span(&b, 1))) continue;
    append(replies, answer(request_.bytes()));
    restart_request();
  }
  return replies;
}

Bytes HartResponder::idle() {
  // A cut request: start afresh on the next preamble.
  restart_request();
  return {};
}

void HartResponder::restart_request() {
  request_ = HartReplyAssembler{};
  started_ = false;
  preambles_ = 0;
}

Bytes HartResponder::answer(std::span<const std::uint8_t> request) {
  auto frame = parse_hart_response(request);
  if (!frame || !frame->checksum_valid) return {};
  if (frame->delimiter == DELIMITER_MASTER_TO_SLAVE_SHORT) {
    // Only command 0 answers at the polling address.
    if (frame->polling_address != POLLING_ADDRESS || frame->command != 0) return {};
  } else if (frame->delimiter == DELIMITER_MASTER_TO_SLAVE_LONG) {
    const Bytes mine = long_address();
    // Only the low six bits of the first byte are compared, so 1B and 9B both match whatever the
    // two top bits say; the other four bytes must be equal.
    if ((frame->address[0] & 0x3F) != (mine[0] & 0x3F) || !std::equal(mine.begin() + 1, mine.end(), frame->address.begin() + 1)) {
      return {};
    }
  } else {
    return {};
  }

  // One sample serves the whole reply, so its current, percentage and temperatures belong to the
  // same moment.
  const Sample s = device_.sample();
  const Identity id = device_.identity();
  // Goes out with every reply built below, including the one for an unknown command.
  const std::uint8_t status = s.saturated || s.undercut ? STATUS_PV_OUT_OF_LIMITS : 0;
  Bytes data;
  std::uint8_t response_code = 0;
  switch (frame->command) {
    case 0:
      data = {0xFE, static_cast<std::uint8_t>(id.manufacturer_id), static_cast<std::uint8_t>(id.device_type),
              MIN_PREAMBLES, HART_REVISION, 1, 3, 0x08, 0x00};
      // Has to follow the assignment above, which replaces the contents of data; the id makes it
      // 12 bytes.
      put_u24(data, id.device_id);
      break;
    case 1:
      data.push_back(UNIT_PERCENT);
      put_float(data, s.water_cut_pct);
      break;
    case 2:
      put_float(data, s.loop_current_ma);
      put_float(data, s.percent_range);
      break;
    case 3:
      put_float(data, s.loop_current_ma);
      data.push_back(UNIT_PERCENT);
      put_float(data, s.water_cut_pct);
      data.push_back(UNIT_DEG_C);
      put_float(data, s.process_temp_c);
      data.push_back(UNIT_DEG_C);
      put_float(data, s.board_temp_c);
      data.push_back(UNIT_PF);
      put_float(data, s.capacitance_pf);
      break;
    case 12:
      append(data, _pack_string("SIMULATED QV-270-K ANALYZER", 24));
      break;
    case 13:
      append(data, _pack_string("QV270K", 6));
      append(data, _pack_string("WATER CUT SIM", 12));
      append(data, {21, 12, 126});  // date: day, month, year - 1900
      break;
    case 147: {
      const Calibration c = device_.calibration();
      put_float(data, c.water_pf);
      put_float(data, c.oil_pf);
      put_float(data, c.water_temp_c);
      put_float(data, c.oil_temp_c);
      break;
    }
    case 151:
      data = {0, 0, static_cast<std::uint8_t>(status ? 1 : 0)};
      // The capacitance model runs from 14.4 pF in oil to 170 pF in water, so this value stays
      // between about 2.57 and 3.35.
      put_float(data, 2.5 + s.capacitance_pf / 200.0);
      put_float(data, s.process_temp_c);
      for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(s.measurement_count >> shift));
      break;
    default:
      // An unknown command still gets a reply, with this code and no data, whereas a damaged or
      // misaddressed request gets silence.
      response_code = COMMAND_NOT_IMPLEMENTED;
      break;
  }
  Bytes reply = build_hart_reply(frame->command, frame->address, response_code, status, data);
  return reply;
}

}  // namespace qv::sim
