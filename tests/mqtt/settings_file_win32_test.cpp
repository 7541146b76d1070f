// Where the Windows build looks for the MQTT settings, for users whose names
// go beyond ASCII and beyond the ANSI code page.
#include "mqtt/settings_file.hpp"

#include "common/win32_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace qv::mqtt {
namespace {

namespace fs = std::filesystem;

// Sets a variable as a user's environment holds it, for one test.
class Variable {
 public:
  Variable(const wchar_t* name, const std::wstring& value) : name_(name) {
    if (const wchar_t* old = _wgetenv(name)) saved_ = old;
    _wputenv_s(name, value.c_str());
  }
  ~Variable() { _wputenv_s(name_, saved_ ? saved_->c_str() : L""); }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> saved_;
};

TEST(SettingsFileWin32, the_file_is_found_in_appdata_of_a_user_named_beyond_the_ansi_code_page) {
  test::TempDir temp("qv_appdata");
  const fs::path appdata = temp.path() / L"\u042e\u0440\u0438\u0439 J\u00f6rg" / L"AppData" / L"Roaming";
  const fs::path file = appdata / L"QV270K" / L"mqtt.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << R"({"url": "mqtt://localhost/plant"})";
  const Variable variable(L"APPDATA", appdata.wstring());

  const auto path = settings_file_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(narrow(path->wstring()), narrow(file.wstring()));
  const auto text = read_private_file(*path);
  ASSERT_TRUE(text) << text.error().text;
  ASSERT_TRUE(*text);
  EXPECT_EQ(**text, R"({"url": "mqtt://localhost/plant"})");
}

TEST(SettingsFileWin32, the_host_name_comes_in_utf8) {
  const Variable variable(L"COMPUTERNAME", L"\u041f\u041a-\u00c4");
  EXPECT_EQ(host_name(), "\xD0\x9F\xD0\x9A-\xC3\x84");
}

}  // namespace
}  // namespace qv::mqtt
