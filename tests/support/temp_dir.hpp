// A fresh, empty directory of its own for each test.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::test {

// Created by this call and no other (create_directory is false for a name
// that exists), on every platform.
inline std::filesystem::path fresh_temp_dir(std::string_view prefix) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto dir = base / (std::string(prefix) + "_" + std::to_string(random() % 1'000'000'000'000ULL));
    if (std::filesystem::create_directory(dir)) return dir;
  }
  throw std::runtime_error("cannot create a temporary directory");
}

// A fresh directory that goes, with all in it, when the test is done with it,
// however the test ends; a suite run a thousand times leaves nothing behind.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) : path_(fresh_temp_dir(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void write(const std::filesystem::path& relative, std::string_view text) const {
    auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace qv::test
