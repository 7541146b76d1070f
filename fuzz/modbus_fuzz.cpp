// Whatever a Modbus slave answers: the CRC test, the register, coil and
// exception parsers, and the measurement made from the registers.
#include "fuzz_support.hpp"
#include "modbus/modbus_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  const auto frame = fuzz::as_bytes(data, size);

  const bool crc_ok = check_crc(frame);
  if (size >= 2) {
    // Frames under four bytes are exempt: at size 2 the payload is empty and its CRC is just the
    // start value, so FF FF equals the resealed frame whatever check_crc makes of so short a
    // frame.
    const Frame resealed = append_crc(frame.first(size - 2));
    fuzz::require(crc_ok == std::equal(resealed.begin(), resealed.end(), frame.begin(), frame.end()) || size < 4,
                  "check_crc agrees with append_crc");
  }

  if (auto registers = parse_read_registers_response(frame)) {
    fuzz::require(registers->size() * 2 <= size, "no more registers than bytes");
    (void)to_compact_json(parse_input_registers_to_measurement(*registers).to_dict());
  }
  // The count comes from the caller, not from the frame, so the parser may refuse a short answer
  // but not return fewer coils. 2000 is the most one Modbus read may ask for.
  for (std::size_t count : {std::size_t{0}, std::size_t{4}, std::size_t{2000}}) {
    if (auto coils = parse_read_coils_response(frame, count)) fuzz::require(coils->size() == count, "count coils");
  }
  if (auto text = parse_exception(frame)) (void)text->size();
  if (size >= 4) {
    (void)registers_to_float(data[0] << 8 | data[1], data[2] << 8 | data[3]);
  }
  return 0;
}
