// The C runtime's limit on open files on Windows, raised beyond its 512.
#include "web/descriptor_limit.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <vector>

namespace qv::web {
namespace {

TEST(DescriptorLimitTest, more_than_512_files_can_be_open_at_once) {
  raise_descriptor_limit();
  test::TempDir temp("qv_files");
  const auto path = temp.path() / "file";
  std::ofstream(path) << "x";
  std::vector<std::FILE*> files;
  for (int i = 0; i < 1000; ++i) {
    std::FILE* f = _wfopen(path.c_str(), L"rb");
    if (f == nullptr) break;
    files.push_back(f);
  }
  const std::size_t opened = files.size();
  for (std::FILE* f : files) std::fclose(f);
  EXPECT_EQ(opened, 1000u);
}

}  // namespace
}  // namespace qv::web
