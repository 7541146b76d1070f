// The logger on Windows: the profile's Documents\QV270K_Logs, CR LF line
// endings, and files that other programs can read while they grow.
#include "logging/data_logger.hpp"
#include "logging/log_file.hpp"

#include "common/win32_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace qv {
namespace {

namespace fs = std::filesystem;

// A failed open comes back as text, so the comparison in the test fails and shows the system's
// reason. One ReadFile fills at most the 65536 bytes of the buffer, so a longer file would come
// back cut short.
std::string read_shared(const fs::path& path) {
  // As a viewer opens a file that another program writes.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "cannot open: " + win32_error_text(::GetLastError());
  std::string out(1 << 16, '\0');
  DWORD n = 0;
  ::ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
  ::CloseHandle(h);
  // Without this cut to the n bytes read, the rest of the buffer would follow as NULs and no exact
  // comparison could hold.
  out.resize(n);
  return out;
}

// The values show rounding and padding in the row: 1.2 becomes 1.200, 45.6789 becomes 45.679 and
// 30 becomes 30.00. Current and voltage stay unset and give empty columns.
Measurement sample() {
  Measurement m;
  m.received_at = Clock::now();
  m.timestamp_ms = 1234;
  m.capacitance_pf = 1.2;
  m.water_cut_pct = 45.6789;
  m.process_temp_c = 30;
  m.board_temp_c = 35.5;
  return m;
}

// The profile folder for one test, restored afterwards.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t saved[32768];
    const DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", saved, 32768);
    // The call returns 0 for a missing variable; otherwise n leaves out the terminating null.
    saved_ = n > 0 ? std::optional<std::wstring>(std::wstring(saved, n)) : std::nullopt;
    // A name beyond ASCII, as many users' names are.
    root_ = temp_.path() / L"J\u00f6rg \u5f20";
    fs::create_directories(root_);
    ::SetEnvironmentVariableW(L"USERPROFILE", root_.c_str());
  }
  // A null value deletes the variable, so a process that began without USERPROFILE is left without
  // it.
  void TearDown() override { ::SetEnvironmentVariableW(L"USERPROFILE", saved_ ? saved_->c_str() : nullptr); }

  test::TempDir temp_{"qv_profile"};
  fs::path root_;
  std::optional<std::wstring> saved_;
};

TEST_F(ProfileTest, files_go_to_documents_in_the_profile_folder_named_in_utf8) {
  EXPECT_EQ(home_directory(), root_);
  DataLogger logger;
  logger.start();
  const Json status = logger.status();
  const std::string path = status["file_path"].get<std::string>();
  // The trailing backslash makes the prefix end at a whole folder name, and its length is then the
  // index at which the file name must begin.
  const std::string folder = narrow((root_ / L"Documents" / L"QV270K_Logs").wstring()) + "\\";
  ASSERT_EQ(path.rfind(folder, 0), 0u) << path;
  EXPECT_EQ(path.rfind("qv270k_log_"), folder.size()) << path;
  EXPECT_TRUE(fs::exists(fs::path(widen(path))));
  logger.stop();
}

TEST_F(ProfileTest, lines_end_in_cr_lf_and_can_be_read_while_logging) {
  DataLogger logger;
  logger.start();
  const fs::path path(widen(logger.status()["file_path"].get<std::string>()));
  EXPECT_EQ(read_shared(path), Measurement::csv_header() + "\r\n");
  logger.log(sample());
  logger.log_unavailable();
  const std::string text = read_shared(path);
  const std::string row = text.substr(text.find("\r\n") + 2);
  // Searched from the first comma, because the received time before it changes from run to run.
  EXPECT_NE(row.find(",1234,1.200,45.679,30.00,35.50,,,OK\r\n"), std::string::npos) << row;
  EXPECT_NE(row.find(",0,0,0,0,0,,,UNAVAILABLE\r\n"), std::string::npos) << row;
  // Holds only when the first LF comes straight after the first CR, so a bare LF would show.
  EXPECT_EQ(row.find('\n'), row.find("\r\n") + 1);

  // Readers are let in; a second writer is not.
  HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  logger.stop();
  EXPECT_EQ(logger.status()["record_count"], 2);
}

TEST_F(ProfileTest, a_start_in_the_same_second_keeps_the_earlier_file) {
  const fs::path dir = root_ / L"logs";
  DataLogger first(dir);
  DataLogger second(dir);
  first.start();
  // If the clock ticks over between the two starts the names differ anyway, so timing cannot make
  // this fail.
  second.start();
  EXPECT_NE(first.status()["file_path"], second.status()["file_path"]);
  first.stop();
  second.stop();
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) files += entry.path().extension() == L".csv";
  EXPECT_EQ(files, 2);
}

TEST_F(ProfileTest, a_file_that_cannot_be_made_is_told_with_its_path_and_the_systems_reason_once) {
  const fs::path path = root_ / L"no such folder" / L"qv270k_log_x.csv";
  try {
    LogFile::create_new(path);
    FAIL() << "created in a folder that does not exist";
  } catch (const std::system_error& e) {
    const std::string reason = win32_error_text(static_cast<unsigned long>(e.code().value()));
    EXPECT_EQ(e.code().value(), ERROR_PATH_NOT_FOUND);
    // Comparing the whole text catches a reason appended twice, since std::system_error adds one
    // to the text it is given.
    EXPECT_EQ(std::string(e.what()), "Cannot create " + narrow(path.wstring()) + ": " + reason);
  }
}

TEST_F(ProfileTest, without_userprofile_the_profile_known_folder_is_used) {
  ::SetEnvironmentVariableW(L"USERPROFILE", nullptr);
  // SetUp has already saved the old value, so TearDown puts it back although the test removed the
  // variable.
  const fs::path home = home_directory();
  EXPECT_FALSE(home.empty());
  EXPECT_NE(home, root_);
}

}  // namespace
}  // namespace qv
