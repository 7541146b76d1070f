// Files of the static directory, as the /static mount serves them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::web {

// The content type for a file name, by its extension; application/octet-stream
// for an unknown one.
std::string_view content_type_for(const std::filesystem::path& file);

// One file of the static directory and its validator.
struct StaticFile {
  std::filesystem::path path;  // canonical, inside the root
  std::string etag;            // strong, quoted: from the size and the modification time
};

// Whether one decoded path segment is a plain file or folder name on every
// platform: not empty, "." or "..", no slash, backslash, NUL or control
// character, nothing Windows reads otherwise (a colon for a drive or a
// stream such as ::$DATA, a wildcard, a trailing dot or space, a device name
// such as CON, NUL, COM1 or LPT1, also with an extension).
bool is_plain_name(std::string_view segment);

// The regular file that the decoded path segments name inside root (a
// canonical directory); nothing when a segment is not a plain name, a
// symbolic link leads outside, or the segments name no regular file.
std::optional<StaticFile> find_static_file(const std::filesystem::path& root,
                                           const std::vector<std::string>& segments);

// The file's whole contents; nothing when it cannot be read.
std::optional<std::string> read_file_contents(const std::filesystem::path& file);

// Whether an If-None-Match field value names `etag` (or is "*"). Weak
// validators (W/"...") match by their opaque part, as a GET compares them.
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// The directory holding the page and its assets: "static" beside the
// executable when installed, else the source tree's app/static.
std::filesystem::path find_static_dir();

}  // namespace qv::web
