#include "logging/data_logger.hpp"

#include "common/format.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

namespace qv {
namespace {

std::filesystem::path default_directory() {
  const std::filesystem::path home = home_directory();
  return home.empty() ? home : home / "Documents" / "QV270K_Logs";
}

}  // namespace

DataLogger::DataLogger(std::optional<std::filesystem::path> directory, std::int64_t max_records_per_file)
    : directory_(directory ? std::move(*directory) : default_directory()),
      max_records_(max_records_per_file) {}

bool DataLogger::is_logging() const {
  std::lock_guard lock(shown_mutex_);
  return shown_.logging;
}

void DataLogger::_show() {
  std::lock_guard lock(shown_mutex_);
  shown_.logging = file_.has_value();
  shown_.record_count = record_count_;
  // Not copied with every row: the path changes only with a new file.
  if (shown_.file_path != file_path_) shown_.file_path = file_path_;
}

DataLogger::OpenFile DataLogger::_open_new_file() const {
  if (directory_.empty()) throw std::runtime_error("Could not determine the home directory for the log files");
  std::filesystem::create_directories(directory_);
  const std::string stamp = file_stamp_local(Clock::now());
  // Never overwrite an earlier file: a start in the same second counts on.
  for (int n = 1;; ++n) {
    std::string name = "qv270k_log_" + stamp + (n > 1 ? "_" + std::to_string(n) : "") + ".csv";
    const std::filesystem::path path = directory_ / name;
    std::optional<LogFile> file = LogFile::create_new(path);
    if (!file) continue;
    try {
      file->append_line(Measurement::csv_header() + std::string(LINE_END));
    } catch (...) {
      file->discard();
      throw;
    }
    return OpenFile{std::move(*file), path.string()};
  }
}

void DataLogger::_begin(OpenFile opened) {
  file_ = std::move(opened.file);
  file_path_ = std::move(opened.path);
  record_count_ = 0;
  rotate_at_ = max_records_;
  reported_failure_.reset();
}

void DataLogger::start() {
  std::lock_guard lock(mutex_);
  if (!file_) _begin(_open_new_file());
  _show();
}

DataLogger::Outcome DataLogger::_failed(bool written, const std::exception& e) {
  Outcome outcome{written, std::nullopt};
  if (reported_failure_ != e.what()) {
    reported_failure_ = e.what();
    outcome.failure = reported_failure_;
  }
  return outcome;
}

DataLogger::Outcome DataLogger::_write(std::string line) {
  // A file taken away while logging (its folder deleted, say) would swallow
  // every later row: logging goes on in a new file, the folder made again.
  if (file_->removed()) {
    try {
      _begin(_open_new_file());
    } catch (const std::exception& e) {
      return _failed(false, e);
    }
  }
  line += LINE_END;
  try {
    file_->append_line(line);
  } catch (const std::exception& e) {
    return _failed(false, e);
  }
  ++record_count_;
  // Healthy again once a row is in and no failed rotation is still owed.
  if (rotate_at_ == max_records_) reported_failure_.reset();
  return {true, std::nullopt};
}

DataLogger::Outcome DataLogger::log(const Measurement& m) {
  std::lock_guard lock(mutex_);
  Outcome outcome = _log(m);
  _show();
  return outcome;
}

DataLogger::Outcome DataLogger::_log(const Measurement& m) {
  if (!file_) return {};
  Outcome outcome = _write(m.to_csv_row());
  if (!outcome.written || record_count_ < rotate_at_) return outcome;
  // The new file is open before the old one closes, so a failure to open it
  // leaves logging where it was.
  try {
    _begin(_open_new_file());
  } catch (const std::exception& e) {
    // Not at every row: each attempt creates folders and tries a file.
    rotate_at_ = record_count_ + ROTATION_RETRY_ROWS;
    return _failed(true, e);
  }
  return outcome;
}

DataLogger::Outcome DataLogger::log_unavailable() {
  std::lock_guard lock(mutex_);
  if (!file_) return {};
  Outcome outcome = _write(unavailable_csv_row(Clock::now()));
  _show();
  return outcome;
}

void DataLogger::stop() {
  std::lock_guard lock(mutex_);
  file_.reset();
  _show();
}

Json DataLogger::status() const {
  std::lock_guard lock(shown_mutex_);
  Json j = Json::object();
  j["is_logging"] = shown_.logging;
  j["record_count"] = shown_.record_count;
  j["file_path"] = shown_.file_path ? Json(*shown_.file_path) : Json(nullptr);
  return j;
}

}  // namespace qv
