// CSV log files of the analyzer's measurements, one file per logging run and
// a fresh file every MAX_RECORDS_PER_FILE rows.
#pragma once

#include "common/json.hpp"
#include "logging/log_file.hpp"
#include "protocol/protocol.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

// Safe to call from several threads at once: the reader thread logs while the
// HTTP side starts, stops and reads the status. Every call either happens
// wholly before or wholly after another, so no row goes into a file that is
// being closed and no row falls between two files at a rotation. The state
// and status show the last call finished, and never wait for the disk: the
// event loop reads them while a write may be held up.
class DataLogger {
 public:
  static constexpr std::int64_t MAX_RECORDS_PER_FILE = 1'000'000;
  // After a rotation that could not open its new file, rows go on into the
  // old file and the rotation is tried again after this many more rows.
  static constexpr std::int64_t ROTATION_RETRY_ROWS = 1000;

  // What became of one row: whether it is in the file, and the text of a
  // failure the caller is to report. A failure is handed out once: again
  // only when its reason changes, or when logging has recovered (a row
  // written with no rotation pending, or a new start) and fails anew.
  struct Outcome {
    bool written = false;
    std::optional<std::string> failure;
  };

  // The default directory is Documents/QV270K_Logs in the user's home. Nothing
  // is created or opened here. A smaller maximum serves tests.
  explicit DataLogger(std::optional<std::filesystem::path> directory = std::nullopt,
                      std::int64_t max_records_per_file = MAX_RECORDS_PER_FILE);

  bool is_logging() const;

  // Creates the directory and a new file with its header; does nothing while
  // logging. Throws (std::system_error) when either fails, still not logging.
  // A name already taken within the same second gets a counter: ..._2.csv.
  void start();

  // Writes one data row; does nothing unless logging. The row that brings the
  // count to the maximum is the old file's last; then a new file follows. A
  // failed write leaves file and count as they were (a partly written row is
  // removed); the row is lost. A rotation that fails leaves the row written
  // and counted, and logging goes on in the old file. A row for a file that
  // has been removed (its folder deleted) goes to a new file, in the folder
  // made again. Never throws.
  Outcome log(const Measurement& m);

  // Writes the reboot gap marker row; does nothing unless logging. Never
  // rotates. Fails like log.
  Outcome log_unavailable();

  // Closes the file; does nothing unless logging. Path and count remain.
  void stop();

  // {is_logging, record_count, file_path (null before the first start)}
  Json status() const;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  struct OpenFile {
    LogFile file;
    std::string path;
  };
  OpenFile _open_new_file() const;
  // Makes the file the current one, with a count of 0.
  void _begin(OpenFile opened);
  Outcome _write(std::string line);
  // The outcome of a failure: reported unless it is the one reported last.
  Outcome _failed(bool written, const std::exception& e);
  Outcome _log(const Measurement& m);
  // Publishes the state for is_logging and status, at the end of each call.
  void _show();

  const std::filesystem::path directory_;
  const std::int64_t max_records_;

  mutable std::mutex mutex_;
  std::optional<LogFile> file_;  // open exactly while logging
  std::int64_t record_count_ = 0;
  std::int64_t rotate_at_ = 0;  // the count at which the next rotation is due
  std::optional<std::string> file_path_;
  std::optional<std::string> reported_failure_;  // until logging recovers

  struct Shown {
    bool logging = false;
    std::int64_t record_count = 0;
    std::optional<std::string> file_path;
  };
  mutable std::mutex shown_mutex_;  // taken inside mutex_, never around it
  Shown shown_;
};

}  // namespace qv
