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
      return n - i;
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(good);
    }
  }
  return 0;
}

}  // namespace

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode(bytes, out, true);
  return out;
}

void Utf8Decoder::feed(std::string_view bytes, std::string& out) {
  if (pending_.empty()) {
    std::size_t keep = decode(bytes, out, false);
    pending_.assign(bytes.substr(bytes.size() - keep));
    return;
  }
  std::string joined = pending_;
  joined.append(bytes);
  std::size_t keep = decode(joined, out, false);
  pending_ = joined.substr(joined.size() - keep);
}

void Utf8Decoder::finish(std::string& out) {
  if (!pending_.empty()) decode(pending_, out, true);
  pending_.clear();
}

}  // namespace qv
