// The service against an analyzer that floods it: a burst of lines, a huge
// answer and long lines, with real pages on the live channel and the analyzer
// on a pseudo-terminal.
#include "manager/analyzer_peer.hpp"
#include "manager/page_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::AnalyzerPeer;
using test::http_get;
using test::http_post;
using test::LiveChannelClient;
using test::Reply;

// Both tests match the end of a cut text with this. A whole mark, for a line of 63000 bytes, reads
// "\n[cut: 63000 bytes in all]".
constexpr std::string_view kCutMarkEnd = " bytes in all]";

// Gives an empty string when the text is not a string, so the predicates below can run over every
// kind of message on the live channel.
std::string text_of(const Json& message) {
  const Json text = test::field(message, "text");
  return text.is_string() ? text.get<std::string>() : std::string();
}

// Three pages watch one analyzer: the base fixture's page and two extra ones. SetUp connects the
// service to the pseudo-terminal and returns only when all three receive its lines, so a test may
// count what each page got from its first write on.
class FloodTest : public test::PageTest {
 protected:
  FloodTest() : PageTest("qv_flood_test") {}

  void SetUp() override {
    ASSERT_TRUE(peer.ok());
    PageTest::SetUp();
    ASSERT_TRUE(http_post(port(), "/api/connect?port=" + peer.port() + "&mode=abc").json()["success"]);
    pages.push_back(page.get());
    for (auto& extra : extra_pages) {
      extra = std::make_unique<LiveChannelClient>(port());
      pages.push_back(extra.get());
    }
    // Every page is registered once a line the analyzer sends reaches it.
    for (int i = 0; i < 100 && !all_have("ready"); ++i) {
      // Sent again in each round because a page that registers late does not get the earlier
      // lines. A hundred rounds of 50 ms allow about five seconds.
      peer.write("ready\r\n");
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(all_have("ready"));
  }

  // Searches each page's messages from the first one, so a text received earlier also counts. The
  // timeout applies to each page in turn; at 0ms this only looks at what has already arrived.
  bool all_have(const std::string& text, std::chrono::milliseconds timeout = 0ms) const {
    for (const LiveChannelClient* p : pages) {
      if (!p->wait_for([&](const Json& m) { return text_of(m) == text; }, 0, timeout)) return false;
    }
    return true;
  }

  // The probe line shows that the pages still receive after the flood, and only then is each
  // checked for being open. Call it once per test: a second call would find the first call's
  // "still here".
  void expect_every_page_open_and_following() {
    peer.write("still here\r\n");
    EXPECT_TRUE(all_have("still here", 30s));
    for (LiveChannelClient* p : pages) EXPECT_FALSE(p->wait_closed(0ms));
  }

  AnalyzerPeer peer;
  std::unique_ptr<LiveChannelClient> extra_pages[2];
  // Borrowed pointers; page and extra_pages own the clients.
  std::vector<LiveChannelClient*> pages;
};

TEST_F(FloodTest, a_burst_of_lines_reaches_every_reading_page_in_order_and_closes_none) {
  constexpr int kLines = 5000;
  std::string burst;
  for (int i = 0; i < kLines; ++i) burst += "burst " + std::to_string(i) + "\r\n";
  peer.write(burst);
  ASSERT_TRUE(all_have("burst " + std::to_string(kLines - 1), 60s));
  for (const LiveChannelClient* p : pages) {
    // The next number this page must show. After "burst 7" it is 8, so a lost 8 fails at "burst
    // 9"; lines missing at the end show only in the final count.
    int next = 0;
    for (const auto& event : p->events()) {
      if (text_of(event.message).starts_with("burst ")) {
        EXPECT_EQ(text_of(event.message), "burst " + std::to_string(next));
        ++next;
      }
    }
    EXPECT_EQ(next, kLines);
  }
  expect_every_page_open_and_following();
}

TEST_F(FloodTest, a_huge_command_answer_is_cut_in_its_entry_and_leaves_the_pages_open) {
  // About 10 MB in lines just under the link's line bound.
  std::vector<Reply> answer;
  for (int i = 0; i < 170; ++i) answer.push_back({0ms, std::to_string(i) + ":" + std::string(60000, 'd')});
  peer.answer("dump", answer);
  page->send("cmd:dump");
  const auto cut = page->wait_for([](const Json& m) { return text_of(m).starts_with("0:ddd"); }, 0, 30s);
  ASSERT_TRUE(cut);
  const std::string entry_text = text_of(page->at(*cut).message);
  // "0:" takes two bytes of the limit, so kept is exactly MAX_TERMINAL_TEXT_BYTES long and the
  // mark comes on top of it.
  const std::string kept = "0:" + std::string(DeviceManager::MAX_TERMINAL_TEXT_BYTES - 2, 'd');
  EXPECT_TRUE(entry_text.starts_with(kept + "\n[cut: ")) << entry_text.substr(DeviceManager::MAX_TERMINAL_TEXT_BYTES);
  EXPECT_TRUE(entry_text.ends_with(kCutMarkEnd));
  EXPECT_TRUE(all_have(entry_text, 30s));
  expect_every_page_open_and_following();
  const auto state = http_get(port(), "/api/state");
  EXPECT_LT(state.body.size(), 64u * 1024u);
  const Json log = state.json()["terminal_log"];
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const Json& e) { return e["text"] == entry_text; }));
}

TEST_F(FloodTest, the_snapshot_stays_small_after_a_full_log_of_long_lines) {
  const std::size_t kLines = DeviceManager::MAX_TERMINAL_LOG;
  const std::size_t kLength = 63000;
  for (std::size_t i = 0; i < kLines; ++i) {
    std::string line = "long " + std::to_string(i) + ":";
    // Pads to 63000 bytes before the line end is added, so the count in the mark leaves out
    // "\r\n".
    line.resize(kLength, 'l');
    ASSERT_TRUE(peer.write(line + "\r\n"));
  }
  std::string last = "long " + std::to_string(kLines - 1) + ":";
  last.resize(DeviceManager::MAX_TERMINAL_TEXT_BYTES, 'l');
  last += "\n[cut: " + std::to_string(kLength) + std::string(kCutMarkEnd);
  ASSERT_TRUE(all_have(last, 60s));

  const auto state = http_get(port(), "/api/state");
  // The mark takes 26 bytes here; the rest of the 128 is room for the entry's other JSON fields.
  const std::size_t entry_bound = DeviceManager::MAX_TERMINAL_TEXT_BYTES + 128;
  EXPECT_LT(state.body.size(), kLines * entry_bound);
  const Json log = state.json()["terminal_log"];
  // The log is exactly full and every entry below is a cut one, so the short "ready" lines from
  // SetUp have been pushed out.
  ASSERT_EQ(log.size(), kLines);
  for (const Json& entry : log) {
    const std::string text = entry["text"];
    EXPECT_LE(text.size(), entry_bound);
    EXPECT_TRUE(text.ends_with(kCutMarkEnd)) << text.substr(0, 20);
  }
  expect_every_page_open_and_following();
}

}  // namespace
}  // namespace qv
