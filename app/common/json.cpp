#include "common/json.hpp"

#include "common/format.hpp"
#include "common/utf8.hpp"

#include <array>
#include <cmath>
#include <cstdint>

namespace qv {
namespace {

struct Style {
  const char* item_sep;
  const char* key_sep;
  bool ascii;
};

void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(unit >> shift) & 0xF]);
}

constexpr bool stands_for_itself(unsigned c, bool ascii) {
  if (c >= 0x80) return !ascii;
  return c >= 0x20 && c != '"' && c != '\\' && !(ascii && c == 0x7F);
}

// The bytes that stand for themselves in each form, looked up a byte at a
// time: every key and text of every event message goes through here.
using ByteTable = std::array<bool, 256>;
constexpr ByteTable plain_bytes(bool ascii) {
  ByteTable table{};
  for (unsigned c = 0; c < table.size(); ++c) table[c] = stands_for_itself(c, ascii);
  return table;
}
constexpr ByteTable kPlainInAscii = plain_bytes(true);
constexpr ByteTable kPlainInUtf8 = plain_bytes(false);

void write_string(std::string& out, const std::string& raw, const Style& style) {
  // Almost every text is valid already and is written as it is.
  std::string repaired;
  if (!is_valid_utf8(raw)) repaired = sanitize_utf8(raw);
  const std::string& text = repaired.empty() ? raw : repaired;
  const ByteTable& plain_byte = style.ascii ? kPlainInAscii : kPlainInUtf8;
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    // A run of characters that stand for themselves goes out in one piece.
    std::size_t plain = i;
    while (plain < text.size() && plain_byte[static_cast<unsigned char>(text[plain])]) ++plain;
    out.append(text, i, plain - i);
    if (plain == text.size()) break;
    i = plain;
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_u_escape(out, c);  // another control character, or DEL in the ASCII form
      }
      ++i;
      continue;
    }
    // Only the ASCII form escapes characters beyond ASCII. The text is valid
    // UTF-8 here, so the lead byte tells the length.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    unsigned cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += len;
  }
  out.push_back('"');
}

void write_value(std::string& out, const Json& v, const Style& style) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      out += std::isfinite(d) ? shortest_text(d) : "null";
      break;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), style);
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += style.item_sep;
        first = false;
        write_value(out, item, style);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += style.item_sep;
        first = false;
        write_string(out, it.key(), style);
        out += style.key_sep;
        write_value(out, it.value(), style);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
      out += "null";
      break;
  }
}

}  // namespace

Json json_object(std::size_t keys) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(keys);
  return object;
}

// Room for a whole event message, so that most are written without growing.
constexpr std::size_t kInitialCapacity = 512;

std::string to_compact_json(const Json& value) {
  std::string out;
  out.reserve(kInitialCapacity);
  write_value(out, value, Style{",", ":", false});
  return out;
}

std::string to_event_json(const Json& value) {
  std::string out;
  out.reserve(kInitialCapacity);
  write_value(out, value, Style{", ", ": ", true});
  return out;
}

Json rounded(double x, int decimals) {
  if (!std::isfinite(x)) return nullptr;
  return round_to(x, decimals);
}

Json rounded(const std::optional<double>& x, int decimals) {
  return x ? rounded(*x, decimals) : Json(nullptr);
}

}  // namespace qv
