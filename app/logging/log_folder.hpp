// The CSV files in the log folder that the logger itself names, for the page
// to list and download.
#pragma once

#include "common/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct LogFolderEntry {
  std::string name;         // file name only
  std::uintmax_t size = 0;  // bytes
  std::filesystem::file_time_type modified;

  // {name, size_bytes, modified_at (ISO 8601 local time)}
  Json to_dict() const;
};

// Whether `name` has the form the logger gives its files:
// qv270k_log_YYYY-MM-DDTHH-MM-SS.csv, or with a counter before the
// extension (_2, _3, ...).
bool is_log_file_name(std::string_view name);

// The regular files of `directory` whose names have the logger's form,
// newest first (equal times: the greater name first). Empty when the folder
// does not exist or cannot be read.
std::vector<LogFolderEntry> list_log_files(const std::filesystem::path& directory);

// The listed file called `name`, or nothing when no listed file has that
// name: the name is looked up among the listing, never joined to a path.
std::optional<std::filesystem::path> find_log_file(const std::filesystem::path& directory, std::string_view name);

}  // namespace qv
