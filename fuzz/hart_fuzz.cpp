// Whatever a HART modem hands back: the reply reader fed in pieces, the frame
// parser, string unpacking and the update of the device data.
#include "fuzz_support.hpp"
#include "hart/hart_data.hpp"
#include "hart/hart_protocol.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  if (size < 1) return 0;
  // The first byte sets the size of the pieces the reply arrives in.
  const std::size_t piece = 1 + data[0] % 16;
  const auto bytes = fuzz::as_bytes(data + 1, size - 1);

  HartReplyAssembler whole;
  whole.feed(bytes);
  HartReplyAssembler pieces;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    pieces.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)));
  }
  fuzz::require(whole.complete() == pieces.complete(), "the reply is complete however it is split");
  if (whole.complete()) fuzz::require(whole.bytes() == pieces.bytes(), "the same reply however it is split");

  for (auto frame_bytes : {bytes, std::span<const std::uint8_t>(whole.bytes())}) {
    if (auto frame = parse_hart_response(frame_bytes)) {
      fuzz::require(frame->data.size() <= frame_bytes.size(), "the data lie inside the input");
      HartData hart;
      apply_hart_response(hart, *frame);
      (void)to_compact_json(hart.to_dict());
      (void)describe_response_code(frame->response_code);
      (void)describe_device_status(frame->device_status);
    }
  }

  // Unpacking at every offset and length the first bytes name.
  if (bytes.size() >= 2) {
    const std::string text = _unpack_string(bytes.subspan(2), bytes[0], bytes[1]);
    fuzz::require(text.size() <= (std::size_t{bytes[1]} * 4) / 3, "four characters from every three bytes");
    (void)_parse_float_be(bytes.subspan(2), bytes[0]);
  }
  return 0;
}
