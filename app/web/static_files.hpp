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

// The contents of the regular file that the decoded path segments name inside
// root (a canonical directory); nothing when the segments would leave root
// (".." or ".", an empty segment, a slash or backslash within one, a NUL, a
// symbolic link leading outside) or name no readable regular file.
std::optional<std::string> read_static_file(const std::filesystem::path& root,
                                            const std::vector<std::string>& segments);

// The directory holding the page and its assets: "static" beside the
// executable when installed, else the source tree's app/static.
std::filesystem::path find_static_dir();

}  // namespace qv::web
