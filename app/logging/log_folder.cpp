/*
 * Recognises the logger's files by the form of their names and reads their size and time from the
 * folder afresh at each call. The listing passes over entries whose details cannot be read. The
 * lookup searches that same listing, so a name is found only if it would also be listed.
 */
#include "logging/log_folder.hpp"

#include "common/format.hpp"

#include <algorithm>
#include <chrono>

namespace qv {
namespace fs = std::filesystem;

namespace {

bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Json LogFolderEntry::to_dict() const {
  Json j = Json::object();
  j["name"] = name;
  j["size_bytes"] = static_cast<std::int64_t>(size);
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is formatted.
  const auto since_epoch = std::chrono::file_clock::to_sys(modified);
  j["modified_at"] = iso_local(std::chrono::time_point_cast<Clock::duration>(since_epoch));
  return j;
}

bool is_log_file_name(std::string_view name) {
  constexpr std::string_view prefix = "qv270k_log_";
  constexpr std::string_view extension = ".csv";
  // YYYY-MM-DDTHH-MM-SS: digits, with these separators at these places.
  constexpr std::string_view stamp_form = "dddd-dd-ddTdd-dd-dd";
  if (!name.starts_with(prefix) || !name.ends_with(extension)) return false;
  // The prefix holds no dot, so it cannot overlap the extension and the length cannot wrap below
  // zero. A name ending in 2024-01-02T03-04-05_2.csv leaves 2024-01-02T03-04-05_2 here.
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
  if (rest.size() < stamp_form.size()) return false;
  for (std::size_t i = 0; i < stamp_form.size(); ++i) {
    const bool ok = stamp_form[i] == 'd' ? (rest[i] >= '0' && rest[i] <= '9') : rest[i] == stamp_form[i];
    if (!ok) return false;
  }
  std::string_view counter = rest.substr(stamp_form.size());
  if (counter.empty()) return true;
  // An empty text fails in digits, so counter[1] exists when it is read: _2 and _10 pass, a bare _
  // and _02 do not.
  return counter.front() == '_' && digits(counter.substr(1)) && counter[1] != '0';
}

std::vector<LogFolderEntry> list_log_files(const fs::path& directory) {
  std::vector<LogFolderEntry> files;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_log_file_name(name)) continue;
    // Not followed: a link in the folder is not one of the logger's files.
    std::error_code entry_ec;
    // is_regular_file looks through a link at its target, so only is_symlink catches a link to a
    // regular file.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    const auto modified = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    files.push_back(LogFolderEntry{name, size, modified});
  }
  std::sort(files.begin(), files.end(), [](const LogFolderEntry& a, const LogFolderEntry& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    // Compared as text: at equal times _9 comes before _10.
    return a.name > b.name;
  });
  return files;
}

std::optional<fs::path> find_log_file(const fs::path& directory, std::string_view name) {
  for (const auto& entry : list_log_files(directory)) {
    if (entry.name == name) return directory / entry.name;
  }
  return std::nullopt;
}

}  // namespace qv
