// Which path segments the static mount takes as plain names: the same on
// every platform, so that nothing Windows reads as a drive, a stream or a
// device reaches the file system.
#include "web/static_files.hpp"

#include <gtest/gtest.h>

namespace qv::web {
namespace {

TEST(StaticNamesTest, only_plain_names_are_taken) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"index.html", true},
      {"app.js", true},
      {"uPlot.min.css", true},
      {".hidden", true},
      {"a..b", true},
      {"console.js", true},    // starts like CON, is not CON
      {"COM10.txt", true},     // only one digit makes a device
      {"lpt.js", true},
      {"comet.png", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"C:", false},
      {"C:secret.txt", false},
      {"index.html::$DATA", false},
      {"index.html:stream", false},
      {"*.js", false},
      {"a?.js", false},
      {"<x>", false},
      {"a|b", false},
      {"\"q\"", false},
      {"index.html.", false},
      {"index.html ", false},
      {"CON", false},
      {"con", false},
      {"Con.txt", false},
      {"NUL", false},
      {"nul.js", false},
      {"PRN.html", false},
      {"aux", false},
      {"CON .txt", false},
      {"conin$", false},
      {"CONOUT$.log", false},
      {"COM1", false},
      {"com9.js", false},
      {"COM0", false},
      {"LPT1", false},
      {"lpt3.txt", false},
      {"COM\xC2\xB9", false},
      {"lpt\xC2\xB2.js", false},
  };
  for (const auto& [segment, plain] : cases) {
    EXPECT_EQ(is_plain_name(segment), plain) << ::testing::PrintToString(segment);
  }
}

}  // namespace
}  // namespace qv::web
