// The log folder's routes end to end: the listing of the logger's own files
// and their download, through real HTTP requests on loopback.
#include "manager/service.hpp"
#include "manager/web_client.hpp"
#include "support/disk_stall.hpp"
#include "support/temp_dir.hpp"
#include "web/web_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <random>
#include <sys/stat.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::http_get;
using test::http_post;

// Runs a real service on a log folder inside a temporary one. Tests put files into logs, or into
// dir above it for what the routes must not give out, and then ask over HTTP. The order of the
// members matters: logs and dir are made from temp, and service, declared last, is destroyed
// before the folder it works on.
class LogFilesRoutesTest : public ::testing::Test {
 protected:
  LogFilesRoutesTest() : logs(temp.path() / "logs") {
    fs::create_directories(logs);
    service = std::make_unique<test::Service>(logs);
  }

  // Sets the file's time back, because files written within one test would be too close in age to
  // sort. The unnamed stream is closed at the end of its statement, so no late write can renew the
  // time set after it.
  void write(const fs::path& file, const std::string& text, int minutes_ago) const {
    std::ofstream(file, std::ios::binary) << text;
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
  }

  unsigned short port() const { return service->port(); }

  test::TempDir temp{"qv_log_files"};
  const fs::path& dir = temp.path();
  fs::path logs;
  std::unique_ptr<test::Service> service;
};

TEST_F(LogFilesRoutesTest, listing_holds_only_the_loggers_files_newest_first) {
  write(logs / "qv270k_log_2024-03-09T07-05-03.csv", "a,b\n1,2\n", 30);
  // This file is newer than the one ending in _2, although its name sorts before it. Sorting by
  // name, newest last or first, would therefore not give the order expected below.
  write(logs / "qv270k_log_2024-03-09T08-00-00.csv", "a,b\n", 5);
  write(logs / "qv270k_log_2024-03-09T08-00-00_2.csv", "a,b\n3,4\n5,6\n", 10);
  write(logs / "notes.txt", "not a log", 1);
  write(logs / "qv270k_log_2024-03-09T08-00-00.csv.bak", "old", 1);
  // The directory and the link have names of the right form but are not regular files, so the name
  // alone does not get an entry listed.
  fs::create_directory(logs / "qv270k_log_2024-03-09T09-00-00.csv");
  fs::create_symlink(dir / "elsewhere.csv", logs / "qv270k_log_2024-03-09T10-00-00.csv");

  auto answer = http_get(port(), "/api/log/files");
  ASSERT_EQ(answer.status, 200u);
  Json files = answer.json();
  ASSERT_EQ(files.size(), 3u) << files.dump();
  EXPECT_EQ(files[0]["name"], "qv270k_log_2024-03-09T08-00-00.csv");
  EXPECT_EQ(files[1]["name"], "qv270k_log_2024-03-09T08-00-00_2.csv");
  EXPECT_EQ(files[2]["name"], "qv270k_log_2024-03-09T07-05-03.csv");
  // Three lines of three characters and a line end each make 12 bytes.
  EXPECT_EQ(files[1]["size_bytes"], 12);
  // Local ISO time without zone, like the measurement times.
  const std::string modified = files[0]["modified_at"].get<std::string>();
  // The date takes ten characters, as in 2024-03-09, so the T is at index 10. The length check
  // keeps a short text from being read past its end.
  EXPECT_EQ(modified.size() >= 19 ? modified[10] : ' ', 'T') << modified;
}

TEST_F(LogFilesRoutesTest, listing_of_a_folder_that_does_not_exist_yet_is_empty) {
  // The service is already running, so the missing folder is met by the request itself and has to
  // give an empty list, not an error.
  fs::remove_all(logs);
  auto answer = http_get(port(), "/api/log/files");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "[]");
}

TEST_F(LogFilesRoutesTest, a_listed_file_downloads_byte_for_byte_as_an_attachment) {
  // Large enough to go out in many pieces.
  std::string text = "datetime,timestamp_ms\n";
  // A fixed seed gives the same content in every run.
  std::mt19937 random(7);
  while (text.size() < 3'000'000) text += "2024-03-09T07:05:03.25," + std::to_string(random()) + "\r\n";
  const std::string name = "qv270k_log_2024-03-09T07-05-03.csv";
  write(logs / name, text, 1);

  auto answer = http_get(port(), "/api/log/files/" + name);
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.fields[test::http::field::content_type], "text/csv; charset=utf-8");
  EXPECT_EQ(answer.fields[test::http::field::content_disposition], "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(answer.body.size(), text.size());
  // Compared as a plain truth value, so a failure does not print both texts of three million
  // bytes.
  EXPECT_TRUE(answer.body == text);
}

TEST_F(LogFilesRoutesTest, names_that_are_not_listed_files_are_not_found) {
  write(logs / "qv270k_log_2024-03-09T07-05-03.csv", "a,b\n", 1);
  write(dir / "secret.csv", "secret", 1);
  write(logs / "notes.txt", "not a log", 1);
  // The name fits and the target exists, so this is refused only for being a link.
  fs::create_symlink(dir / "secret.csv", logs / "qv270k_log_2024-03-09T10-00-00.csv");
  // Names are decoded before they are looked up: ..%2Fsecret.csv becomes ../secret.csv, and %2E%2E
  // becomes two dots. The others miss a listed name by one second, by a zero byte at the end, by
  // letter case or by a folder in front; only an exact match counts.
  for (std::string target : {
           "/api/log/files/notes.txt",
           "/api/log/files/qv270k_log_2024-03-09T07-05-04.csv",
           "/api/log/files/qv270k_log_2024-03-09T10-00-00.csv",
           "/api/log/files/..%2Fsecret.csv",
           "/api/log/files/%2E%2E",
           "/api/log/files/qv270k_log_2024-03-09T07-05-03.csv%00",
           "/api/log/files/QV270K_LOG_2024-03-09T07-05-03.CSV",
           "/api/log/files/logs%2Fqv270k_log_2024-03-09T07-05-03.csv",
       }) {
    SCOPED_TRACE(target);
    auto answer = http_get(port(), target);
    EXPECT_EQ(answer.status, 404u);
    // The word is both the content of the outside file and part of one requested name, so the
    // answer may neither give out the file nor repeat that name.
    EXPECT_EQ(answer.body.find("secret"), std::string::npos);
  }
  // Another segment more or less is no route at all.
  EXPECT_EQ(http_get(port(), "/api/log/files/logs/qv270k_log_2024-03-09T07-05-03.csv").status, 404u);
}

TEST_F(LogFilesRoutesTest, a_file_removed_after_the_listing_is_not_found_and_the_connection_goes_on) {
  const std::string name = "qv270k_log_2024-03-09T07-05-03.csv";
  write(logs / name, "a,b\n", 1);
  ASSERT_EQ(http_get(port(), "/api/log/files").json().size(), 1u);
  fs::remove(logs / name);
  // Both on one connection: the answer for the missing file leaves it open.
  web::testing::HttpClient connection(port());
  // The name was listed a moment ago, so this shows that a download looks at the folder as it is
  // now and not at an earlier listing.
  EXPECT_EQ(connection.get("/api/log/files/" + name).result_int(), 404u);
  EXPECT_EQ(connection.get("/api/log/files").body(), "[]");
}

TEST_F(LogFilesRoutesTest, the_file_being_logged_is_listed_and_downloads_as_written_so_far) {
  service->manager().logger.start();
  // The logger picks the name from the time it starts, so the test has to ask for it.
  const std::string path = service->manager().logger.status()["file_path"].get<std::string>();
  const std::string name = fs::path(path).filename().string();
  Json files = http_get(port(), "/api/log/files").json();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["name"], name);
  std::ifstream in(path, std::ios::binary);
  // Read while the logger still has the file open. Nothing is measured in this test, so the
  // download that follows finds the same bytes.
  std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(http_get(port(), "/api/log/files/" + name).body, on_disk);
  service->manager().logger.stop();
}

// Starting and stopping the log wait for the disk, here for a row that a
// stalled disk (a USB stick, a share) holds up; the pages go on meanwhile.
TEST_F(LogFilesRoutesTest, a_log_start_or_stop_the_disk_holds_up_holds_up_no_other_request) {
  using namespace std::chrono_literals;
  for (const char* route : {"/api/log/stop", "/api/log/start"}) {
    SCOPED_TRACE(route);
    service->manager().logger.start();
    test::Gate disk;
    test::stall_disk_at(&disk);
    std::thread reader([&] { service->manager()._on_line("1,1,2,3,4,5"); });
    const bool held_up = disk.wait_held();
    // Both wait for the logger, which the row being written holds.
    auto held = std::async(std::launch::async, [&] { return http_post(port(), route); });
    // Asked a few times, so that some are asked once the request above is
    // under way; the gate holds the row for ten seconds at most.
    bool answered = true;
    for (int i = 0; i < 5 && answered; ++i) {
      auto state = std::async(std::launch::async, [&] { return http_get(port(), "/api/state"); });
      answered = state.wait_for(5s) == std::future_status::ready;
      if (answered) {
        EXPECT_EQ(state.get().status, 200u);
      }
      std::this_thread::sleep_for(100ms);
    }
    test::stall_disk_at(nullptr);
    disk.release();
    reader.join();
    ASSERT_TRUE(held_up);
    EXPECT_TRUE(answered);
    EXPECT_EQ(held.get().status, 200u);
    service->manager().logger.stop();
  }
}

}  // namespace
}  // namespace qv
