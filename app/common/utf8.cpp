/*
 * Turns bytes into checked UTF-8 text by two routes: a buffer decoder that copies good sequences
 * and writes U+FFFD for bad ones, and a one-character decoder that validation and trimming step
 * through. One-shot cleaning and the streaming class both run the buffer decoder, differing in
 * whether a cut-off tail is replaced or handed back. The streaming class holds that tail between
 * calls, so pieces must be fed in order and finish called after the last. Both routes spell out
 * the same second-byte ranges, which must change together.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace qv {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte announces and the range its second byte
// must lie in; 0 for a byte that cannot start a sequence.
struct Lead {
  int length;
  std::uint8_t lo;
  std::uint8_t hi;
};

// C0, C1 and F5 to FF fall through to length 0 like stray continuation bytes, since they could
// only begin overlong forms or values above U+10FFFF. ED has to be tested before the E1 to EF
// range that contains it, or surrogates would pass.
Lead lead_of(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Decodes `in` into `out`. Returns how many trailing bytes form an incomplete
// but so far valid sequence (left undecoded when `final` is false).
std::size_t decode(std::string_view in, std::string& out, bool final) {
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    auto b = static_cast<std::uint8_t>(in[i]);
    if (b < 0x80) {
      std::size_t j = i;
      while (j < n && static_cast<std::uint8_t>(in[j]) < 0x80) ++j;
      out.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    Lead lead = lead_of(b);
    if (lead.length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    int good = 1;  // bytes of the sequence found valid so far
    while (good < lead.length && i + good < n) {
      auto c = static_cast<std::uint8_t>(in[i + good]);
      bool ok = good == 1 ? (c >= lead.lo && c <= lead.hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (good == lead.length) {
      out.append(in.substr(i, static_cast<std::size_t>(good)));
      i += static_cast<std::size_t>(good);
    } else if (i + good == n && !final) {
      // With E2 82 at the end of the input this returns 2, and the caller must present those bytes
      // again in front of the next piece.
      return n - i;
    } else {
      out.append(kReplacement);
      // Only the matching bytes are skipped, so the byte that broke the sequence is examined
      // afresh: E2 82 41 gives one U+FFFD, then A.
      i += static_cast<std::size_t>(good);
    }
  }
  return 0;
}

}  // namespace

// The caller must keep i below text.size(). Every path moves i forward, so loops built on it end.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return INVALID_CODE_POINT;
  }
  if (text.size() - i < len) {
    ++i;
    return INVALID_CODE_POINT;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<std::uint8_t>(text[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
      ++i;
      return INVALID_CODE_POINT;
    }
    // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_space(std::string_view text) {
  if (text.empty()) return text;
  const auto first = static_cast<unsigned char>(text.front());
  const auto last = static_cast<unsigned char>(text.back());
  // With ASCII non-space characters at both ends there is nothing to trim, so the text need not be
  // decoded.
  if (first < 0x80 && last < 0x80 && !is_space(first) && !is_space(last)) return text;
  std::size_t start = std::string_view::npos;
  std::size_t stop = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (!is_space(next_code_point(text, i))) {
      if (start == std::string_view::npos) start = at;
      // Ends up just past the last non-space character, inner spaces included: for " a b " start
      // is 1 and stop is 4.
      stop = i;
    }
  }
  return start == std::string_view::npos ? std::string_view{} : text.substr(start, stop - start);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
    } else if (next_code_point(bytes, i) == INVALID_CODE_POINT) {
      return false;
    }
  }
  return true;
}

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode(bytes, out, true);
  return out;
}

void Utf8Decoder::feed(std::string_view bytes, std::string& out) {
  if (pending_.empty()) {
    std::size_t keep = decode(bytes, out, false);
    // At most three bytes are kept, because a fourth would complete or break any sequence.
    pending_.assign(bytes.substr(bytes.size() - keep));
    return;
  }
  std::string joined = pending_;
  joined.append(bytes);
  std::size_t keep = decode(joined, out, false);
  pending_ = joined.substr(joined.size() - keep);
}

void Utf8Decoder::finish(std::string& out) {
  // The kept bytes are one valid but unfinished sequence, so they come out as a single U+FFFD.
  if (!pending_.empty()) decode(pending_, out, true);
  pending_.clear();
}

}  // namespace qv
