// UTF-8 decoding with replacement: every maximal invalid subsequence becomes
// one U+FFFD, the same rule for received serial text and for query strings.
#pragma once

#include <string>
#include <string_view>

namespace qv {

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
