// A fresh, empty directory of its own for each test.
#pragma once

#include <filesystem>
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

}  // namespace qv::test
