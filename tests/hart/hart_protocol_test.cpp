/*
 * Checks the HART byte format in both directions: the builders against fixed byte sequences, the
 * parser against whole, cut and malformed input, and the assembler that collects a reply arriving
 * in pieces. One example reply, a long-address answer to command 1, serves parser and assembler
 * alike, and expect_example_frame holds its decoded fields. The parser takes a finished buffer and
 * reports a wrong check byte in the frame it returns. The assembler works out from the header
 * where the frame ends and keeps the bytes up to there.
 */
#include "hart/hart_protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

// Five preambles, delimiter, five address bytes, command 1, count 7, two status bytes, unit 39
// with the float 42.0, and the check byte. The check is the XOR from the delimiter on, without the
// preambles, so changing a byte here means changing 0x5C too.
const Bytes EXAMPLE_REPLY = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x91, 0x22, 0x33, 0x44, 0x55,
                             0x01, 0x07, 0x00, 0x00, 0x27, 0x42, 0x28, 0x00, 0x00, 0x5C};
const Bytes ADDRESS = {0x91, 0x22, 0x33, 0x44, 0x55};

Bytes without_preambles(const Bytes& b) { return Bytes(b.begin() + 5, b.end()); }

void expect_example_frame(const HartFrame& f, int preambles) {
  EXPECT_EQ(f.preamble_count, preambles);
  EXPECT_EQ(f.delimiter, 0x86);
  EXPECT_TRUE(f.is_long_address);
  EXPECT_FALSE(f.is_burst);
  EXPECT_EQ(f.address, ADDRESS);
  // The low six bits of the first address byte, for a long address as well: 0x91 & 0x3F is 0x11.
  EXPECT_EQ(f.polling_address, 0x11);
  EXPECT_EQ(f.command, 1);
  EXPECT_EQ(f.byte_count, 7);
  EXPECT_EQ(f.response_code, 0);
  EXPECT_EQ(f.device_status, 0);
  EXPECT_EQ(f.data, (Bytes{0x27, 0x42, 0x28, 0x00, 0x00}));
}

TEST(HartBuild, command0_is_the_short_frame_to_polling_address_0) {
  EXPECT_EQ(build_cmd0(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x80, 0x00, 0x00, 0x82}));
}

TEST(HartBuild, command0_keeps_only_the_low_six_bits_of_the_polling_address) {
  // The six bits are put under 0x80. The value is masked, not refused: 64 wraps to 0, and -1, with
  // its bits all set, becomes 63.
  const std::pair<int, std::uint8_t> cases[] = {{0, 0x80}, {63, 0xBF}, {64, 0x80}, {-1, 0xBF}, {3, 0x83}};
  for (auto [polling, address] : cases) {
    Bytes f = build_cmd0(polling);
    ASSERT_EQ(f.size(), 10u);
    EXPECT_EQ(f[6], address) << polling;
    EXPECT_EQ(f[9], 0x02 ^ address ^ 0x00 ^ 0x00) << polling;
  }
}

TEST(HartBuild, long_requests_carry_their_command_to_the_address) {
  EXPECT_EQ(build_cmd1(ADDRESS),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x82, 0x91, 0x22, 0x33, 0x44, 0x55, 0x01, 0x00, 0x12}));
  const std::pair<Bytes (*)(std::span<const std::uint8_t>), std::uint8_t> cases[] = {
      {&build_cmd1, 1}, {&build_cmd2, 2}, {&build_cmd3, 3}, {&build_cmd147, 147}, {&build_cmd151, 151}};
  for (auto [build, command] : cases) {
    Bytes f = build(ADDRESS);
    ASSERT_EQ(f.size(), 14u);
    EXPECT_EQ(f[5], 0x82);
    EXPECT_EQ(f[11], command);
    EXPECT_EQ(f[12], 0);
    EXPECT_EQ(f[13], 0x82 ^ 0x91 ^ 0x22 ^ 0x33 ^ 0x44 ^ 0x55 ^ command) << int(command);
    auto parsed = parse_hart_response(f);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->checksum_valid);
  }
}

TEST(HartBuild, frame_with_data_and_own_preambles_counts_and_checks_the_data) {
  const Bytes data = {0x10, 0x20, 0x30};
  const std::uint8_t address = 0x85;
  // Two preambles, and false selects the short form with delimiter 0x02. The count of 3 covers the
  // data alone, as a request has no status bytes; the XOR comes to 0x82.
  Bytes f = build_hart_frame(6, std::span(&address, 1), data, 2, false);
  EXPECT_EQ(f, (Bytes{0xFF, 0xFF, 0x02, 0x85, 0x06, 0x03, 0x10, 0x20, 0x30,
                      static_cast<std::uint8_t>(0x02 ^ 0x85 ^ 0x06 ^ 0x03 ^ 0x10 ^ 0x20 ^ 0x30)}));
}

TEST(HartParse, example_reply_gives_every_field) {
  auto f = parse_hart_response(EXAMPLE_REPLY);
  ASSERT_TRUE(f);
  expect_example_frame(*f, 5);
  EXPECT_EQ(f->checksum, 0x5C);
  EXPECT_TRUE(f->checksum_valid);
  EXPECT_EQ(f->raw, EXAMPLE_REPLY);
}

TEST(HartParse, wrong_check_byte_still_gives_the_frame_marked_invalid) {
  Bytes raw = EXAMPLE_REPLY;
  // One wrong bit in the check byte. The fields still come out, so a returned frame is no proof of
  // good data; callers have to look at checksum_valid.
  raw.back() = 0x5D;
  auto f = parse_hart_response(raw);
  ASSERT_TRUE(f);
  expect_example_frame(*f, 5);
  EXPECT_EQ(f->checksum, 0x5D);
  EXPECT_FALSE(f->checksum_valid);
}

TEST(HartParse, reply_without_preambles_or_with_trailing_bytes_parses_the_same) {
  auto bare = parse_hart_response(without_preambles(EXAMPLE_REPLY));
  ASSERT_TRUE(bare);
  expect_example_frame(*bare, 0);
  EXPECT_TRUE(bare->checksum_valid);

  Bytes longer = EXAMPLE_REPLY;
  longer.insert(longer.end(), {0xAB, 0xCD});
  auto trailing = parse_hart_response(longer);
  ASSERT_TRUE(trailing);
  expect_example_frame(*trailing, 5);
  EXPECT_TRUE(trailing->checksum_valid);
  // The end of the frame follows from its byte count, so the extra bytes do not disturb the check,
  // but raw keeps the whole input including them.
  EXPECT_EQ(trailing->raw, longer);
}

TEST(HartParse, every_cut_before_the_check_byte_gives_no_frame) {
  for (std::size_t n = 0; n < EXAMPLE_REPLY.size(); ++n) {
    EXPECT_FALSE(parse_hart_response(std::span(EXAMPLE_REPLY).first(n))) << n << " bytes";
  }
}

TEST(HartParse, inputs_without_a_valid_delimiter_give_no_frame) {
  // In turn: nothing after the preambles, a 0x00 where the delimiter belongs, 0xC6, which is 0x86
  // with bit 6 set, and a wrong first byte. The last shows that the parser does not search on for
  // the 0x86 further in.
  const Bytes cases[] = {
      {0xFF, 0xFF, 0xFF},
      {0xFF, 0x00, 0x80, 0x00, 0x00, 0x00},
      {0xFF, 0xC6, 0x91, 0x22, 0x33, 0x44, 0x55, 0x01, 0x00, 0x00},  // expansion bytes announced
      {0x00, 0xFF, 0xFF, 0x86, 0x91, 0x22, 0x33, 0x44, 0x55, 0x01, 0x00, 0x00},
  };
  for (const auto& raw : cases) EXPECT_FALSE(parse_hart_response(raw));
}

TEST(HartParse, short_and_counted_fields_follow_the_delimiter) {
  struct Case {
    Bytes body;  // delimiter to last counted byte; the check byte is appended
    bool is_long, is_burst;
    int polling;
    std::uint8_t response_code, device_status;
    Bytes data;
  };
  // Status bytes are split off only in a reply with a count of at least 2: first the response
  // code, then the device status. From 07 40 a reply yields code 7 and status 0x40, whereas a
  // request keeps both bytes as data.
  const Case cases[] = {
      // reply with count 1: the byte is data, the codes stay 0
      {{0x06, 0x83, 0x00, 0x01, 0x42}, false, false, 3, 0, 0, {0x42}},
      // reply with count 0
      {{0x06, 0x83, 0x00, 0x00}, false, false, 3, 0, 0, {}},
      // reply with status bytes only
      {{0x06, 0xBF, 0x00, 0x02, 0x07, 0x40}, false, false, 63, 7, 0x40, {}},
      // requests: every counted byte is data
      {{0x02, 0x80, 0x00, 0x02, 0x07, 0x40}, false, false, 0, 0, 0, {0x07, 0x40}},
      {{0x82, 0x91, 0x22, 0x33, 0x44, 0x55, 0x03, 0x00}, true, false, 0x11, 0, 0, {}},
      // burst frames are replies
      {{0x01, 0x80, 0x03, 0x03, 0x00, 0x10, 0x99}, false, true, 0, 0, 0x10, {0x99}},
      {{0x81, 0x91, 0x22, 0x33, 0x44, 0x55, 0x03, 0x02, 0x05, 0x00}, true, true, 0x11, 5, 0, {}},
  };
  for (const auto& c : cases) {
    Bytes raw = c.body;
    std::uint8_t check = 0;
    for (auto b : c.body) check ^= b;
    raw.push_back(check);
    auto f = parse_hart_response(raw);
    ASSERT_TRUE(f) << int(c.body[0]);
    EXPECT_EQ(f->is_long_address, c.is_long);
    EXPECT_EQ(f->is_burst, c.is_burst);
    EXPECT_EQ(f->address.size(), c.is_long ? 5u : 1u);
    EXPECT_EQ(f->polling_address, c.polling);
    EXPECT_EQ(f->response_code, c.response_code);
    EXPECT_EQ(f->device_status, c.device_status);
    EXPECT_EQ(f->data, c.data);
    EXPECT_TRUE(f->checksum_valid);
  }
}

TEST(HartFields, float_is_big_endian_single_precision) {
  const Bytes data = {0x00, 0x42, 0x28, 0x00, 0x00, 0x3F, 0x8C, 0xCC, 0xCD};
  EXPECT_EQ(_parse_float_be(data, 1), 42.0);
  EXPECT_EQ(_parse_float_be(data, 5), static_cast<double>(1.1f));
  // From offset 6 only three bytes are left, one too few. The result is 0.0 and not an error, so a
  // caller cannot tell a missing field from a real zero.
  EXPECT_EQ(_parse_float_be(data, 6), 0.0);
  EXPECT_EQ(_parse_float_be(data, 9), 0.0);
  EXPECT_EQ(_parse_float_be(data, 100), 0.0);
  EXPECT_TRUE(std::isnan(_parse_float_be(Bytes{0x7F, 0xC0, 0x00, 0x00}, 0)));
}

TEST(HartFields, packed_ascii_unpacks_six_bits_a_character) {
  const Bytes tag = {0x50, 0x11, 0xED, 0xC3, 0x18, 0x20};
  // The 48 bits hold eight characters, of which two trailing spaces are cut. A code below 32
  // stands for the character 64 higher, so 0x14 is T, while 0x2D stays a hyphen.
  EXPECT_EQ(_unpack_string(tag, 0, 6), "TAG-01");
  EXPECT_EQ(_unpack_string(tag, 0, 0), "");
  // Six bytes from offset 1 would run past the end, and the answer is empty text, not the part
  // that exists.
  EXPECT_EQ(_unpack_string(tag, 1, 6), "");
  EXPECT_EQ(_unpack_string(tag, 7, 0), "");
  // 3 bytes give 4 characters; 4 give 5 (the 2 bits left over are dropped)
  EXPECT_EQ(_unpack_string(tag, 0, 3), "TAG-");
  EXPECT_EQ(_unpack_string(Bytes{0x50, 0x11, 0xED, 0xC3}, 0, 4), "TAG-0");
  // leading and inner spaces stay
  EXPECT_EQ(_unpack_string(Bytes{0x80, 0x28, 0x20}, 0, 3), " B");
  EXPECT_EQ(_unpack_string(Bytes{0x80, 0x08, 0x02}, 0, 3), " @ B");
}

// Feeds `reply` to an assembler in the given pieces; returns what it kept.
Bytes assemble(const Bytes& reply, const std::vector<std::size_t>& cuts, bool& complete) {
  HartReplyAssembler a;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // The cuts must ascend and not pass the end, since the difference is unsigned. Two equal cuts
    // feed an empty piece.
    a.feed(std::span(reply).subspan(from, cut - from));
    from = cut;
  }
  complete = a.feed(std::span(reply).subspan(from));
  return a.bytes();
}

TEST(HartReplyAssembler, frame_split_anywhere_completes_at_its_length_and_drops_the_rest) {
  Bytes stream = EXAMPLE_REPLY;
  stream.insert(stream.end(), {0x01, 0x02});
  // 23 bytes allow 24 cut positions and so 300 pairs. Among them are empty pieces and cuts beyond
  // the frame's end, where later pieces arrive after completion.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= stream.size(); ++cut2) {
      bool complete = false;
      EXPECT_EQ(assemble(stream, {cut, cut2}, complete), EXAMPLE_REPLY) << cut << "," << cut2;
      EXPECT_TRUE(complete);
    }
  }
}

TEST(HartReplyAssembler, completes_exactly_when_the_last_byte_arrives) {
  HartReplyAssembler a;
  for (std::size_t i = 0; i + 1 < EXAMPLE_REPLY.size(); ++i) {
    EXPECT_FALSE(a.feed(std::span(EXAMPLE_REPLY).subspan(i, 1))) << i;
  }
  EXPECT_TRUE(a.feed(std::span(EXAMPLE_REPLY).last(1)));
  // A complete assembler goes on answering true and drops what it is fed.
  EXPECT_TRUE(a.feed(Bytes{0x99}));
  EXPECT_EQ(a.bytes(), EXAMPLE_REPLY);
}

TEST(HartReplyAssembler, short_frame_length_comes_from_its_four_byte_header) {
  // Two preambles, four header bytes, two counted bytes and the check byte make 9, so 0xEE is
  // dropped. The cuts fall after the delimiter and after the count, so the header arrives in two
  // parts.
  const Bytes reply = {0xFF, 0xFF, 0x06, 0x80, 0x00, 0x02, 0x00, 0x00, 0x84, 0xEE};
  bool complete = false;
  EXPECT_EQ(assemble(reply, {3, 6}, complete), Bytes(reply.begin(), reply.end() - 1));
  EXPECT_TRUE(complete);
}

TEST(HartReplyAssembler, first_byte_other_than_ff_not_a_delimiter_never_starts_a_frame) {
  Bytes stream = {0x00};
  // Two preambles and a whole frame follow the 0x00, yet the assembler does not look for a new
  // start; it keeps the bytes and stays incomplete.
  stream.insert(stream.end(), EXAMPLE_REPLY.begin() + 3, EXAMPLE_REPLY.end());
  HartReplyAssembler a;
  EXPECT_FALSE(a.feed(std::span(stream).first(4)));
  EXPECT_FALSE(a.feed(std::span(stream).subspan(4)));
  EXPECT_FALSE(a.complete());
  EXPECT_EQ(a.bytes(), stream);
}

TEST(HartReplyAssembler, preambles_alone_wait_for_a_start) {
  HartReplyAssembler a;
  EXPECT_FALSE(a.feed(Bytes{0xFF, 0xFF}));
  EXPECT_FALSE(a.feed(Bytes{0xFF}));
  EXPECT_TRUE(a.feed(without_preambles(EXAMPLE_REPLY)));
  EXPECT_EQ(a.bytes().size(), 3 + EXAMPLE_REPLY.size() - 5);
}

}  // namespace
}  // namespace qv
