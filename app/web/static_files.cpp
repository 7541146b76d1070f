/*
 * Turns the decoded segments of a request path into a file below a static root, and supplies what
 * an answer needs besides the bytes: a content type, an entity tag, and the comparison of a
 * client's tags with it. find_static_file vets each segment by its text first, then resolves the
 * joined path on disk, and takes size and time for the tag from the resolved file. The functions
 * share no state, and a refused or unreadable file comes back as an empty optional without a
 * reason.
 */
#include "web/static_files.hpp"

#include "web/launcher.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace qv::web {
namespace fs = std::filesystem;

std::string_view content_type_for(const fs::path& file) {
  // The views point at string literals, so the returned type stays valid for the whole run.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  // Only the part from the last dot counts: App.min.JS gives .JS, then .js. A file named just
  // .html has no extension and gets the default type.
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

bool is_plain_name(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  // Separators, a NUL, and what Windows reads as a drive, a stream (::$DATA)
  // or a wildcard; control characters.
  for (unsigned char c : segment) {
    // The unsigned loop variable keeps UTF-8 bytes from 0x80 up out of the control range, so
    // non-ASCII names pass.
    if (c < 0x20 || std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  // Windows drops trailing dots and spaces, so "index.html." is another name
  // of index.html.
  if (segment.back() == '.' || segment.back() == ' ') return false;
  // Device names, also with an extension and in any case: CON, CON.txt, nul.js.
  std::string stem(segment.substr(0, segment.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::toupper(c); });
  static constexpr std::array<std::string_view, 6> kDevices{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end()) return false;
  // COM0-COM9 and LPT0-LPT9, also with the superscript digits ¹ ² ³.
  if (stem.starts_with("COM") || stem.starts_with("LPT")) {
    // COM1.txt has the stem COM1 and is refused; COM10 leaves two digits here and passes, as does
    // plain COM.
    const std::string_view digit = std::string_view(stem).substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return false;
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return false;
  }
  return true;
}

std::optional<StaticFile> find_static_file(const fs::path& root, const std::vector<std::string>& segments) {
  if (segments.empty()) return std::nullopt;
  fs::path file = root;
  for (const auto& segment : segments) {
    if (!is_plain_name(segment)) return std::nullopt;
    file /= segment;
  }
  // A symbolic link may still lead out: what counts is where the file really is.
  std::error_code ec;
  // canonical fails for a path that does not exist, so a missing file ends here as well.
  fs::path real = fs::canonical(file, ec);
  if (ec) return std::nullopt;
  // Compares whole path components, not characters: with root /srv/static, /srv/static/a.js passes
  // but /srv/static2/a.js does not. The second test refuses the root itself. It holds only if root
  // is canonical too.
  auto [root_end, real_at] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (root_end != root.end() || real_at == real.end()) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  const auto size = fs::file_size(real, ec);
  if (ec) return std::nullopt;
  const auto modified = fs::last_write_time(real, ec);
  if (ec) return std::nullopt;
  // Any edit changes the time or the size, so a reload after one gets the new file.
  std::ostringstream etag;
  // hex applies to both numbers: a size of 255 bytes starts the tag with "ff-.
  etag << '"' << std::hex << size << '-' << modified.time_since_epoch().count() << '"';
  return StaticFile{std::move(real), std::move(etag).str()};
}

std::optional<std::string> read_file_contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream contents;
  // An empty file sets failbit on contents, not on in, so it yields an empty string rather than
  // nothing.
  contents << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(contents).str();
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  auto opaque = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  if (trim(if_none_match) == "*") return true;
  const std::string_view wanted = opaque(etag);
  while (!if_none_match.empty()) {
    const std::size_t comma = if_none_match.find(',');
    // Without a further comma, substr takes the whole rest. Splitting at commas suits tags made
    // above, which hold only hex digits and a hyphen.
    const std::string_view item = trim(if_none_match.substr(0, comma));
    if (!item.empty() && opaque(item) == wanted) return true;
    if (comma == std::string_view::npos) break;
    if_none_match.remove_prefix(comma + 1);
  }
  return false;
}

// Neither result is made canonical here, which find_static_file requires of its root.
fs::path find_static_dir() {
  std::error_code ec;
  const fs::path exe = executable_path();
  if (!exe.empty()) {
    fs::path beside = exe.parent_path() / "static";
    if (fs::is_directory(beside, ec)) return beside;
  }
  return QV_SOURCE_STATIC_DIR;
}

}  // namespace qv::web
