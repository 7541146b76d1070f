// The state, analyzer and live-channel routes end to end: real HTTP requests
// and live-channel clients on loopback, the analyzer on a pseudo-terminal.
#include "manager/analyzer_peer.hpp"
#include "manager/page_fixture.hpp"
#include "support/scripted_port.hpp"
#include "web/live_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::AnalyzerPeer;
using test::http_get;
using test::http_post;
using test::LiveChannelClient;
using test::Reply;
using Ms = std::chrono::milliseconds;

using test::CLOSED;
using test::connection_message;

// Works on one snapshot of the log, so messages that arrive during the copy are left out. A start
// index at or past the end gives an empty list.
std::vector<Json> messages_from(const test::EventLog& log, std::size_t from) {
  std::vector<Json> out;
  auto events = log.events();
  for (std::size_t i = from; i < events.size(); ++i) out.push_back(events[i].message);
  return out;
}

class RoutesTest : public test::PageTest {
 protected:
  RoutesTest() : PageTest("qv_routes_test") {}

  void SetUp() override {
    // A fatal failure in SetUp makes the test framework skip the test body, so without a working
    // pseudo-terminal neither the page fixture nor any request is started.
    ASSERT_TRUE(peer.ok());
    PageTest::SetUp();
  }

  // The values go into the query unescaped, so a mode passed here must be a plain word with no
  // '&', '%' or space.
  std::string connect_target(const std::string& mode) const { return "/api/connect?port=" + peer.port() + "&mode=" + mode; }

  AnalyzerPeer peer;
};

TEST_F(RoutesTest, connect_in_a_terminal_mode_reads_the_identity_half_a_second_after_the_connect) {
  // Both modes run against the same service, so the second connect meets a link that is already
  // open. That is why the message index and the query count are taken anew in each round and
  // everything later is measured from them.
  for (std::string mode : {"usb", "rs485_terminal"}) {
    SCOPED_TRACE(mode);
    std::size_t from = page->size();
    std::size_t queries = peer.count("version");
    auto answer = http_post(port(), connect_target(mode));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "{\"success\":true,\"port\":\"" + peer.port() + "\",\"mode\":\"" + mode + "\"}");

    auto info = page->wait_for_type("device_info", from);
    ASSERT_TRUE(info);
    auto messages = messages_from(*page, from);
    // The size serves as "not found" until the loop meets the connection message; with several
    // matches the last one counts.
    std::size_t open = messages.size();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i] == connection_message(true, mode, peer.port())) open = i;
    }
    ASSERT_LT(open, messages.size());
    // Fixes the whole sequence after the open: the connection message at open, then the query, its
    // answer and the identity. With open at 0 the size must be 4, so an extra message anywhere in
    // between fails here.
    ASSERT_EQ(messages.size(), open + 4);
    EXPECT_EQ(messages[open + 1]["text"], "version");
    EXPECT_EQ(messages[open + 2]["kind"], "rx");
    EXPECT_EQ(messages[open + 3]["version"], "2.4.1");

    auto query = peer.wait_for("version", queries + 1);
    ASSERT_TRUE(query);
    // Stamped as the peer read the query, which a loaded machine may make late.
    Ms pause = std::chrono::duration_cast<Ms>(query->at - page->at(from + open).at);
    // The page may receive the connection message a little late, which shortens the measured
    // pause, so the lower bound leaves 100 ms below the half second.
    EXPECT_GE(pause.count(), 400);
    EXPECT_LT(pause.count(), 3000);
    EXPECT_EQ(http_get(port(), "/api/state").json()["device_info"]["product_name"], "QV-270-K");
  }
}

TEST_F(RoutesTest, connect_in_another_mode_echoes_it_and_asks_for_no_identity) {
  auto answer = http_post(port(), connect_target("abc"));
  EXPECT_EQ(answer.json(), Json({{"success", true}, {"port", peer.port()}, {"mode", "abc"}}));
  ASSERT_TRUE(page->wait_for([](const Json& m) { return test::field(m, "primary_mode") == "abc"; }));
  EXPECT_EQ(http_get(port(), "/api/state").json()["primary_mode"], "abc");
  // A connect that asks for the identity answers its request only after that query has ended, so
  // once the answer is here a query would already have been counted.
  EXPECT_EQ(peer.count("version"), 0u);
}

TEST_F(RoutesTest, connect_to_a_port_that_cannot_be_opened_answers_false_with_the_parameters) {
  // A name inside the test's own folder that is never created, so the open fails whatever devices
  // the machine has.
  const std::string missing = (dir / "missing").string();
  auto answer = http_post(port(), "/api/connect?port=" + missing);
  // The request named no mode; the "usb" in the answer is the route's default.
  EXPECT_EQ(answer.json(), Json({{"success", false}, {"port", missing}, {"mode", "usb"}}));
  ASSERT_TRUE(page->wait_for_type("error"));
  // The error message is the last of the three, so after waiting for it the list is complete and
  // can be compared whole.
  EXPECT_EQ(page->types(), (std::vector<std::string>{"connection", "terminal", "error"}));
}

TEST_F(RoutesTest, the_connect_pauses_and_waits_without_holding_the_loop) {
  peer.set_silent(true);  // the identity query then waits its full 3.0 s
  // Runs on its own thread because the request blocks until its answer. Should an assertion end
  // the test early, the future's destructor still waits for the request, so the captured
  // references stay valid.
  auto connecting = std::async(std::launch::async, [&] { return http_post(port(), connect_target("usb")); });
  ASSERT_TRUE(page->wait_for([](const Json& m) { return test::field(m, "primary_connected") == true; }));
  // Meanwhile the loop serves other requests.
  EXPECT_EQ(http_get(port(), "/api/state").status, 200u);
  EXPECT_EQ(http_post(port(), "/api/command?command=ping").json()["response"], "");
  // A wait of zero only looks at the state: the connect is still pending although the two requests
  // sent after it have been answered.
  EXPECT_EQ(connecting.wait_for(0s), std::future_status::timeout);
  // An identity that never came does not make the connect fail; success tells only that the port
  // was opened.
  EXPECT_EQ(connecting.get().json()["success"], true);
}

TEST_F(RoutesTest, command_route_answers_the_collected_response_or_empty_while_closed) {
  // No port is open yet, so the command comes back with an empty response and not with an error
  // status. The raw body is compared to fix the order of the keys as well.
  EXPECT_EQ(http_post(port(), "/api/command?command=multi").body, "{\"command\":\"multi\",\"response\":\"\"}");
  http_post(port(), connect_target("abc"));
  // The later lines follow after pauses, so a collector that returned at the first line would
  // answer "one" alone.
  peer.answer("multi", {{0ms, "one"}, {200ms, "two"}, {200ms, "three"}});
  EXPECT_EQ(http_post(port(), "/api/command?command=multi").json(),
            Json({{"command", "multi"}, {"response", "one\ntwo\nthree"}}));
}

TEST_F(RoutesTest, live_channel_forwards_exactly_the_text_after_cmd_and_ignores_the_rest) {
  http_post(port(), connect_target("abc"));
  for (const char* command : {" lead", "", "last"}) peer.answer(command, {{0ms, "done"}});
  // Upper case, a leading space and a missing prefix each make a text that is ignored. "cmd: lead"
  // must keep its space and "cmd:" gives an empty command. "cmd:last" closes the row: texts are
  // sent in order, so once the peer has it, the earlier ones have been dealt with.
  for (const char* text : {"CMD:upper", " cmd:space first", "cmd: lead", "cmd:", "hello", "cmd:last"}) page->send(text);
  ASSERT_TRUE(peer.wait_for("last"));
  std::vector<std::string> commands;
  for (const auto& r : peer.received()) commands.push_back(r.command);
  // The leading "log stop" comes from the connect, not from a text sent here.
  EXPECT_EQ(commands, (std::vector<std::string>{"log stop", " lead", "", "last"}));
  // The command and its answer reach the sender too, as terminal messages.
  ASSERT_TRUE(page->wait_for([](const Json& m) { return test::field(m, "text") == "done"; }));
}

TEST_F(RoutesTest, streaming_routes_answer_success_and_pages_follow) {
  EXPECT_EQ(http_post(port(), "/api/stream/start").json(), Json({{"success", true}}));  // closed: nothing starts
  EXPECT_EQ(http_get(port(), "/api/state").json()["streaming"], false);
  http_post(port(), connect_target("abc"));
  // The answer may come before the page has its message; start after that message.
  auto open = page->wait_for([](const Json& m) { return test::field(m, "primary_connected") == true; });
  ASSERT_TRUE(open);
  // One past the connection message, so the next message the page gets must be the start of
  // streaming; the check at this index fails if anything else slips in between.
  const std::size_t from = *open + 1;
  EXPECT_EQ(http_post(port(), "/api/stream/start?interval=0").json(), Json({{"success", true}}));
  ASSERT_TRUE(page->wait_for_type("measurement", from));
  EXPECT_EQ(page->at(from).message, Json({{"type", "streaming"}, {"active", true}}));
  EXPECT_EQ(http_post(port(), "/api/stream/stop").json(), Json({{"success", true}}));
  // Both fields are tested, since the message that announced the start has the same type and would
  // match on the type alone.
  ASSERT_TRUE(page->wait_for([](const Json& m) { return test::field(m, "type") == "streaming" && test::field(m, "active") == false; }, from));
  EXPECT_EQ(http_post(port(), "/api/disconnect").json(), Json({{"success", true}}));
  ASSERT_TRUE(page->wait_for([](const Json& m) { return m == CLOSED; }, from));
}

TEST_F(RoutesTest, log_routes_answer_the_logger_status_and_send_no_message) {
  auto started = http_post(port(), "/api/log/start").json();
  EXPECT_EQ(started["is_logging"], true);
  EXPECT_EQ(started["record_count"], 0);
  const std::string file = started["file_path"];
  EXPECT_TRUE(file.starts_with((dir / "logs").string())) << file;
  EXPECT_EQ(http_post(port(), "/api/log/start").json(), started);  // already on: same file
  EXPECT_EQ(http_get(port(), "/api/log/status").json(), started);
  auto stopped = http_post(port(), "/api/log/stop").json();
  // Stopping changes only the flag: the count and the path of the last file stay readable.
  EXPECT_EQ(stopped, Json({{"is_logging", false}, {"record_count", 0}, {"file_path", file}}));
  // An error put straight into the manager gives two messages, a terminal one and then the error.
  // Had a log route sent anything, it would sit at index 0 before them, so no timed wait for
  // silence is needed.
  manager()._on_error("sentinel");
  ASSERT_TRUE(page->wait_size(2));
  EXPECT_EQ(page->at(0).type(), "terminal");  // nothing came for the log routes
}

TEST(RoutesLogFailure, log_start_that_cannot_create_its_folder_fails_with_500_and_stays_off) {
  // Declared before the service, so the folder is removed only after the service has stopped.
  const test::TempDir dir{"qv_routes_test"};
  dir.write("file", "x");
  // The parent of the log folder is a regular file, so creating the folder fails for every user,
  // even one whom permissions would not stop.
  test::Service service(dir.path() / "file" / "logs");
  auto answer = http_post(service.port(), "/api/log/start");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(http_get(service.port(), "/api/log/status").json()["is_logging"], false);
}

TEST_F(RoutesTest, state_and_history_routes_answer_the_snapshot_and_the_selection) {
  // The lines go straight into the manager without a port, and the first field of each comes back
  // as timestamp_ms in the history.
  for (int counter : {1000, 2000, 3000}) manager()._on_line(std::to_string(counter) + ",1,2,3,4,5");
  auto state = http_get(port(), "/api/state");
  EXPECT_EQ(state.status, 200u);
  EXPECT_TRUE(state.body.starts_with("{\"primary_connected\":false,\"primary_mode\":\"none\",")) << state.body;
  // Counts the keys of the snapshot, so adding or removing one means changing this number too.
  EXPECT_EQ(state.json().size(), 15u);
  EXPECT_EQ(state.json()["measurement_count"], 3);

  struct Case {
    std::string query;
    std::vector<int> counters;
  };
  // A positive limit takes the newest entries and keeps them oldest first: 2 of 1000, 2000, 3000
  // gives 2000, 3000. Zero, a negative limit and one above the stored count all give the whole
  // history.
  for (const Case& c : {Case{"", {1000, 2000, 3000}}, Case{"?limit=2", {2000, 3000}}, Case{"?limit=0", {1000, 2000, 3000}},
                        Case{"?limit=-1", {1000, 2000, 3000}}, Case{"?limit=5", {1000, 2000, 3000}}}) {
    std::vector<int> counters;
    for (const Json& m : http_get(port(), "/api/history" + c.query).json()) counters.push_back(test::field(m, "timestamp_ms"));
    EXPECT_EQ(counters, c.counters) << c.query;
  }
}

TEST_F(RoutesTest, missing_or_ill_typed_parameters_are_refused_with_422_before_any_call) {
  struct Case {
    test::http::verb method;
    std::string target;
  };
  // A required parameter is missing or a number is not a whole one. "2.0" is refused although its
  // value is whole, so the text itself must be an integer.
  for (const Case& c : {Case{test::http::verb::post, "/api/connect"}, Case{test::http::verb::post, "/api/connect?mode=usb"},
                        Case{test::http::verb::post, "/api/command"},
                        Case{test::http::verb::post, "/api/stream/start?interval=abc"},
                        Case{test::http::verb::post, "/api/stream/start?interval=1.5"},
                        Case{test::http::verb::get, "/api/history?limit=x"},
                        Case{test::http::verb::get, "/api/history?limit=2.0"}}) {
    EXPECT_EQ(test::http_request(port(), c.method, c.target).status, 422u) << c.target;
  }
  // Even the "log stop" that a connect sends is absent, so no refused request got as far as the
  // port.
  EXPECT_EQ(peer.received().size(), 0u);
  EXPECT_EQ(http_get(port(), "/api/state").json()["primary_mode"], "none");
}

TEST_F(RoutesTest, a_page_that_never_reads_holds_neither_the_others_nor_the_routes_and_is_closed) {
  http_post(port(), connect_target("abc"));
  // The small receive buffer fills early, so data for this page soon piles up on the server's
  // side.
  LiveChannelClient stuck(port(), {.reading = false, .receive_buffer = 4096});
  // Its command shows that its connection runs, registered.
  stuck.send("cmd:probe");
  auto probe = page->wait_for([](const Json& m) { return test::field(m, "text") == "probe"; });
  ASSERT_TRUE(probe);
  const std::size_t from = *probe + 1;

  const std::string big(8192, 'x');
  // Twice what a page may fall behind by, in the error messages alone.
  constexpr int count = 4100;
  // The product is 33,587,200 bytes, so this compiles only while the bound stays below 16,793,600.
  // Raising the bound further means raising the count with it.
  static_assert(count * 8192 > 2 * web::MAX_QUEUED_BYTES);
  for (int i = 0; i < count; ++i) {
    manager()._on_error(std::to_string(i) + big);
    // The reading page keeps up, well within its bound; the stuck one cannot.
    if (i % 50 == 49) {
      // Each error makes two messages, so at i = 49 the page must hold 100 past the start. Waiting
      // every 50 errors keeps the reading page at most 100 messages behind.
      ASSERT_TRUE(page->wait_size(from + 2 * (i + 1), 30s)) << i;
      EXPECT_EQ(http_get(port(), "/api/log/status").status, 200u);
    }
  }
  // The last of the 8200 messages is the error numbered 4099, at the very index expected, so the
  // reading page lost none on the way.
  EXPECT_EQ(page->at(from + 2 * count - 1).message["message"], std::to_string(count - 1) + big);

  // The end of the connection shows only to a client that reads: first come the bytes still
  // buffered, then the error that marks the close.
  stuck.start_reading();
  ASSERT_TRUE(stuck.wait_closed(30s));
  EXPECT_LT(stuck.size(), static_cast<std::size_t>(2 * count));
  EXPECT_EQ(http_get(port(), "/api/state").status, 200u);
}

// A disconnect waits for a connect that is still opening its port; the
// pages are served meanwhile. Each case is one link's pair of routes.
struct DisconnectCase {
  // Names the case, both in the test's name and in failure output.
  const char* link;
  const char* connect;
  const char* disconnect;
  const char* connected_key;
};

// The test framework finds this by argument-dependent lookup, so it must stay in the namespace of
// DisconnectCase; without it a failure would print the struct as raw bytes.
void PrintTo(const DisconnectCase& c, std::ostream* out) { *out << c.link; }

class DisconnectDuringConnect : public test::PageTest, public testing::WithParamInterface<DisconnectCase> {
 protected:
  DisconnectDuringConnect() : PageTest("qv_disconnect_test") {}
  // Uses device, which is initialised only after the PageTest constructor has finished, so it may
  // be called from SetUp on but not from that constructor.
  PortOpeners openers() override {
    return PortOpeners{.serial = test::scripted_opener({{"/dev/scripted-text", device}}),
                       .hart = test::scripted_opener({{"/dev/scripted-hart", device}})};
  }
  std::shared_ptr<test::ScriptedDevice> device = test::ScriptedDevice::create();
};

TEST_P(DisconnectDuringConnect, waits_for_the_open_while_the_loop_serves_other_requests) {
  const DisconnectCase& c = GetParam();
  // Set before the connect starts, or the open could pass before it is held.
  device->hold(test::PortOp::open);
  auto connecting = std::async(std::launch::async, [&] { return http_post(port(), c.connect); });
  // With the connect known to be inside its open, the disconnect sent next is certain to come
  // second.
  ASSERT_TRUE(device->wait_for_op(test::PortOp::open));
  auto disconnecting = std::async(std::launch::async, [&] { return http_post(port(), c.disconnect); });
  // Time for the disconnect to reach the server and wait there.
  std::this_thread::sleep_for(300ms);
  auto state_answer = std::async(std::launch::async, [&] { return http_get(port(), "/api/state"); });
  // The open is held for 10 s: a loop held by the disconnect answers nothing before.
  ASSERT_EQ(state_answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(state_answer.get().status, 200u);
  // The state request was sent last and answered first, while the disconnect is still waiting for
  // the open.
  EXPECT_EQ(disconnecting.wait_for(0s), std::future_status::timeout);

  device->release(test::PortOp::open);
  ASSERT_EQ(disconnecting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(disconnecting.get().json(), Json({{"success", true}}));
  ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(connecting.get().status, 200u);
  ASSERT_TRUE(settle());
  // The disconnect takes effect after the connect it waited for, so the link ends closed although
  // the connect was answered with 200.
  EXPECT_EQ(state()[c.connected_key], false);
}

INSTANTIATE_TEST_SUITE_P(
    Links, DisconnectDuringConnect,
    testing::Values(DisconnectCase{"text", "/api/connect?port=/dev/scripted-text&mode=usb", "/api/disconnect",
                                   "primary_connected"},
                    DisconnectCase{"hart", "/api/hart/connect?port=/dev/scripted-hart", "/api/hart/disconnect",
                                   "hart_connected"}),
    [](const testing::TestParamInfo<DisconnectCase>& info) { return std::string(info.param.link); });

}  // namespace
}  // namespace qv
