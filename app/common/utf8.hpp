// UTF-8 decoding with replacement: every maximal invalid subsequence becomes
// one U+FFFD, the same rule for received serial text and for query strings.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// What next_code_point gives for a byte that does not begin a valid sequence.
inline constexpr char32_t INVALID_CODE_POINT = 0xFFFFFFFF;

// Decodes the character at text[i] and moves i past it. A byte that does not
// begin a valid sequence comes back as INVALID_CODE_POINT and is passed over alone.
char32_t next_code_point(std::string_view text, std::size_t& i);

// White space as Python's str.isspace has it: tabs, line and paragraph
// breaks, the information separators U+001C-U+001F, U+0085 and every space
// separator such as U+00A0 and U+3000 (not U+200B, not the BOM).
bool is_space(char32_t c);

// The text without its leading and trailing white space. Bytes that are not
// valid UTF-8 are not white space.
std::string_view trim_space(std::string_view text);

// Whether the text holds no invalid sequence.
bool is_valid_utf8(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// Decodes a byte stream that arrives in pieces: a character split between two
// pieces comes out whole once its last byte has arrived.
class Utf8Decoder {
 public:
  // Appends the decoded text of `bytes` to `out`; an incomplete sequence at the
  // end is kept for the next call.
  void feed(std::string_view bytes, std::string& out);
  // Flushes a kept incomplete sequence as U+FFFD.
  void finish(std::string& out);

 private:
  std::string pending_;
};

}  // namespace qv
