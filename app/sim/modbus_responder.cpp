#include "modbus/modbus_protocol.hpp"
#include "sim/responders.hpp"

namespace qv::sim {
namespace {

constexpr std::uint8_t EX_ILLEGAL_FUNCTION = 1;
constexpr std::uint8_t EX_ILLEGAL_ADDRESS = 2;
constexpr std::uint8_t EX_ILLEGAL_VALUE = 3;
constexpr int MAX_READ_REGISTERS = 125;
constexpr int MAX_READ_COILS = 2000;
constexpr int MAX_WRITE_REGISTERS = 123;
// A request longer than this cannot be one the map answers.
constexpr std::size_t MAX_FRAME = 256;

int be16(std::span<const std::uint8_t> f, std::size_t at) { return (f[at] << 8) | f[at + 1]; }

void put16(Frame& f, int v) {
  f.push_back(static_cast<std::uint8_t>(v >> 8));
  f.push_back(static_cast<std::uint8_t>(v));
}

void put_float(Registers& regs, double v) {
  auto [hi, lo] = float_to_registers(v);
  regs.push_back(hi);
  regs.push_back(lo);
}

Frame exception_answer(std::uint8_t slave, std::uint8_t fc, std::uint8_t code) {
  const Frame f{slave, static_cast<std::uint8_t>(fc | 0x80), code};
  return append_crc(f);
}

Frame registers_answer(std::uint8_t slave, std::uint8_t fc, const Registers& regs, int start, int count) {
  Frame f{slave, fc, static_cast<std::uint8_t>(2 * count)};
  for (int i = start; i < start + count; ++i) put16(f, regs[static_cast<std::size_t>(i)]);
  return append_crc(f);
}

// The length of a request whose function code fixes it, once that much of
// it is in.
std::optional<std::size_t> request_length(std::span<const std::uint8_t> f) {
  if (f.size() < 2) return std::nullopt;
  if (f[1] >= 1 && f[1] <= 6) return 8;
  if ((f[1] == 15 || f[1] == FC_WRITE_MULTIPLE) && f.size() >= 7) return 9 + std::size_t{f[6]};
  return std::nullopt;
}

}  // namespace

ModbusResponder::ModbusResponder(SimDevice& device, Faults& faults) : device_(device), faults_(faults) {}

Bytes ModbusResponder::feed(std::span<const std::uint8_t> bytes) {
  if (frame_.size() + bytes.size() <= MAX_FRAME) frame_.insert(frame_.end(), bytes.begin(), bytes.end());
  // A request of known length with a good CRC is complete at once (an outside
  // line may deliver it in pieces with pauses); anything else ends with the
  // line's silence (idle).
  if (auto length = request_length(frame_); length && frame_.size() == *length && check_crc(frame_)) return idle();
  return {};
}

Bytes ModbusResponder::idle() {
  Bytes request = std::move(frame_);
  frame_.clear();
  return answer(request);
}

Bytes ModbusResponder::answer(std::span<const std::uint8_t> req) {
  // A frame damaged on the line gets no answer, as the standard asks.
  if (req.size() < 4 || !check_crc(req)) return {};
  const std::uint8_t slave = req[0];
  const bool broadcast = slave == 0;
  if (!broadcast && slave != SLAVE_ADDRESS) return {};
  const std::uint8_t fc = req[1];
  auto reply = [&](Frame f) -> Bytes { return broadcast ? Bytes{} : f; };
  if (auto code = faults_.take_exception()) {
    return reply(exception_answer(slave, fc, static_cast<std::uint8_t>(*code)));
  }
  if (fc != FC_READ_COILS && fc != FC_READ_HOLDING && fc != FC_READ_INPUT && fc != FC_WRITE_MULTIPLE) {
    return reply(exception_answer(slave, fc, EX_ILLEGAL_FUNCTION));
  }
  if (req.size() < 8) return reply(exception_answer(slave, fc, EX_ILLEGAL_VALUE));
  const int start = be16(req, 2);
  const int count = be16(req, 4);
  const Sample s = device_.sample();

  if (fc == FC_READ_COILS) {
    if (count < 1 || count > MAX_READ_COILS) return reply(exception_answer(slave, fc, EX_ILLEGAL_VALUE));
    if (start + count > COIL_COUNT) return reply(exception_answer(slave, fc, EX_ILLEGAL_ADDRESS));
    const bool coils[COIL_COUNT] = {true, s.water_cut_pct >= 1.0, s.process_temp_c > -40.0 && s.process_temp_c < 150.0,
                                    !s.saturated && !s.undercut};
    Frame f{slave, fc, static_cast<std::uint8_t>((count + 7) / 8)};
    for (int i = 0; i < count; ++i) {
      if (i % 8 == 0) f.push_back(0);
      if (coils[start + i]) f.back() |= static_cast<std::uint8_t>(1 << (i % 8));
    }
    return reply(append_crc(f));
  }
  if (fc == FC_READ_INPUT || fc == FC_READ_HOLDING) {
    Registers regs;
    if (fc == FC_READ_INPUT) {
      put_float(regs, s.water_cut_pct);
      put_float(regs, s.process_temp_c);
      put_float(regs, s.capacitance_pf);
      put_float(regs, s.dielectric);
    } else {
      put_float(regs, s.pv_range);
      put_float(regs, s.pv_damping);
    }
    if (count < 1 || count > MAX_READ_REGISTERS) return reply(exception_answer(slave, fc, EX_ILLEGAL_VALUE));
    if (start + count > static_cast<int>(regs.size())) return reply(exception_answer(slave, fc, EX_ILLEGAL_ADDRESS));
    return reply(registers_answer(slave, fc, regs, start, count));
  }

  // FC 16: the byte count must match the count and the frame.
  if (req.size() < 9 || count < 1 || count > MAX_WRITE_REGISTERS || req[6] != 2 * count ||
      req.size() != 9 + 2u * static_cast<std::size_t>(count)) {
    return reply(exception_answer(slave, fc, EX_ILLEGAL_VALUE));
  }
  if (start + count > HOLDING_REG_COUNT) return reply(exception_answer(slave, fc, EX_ILLEGAL_ADDRESS));
  Registers regs;
  put_float(regs, s.pv_range);
  put_float(regs, s.pv_damping);
  for (int i = 0; i < count; ++i) regs[static_cast<std::size_t>(start + i)] = static_cast<std::uint16_t>(be16(req, 7 + 2 * i));
  // A float is kept whole once either of its registers is written, clamped
  // as the device keeps it.
  if (start <= HOLDING_REG_PV_RANGE + 1) device_.set_pv_range(registers_to_float(regs[0], regs[1]));
  if (start + count > HOLDING_REG_PV_DAMPING) device_.set_pv_damping(registers_to_float(regs[2], regs[3]));
  Frame f{slave, fc};
  put16(f, start);
  put16(f, count);
  return reply(append_crc(f));
}

}  // namespace qv::sim
