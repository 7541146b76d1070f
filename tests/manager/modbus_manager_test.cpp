// The Modbus side of the manager and its routes end to end: real HTTP
// requests and a live-channel page on loopback, a libmodbus slave behind a
// pseudo-terminal bridge, and the analyzer's text command line on another.
#include "manager/analyzer_peer.hpp"
#include "manager/page_fixture.hpp"
#include "manager/recording.hpp"
#include "modbus/modbus_slave.hpp"
#include "support/forwarding_port.hpp"
#include "support/gate.hpp"
#include "support/scripted_port.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::AnalyzerPeer;
using test::http_get;
using test::http_post;
using test::LiveChannelClient;
using test::ModbusSlave;

using test::CLOSED;
using test::connection_message;

// Tests compare this with a whole message, so a message with one key more or less does not match.
Json polling(bool active) { return Json{{"type", "modbus_polling"}, {"active", active}}; }

// The settings come as Json and not as double so that a test can pass nullptr for one the link
// does not know yet.
Json settings_message(Json pv_range, Json pv_damping) {
  return Json{{"type", "modbus_settings"}, {"pv_range", std::move(pv_range)}, {"pv_damping", std::move(pv_damping)}};
}

// Measurements arrive at the poller's pace, so a test cannot foresee how many lie between two
// other messages. This predicate picks them out for waiting, filtering and counting.
bool is_measurement(const Json& message) { return test::field(message, "type") == "modbus_measurement"; }

// gtest builds a new fixture for each test, so the slave's request count and its registers start
// afresh. The slave and the peer are built after the page fixture's base and destroyed before it.
class ModbusRoutes : public test::PageTest {
 protected:
  ModbusRoutes() : PageTest("qv_modbus_manager_test") {}

  // A fatal failure here makes gtest skip the test body, so no test runs against a peer that did
  // not come up.
  void SetUp() override {
    ASSERT_TRUE(peer.ok());
    PageTest::SetUp();
  }

  // The messages so far, Modbus measurements left out.
  std::vector<Json> settled_without_measurements() {
    // If the page does not settle, the failure is recorded and an empty list comes back. A caller
    // that expects no messages then sees its comparison hold, but the test fails all the same.
    auto messages = settle();
    EXPECT_TRUE(messages);
    std::vector<Json> out;
    for (Json& m : messages.value_or(std::vector<Json>{})) {
      // Moving out is fine because value_or made a list of its own for this loop, which lives
      // until the loop ends.
      if (!is_measurement(m)) out.push_back(std::move(m));
    }
    return out;
  }

  // The report of a pulled adapter: its error, then the link closed.
  static void expect_loss_report(const std::vector<Json>& messages, const std::string& link_port) {
    // The reason is built with strerror, so the check follows the platform's own wording for EIO
    // instead of fixing one text.
    const std::string text = "Modbus: Lost " + link_port + ": " + std::strerror(EIO);
    // Fatal, because the checks below index three messages and would read past the end of a
    // shorter list.
    ASSERT_EQ(messages.size(), 3u) << Json(messages).dump();
    // The terminal entry is compared field by field because it also carries a time, which the test
    // cannot know. The two messages after it are compared whole.
    EXPECT_EQ(messages[0]["type"], "terminal");
    EXPECT_EQ(messages[0]["kind"], "error");
    EXPECT_EQ(messages[0]["text"], text);
    EXPECT_EQ(messages[1], Json({{"type", "error"}, {"message", text}}));
    EXPECT_EQ(messages[2], CLOSED);
  }

  // Waits until the page has every message sent so far, then forgets them.
  void forget() {
    // The order matters: a message still on its way when the page is cleared would arrive
    // afterwards and count as one of the next step's.
    EXPECT_TRUE(settle());
    page->clear();
  }

  // Connects and forgets the connect's messages.
  bool connect_modbus(const std::string& link_port) {
    // The connect itself makes no exchange with the slave, so this also works with a slave that is
    // set to stay silent.
    auto answer = http_post(port(), "/api/connect?port=" + link_port + "&mode=modbus");
    EXPECT_EQ(answer.status, 200u);
    forget();
    return answer.json()["success"] == true;
  }

  // Waits for device_info so that a test which counts commands or clears the page afterwards does
  // not catch the middle of the connect. A failed ASSERT leaves only this helper; the test body
  // goes on.
  void connect_text_link() {
    auto answer = http_post(port(), "/api/connect?port=" + peer.port() + "&mode=usb");
    ASSERT_EQ(answer.json()["success"], true);
    ASSERT_TRUE(page->wait_for_type("device_info"));
  }

  // Starts polling and waits for `count` measurements after the start.
  void poll_until(std::size_t count, const std::string& interval = "0.1") {
    // Taken before the request, so the start's own message cannot slip by unseen, and an equal
    // message from an earlier start is not mistaken for it.
    std::size_t from = page->size();
    ASSERT_EQ(http_post(port(), "/api/modbus/poll/start?interval=" + interval).json(), Json({{"success", true}}));
    auto at = page->wait_for([](const Json& m) { return m == polling(true); }, from);
    ASSERT_TRUE(at);
    // wait_for gives the index of the match, and the next search begins one past it, so no
    // measurement counts twice. With the start at index 4 and measurements at 5 and 7, `next` goes
    // 5, 6, 8 and a count of 2 is reached.
    for (std::size_t seen = 0, next = *at + 1; seen < count; ++seen) {
      auto found = page->wait_for(is_measurement, next);
      ASSERT_TRUE(found) << "measurement " << seen;
      next = *found + 1;
    }
  }

  // The snapshot's polling flag clears right after the loss is reported.
  bool wait_polling_cleared() {
    // The snapshot has to be asked again and again, since no message tells of the clearing: a loss
    // report is three messages and none of them is about polling. After ten seconds the answer is
    // false.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (state()["modbus_polling"] == false) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  ModbusSlave slave;
  AnalyzerPeer peer;
};

TEST_F(ModbusRoutes, connect_while_the_text_link_is_open_closes_it_first_and_sends_nothing_to_the_device) {
  connect_text_link();
  forget();
  // The baseline for the last check: closing the text link must not add a command to what the
  // analyzer has received.
  const std::size_t commands = peer.received().size();

  auto answer = http_post(port(), "/api/connect?port=" + slave.port() + "&mode=modbus");
  EXPECT_EQ(answer.json(), Json({{"success", true}, {"port", slave.port()}, {"mode", "modbus"}}));
  auto messages = settle();
  ASSERT_TRUE(messages);
  // The text link's close (its streaming stop), then the Modbus link's open.
  ASSERT_GE(messages->size(), 2u);
  EXPECT_EQ(messages->at(messages->size() - 2), CLOSED);
  EXPECT_EQ(messages->back(), connection_message(true, "modbus", slave.port()));
  // The number of streaming messages is left open, but nothing else may come before the last two.
  // Writing i + 2 < size keeps the unsigned arithmetic from wrapping: three messages check index
  // 0, two check none.
  for (std::size_t i = 0; i + 2 < messages->size(); ++i) {
    EXPECT_EQ(messages->at(i), Json({{"type", "streaming"}, {"active", false}}));
  }

  Json snapshot = state();
  EXPECT_EQ(snapshot["primary_connected"], true);
  EXPECT_EQ(snapshot["primary_mode"], "modbus");
  EXPECT_EQ(snapshot["primary_port"], slave.port());
  EXPECT_EQ(snapshot["device_info"], nullptr);
  EXPECT_EQ(snapshot["modbus_polling"], false);
  EXPECT_EQ(snapshot["modbus_latest"], nullptr);
  EXPECT_EQ(snapshot["modbus_settings"], nullptr);
  EXPECT_FALSE(manager().serial.is_connected());
  // Opening the Modbus link sends no request. The first exchange comes with a poll, a read or a
  // write.
  EXPECT_EQ(slave.requests_seen(), 0u);
  EXPECT_EQ(peer.received().size(), commands);
}

TEST_F(ModbusRoutes, failed_connect_reports_the_open_failure_and_leaves_mode_none) {
  // A path in the test's own folder that nothing creates, so the open has to fail.
  const std::string missing = (dir / "missing").string();
  auto answer = http_post(port(), "/api/connect?port=" + missing + "&mode=modbus");
  EXPECT_EQ(answer.json(), Json({{"success", false}, {"port", missing}, {"mode", "modbus"}}));
  auto messages = settle();
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 3u);
  // A connect reports the primary link closed before it tries the new port, even when nothing was
  // open. The failure follows, first as a terminal entry and then as an error with the same text.
  EXPECT_EQ(messages->at(0), CLOSED);
  EXPECT_EQ(messages->at(1)["type"], "terminal");
  EXPECT_EQ(messages->at(1)["kind"], "error");
  const std::string text = messages->at(1)["text"];
  // Only the start is compared, since the reason after the last colon comes from the open itself.
  EXPECT_TRUE(text.starts_with("Modbus: Failed to open " + missing + ": ")) << text;
  EXPECT_EQ(messages->at(2), Json({{"type", "error"}, {"message", text}}));

  Json snapshot = state();
  EXPECT_EQ(snapshot["primary_mode"], "none");
  EXPECT_EQ(snapshot["primary_connected"], false);
  EXPECT_EQ(snapshot["terminal_log"].back()["text"], text);
}

TEST_F(ModbusRoutes, disconnect_while_polling_stops_the_poller_and_sends_only_connection_false) {
  ASSERT_TRUE(connect_modbus(slave.port()));
  poll_until(1);
  // A poll may still add measurements after this, which is why the next check leaves them out.
  forget();

  EXPECT_EQ(http_post(port(), "/api/disconnect").json(), Json({{"success", true}}));
  // The disconnect ends polling without a modbus_polling message of its own; a page has to take
  // connection false as the end of polling too.
  EXPECT_EQ(settled_without_measurements(), std::vector<Json>{CLOSED});
  Json snapshot = state();
  EXPECT_EQ(snapshot["modbus_polling"], false);
  EXPECT_EQ(snapshot["primary_connected"], false);
  EXPECT_EQ(snapshot["primary_mode"], "none");
  EXPECT_EQ(snapshot["primary_port"], "");
  // What the last connection read stays in the snapshot.
  EXPECT_NE(snapshot["modbus_latest"], nullptr);

  // No poll follows the close: no measurement comes after connection false.
  const std::size_t requests = slave.requests_seen();
  auto messages = settle();
  ASSERT_TRUE(messages);
  // The page was not cleared after the disconnect, so the list still holds the closing message.
  // The count runs from there to the end; measurements before it are allowed.
  auto closed = std::find(messages->begin(), messages->end(), CLOSED);
  EXPECT_EQ(std::count_if(closed, messages->end(), is_measurement), 0);
  // At the interval of 0.1 s a poller still alive would have made about ten polls in this second,
  // so one second of silence is enough to tell.
  EXPECT_FALSE(slave.wait_requests(requests + 1, std::chrono::seconds(1)));
}

TEST_F(ModbusRoutes, second_start_while_polling_reports_active_again_and_keeps_the_first_interval) {
  ASSERT_TRUE(connect_modbus(slave.port()));
  poll_until(1, "0.1");
  // The first start sent the very same message, so the search must begin behind it.
  std::size_t from = page->size();
  EXPECT_EQ(http_post(port(), "/api/modbus/poll/start?interval=3600").json(), Json({{"success", true}}));
  auto again = page->wait_for([](const Json& m) { return m == polling(true); }, from);
  ASSERT_TRUE(again);
  // A poller with the new interval would poll once and then wait an hour.
  std::size_t next = *again + 1;
  for (int i = 0; i < 3; ++i) {
    auto found = page->wait_for(is_measurement, next);
    ASSERT_TRUE(found) << "measurement " << i;
    next = *found + 1;
  }
  EXPECT_EQ(state()["modbus_polling"], true);

  forget();
  EXPECT_EQ(http_post(port(), "/api/modbus/poll/stop").json(), Json({{"success", true}}));
  // Unlike a disconnect, an explicit stop does send modbus_polling, with active false.
  EXPECT_EQ(settled_without_measurements(), std::vector<Json>{polling(false)});
  EXPECT_EQ(state()["modbus_polling"], false);
}

TEST_F(ModbusRoutes, start_while_the_modbus_link_is_closed_reports_inactive_and_leaves_the_text_link_alone) {
  connect_text_link();
  forget();
  for (const char* target : {"/api/modbus/poll/start", "/api/modbus/poll/start?interval=0"}) {
    SCOPED_TRACE(target);
    // The answer is success even though no poller starts. Only the message, and the flag in the
    // snapshot, say that polling is inactive.
    EXPECT_EQ(http_post(port(), target).json(), Json({{"success", true}}));
    auto messages = settle();
    ASSERT_TRUE(messages);
    EXPECT_EQ(*messages, std::vector<Json>{polling(false)});
    // Clears the page so that the second round, too, must find exactly one message.
    forget();
  }
  Json snapshot = state();
  EXPECT_EQ(snapshot["modbus_polling"], false);
  EXPECT_EQ(snapshot["primary_mode"], "usb");
  EXPECT_EQ(snapshot["primary_port"], peer.port());
  EXPECT_TRUE(manager().serial.is_connected());
  // The text link still answers.
  peer.answer("ping", {{0ms, "pong"}});
  EXPECT_EQ(http_post(port(), "/api/command?command=ping").json()["response"], "pong");
  // Stopping what never ran still reports inactive.
  forget();
  EXPECT_EQ(http_post(port(), "/api/modbus/poll/stop").json(), Json({{"success", true}}));
  EXPECT_EQ(settled_without_measurements(), std::vector<Json>{polling(false)});
}

TEST_F(ModbusRoutes, another_site_cannot_make_the_tool_read_the_settings) {
  ASSERT_TRUE(connect_modbus(slave.port()));
  const std::size_t seen = slave.requests_seen();
  // Browsers set Sec-Fetch-Site themselves and a page's script cannot change it. The route is a
  // GET, but it makes the tool talk to the device, so a cross-site call is refused before anything
  // reaches the slave.
  EXPECT_EQ(http_get(port(), "/api/modbus/settings", {{"Sec-Fetch-Site", "cross-site"}}).status, 403u);
  EXPECT_EQ(settled_without_measurements(), std::vector<Json>{});
  EXPECT_EQ(slave.requests_seen(), seen);
  // The page's own read goes through.
  EXPECT_EQ(http_get(port(), "/api/modbus/settings", {{"Sec-Fetch-Site", "same-origin"}}).json(),
            Json({{"pv_range", 10.0}, {"pv_damping", 0.1}}));
}

TEST_F(ModbusRoutes, settings_messages_carry_the_clamped_write_and_the_other_setting_or_null) {
  ASSERT_TRUE(connect_modbus(slave.port()));

  // Range first, never read: damping unknown.
  EXPECT_EQ(http_post(port(), "/api/modbus/settings/pv_range?value=150").json(), Json({{"success", true}}));
  // Looks at the slave's own register: 150 was cut to 100 before it was written, not just in the
  // message.
  EXPECT_EQ(slave.holding_float(0), 100.0f);
  EXPECT_EQ(settled_without_measurements(), std::vector<Json>{settings_message(100.0, nullptr)});
  EXPECT_EQ(state()["modbus_settings"], Json({{"pv_range", 100.0}, {"pv_damping", nullptr}}));

  // A read brings the damping; the device's float keeps full precision in
  // the snapshot and is rounded in the answer and the message.
  forget();
  EXPECT_EQ(http_get(port(), "/api/modbus/settings").json(), Json({{"pv_range", 100.0}, {"pv_damping", 0.1}}));
  EXPECT_EQ(settled_without_measurements(), std::vector<Json>{settings_message(100.0, 0.1)});
  EXPECT_EQ(state()["modbus_settings"]["pv_damping"], static_cast<double>(ModbusSlave::PV_DAMPING));

  forget();
  EXPECT_EQ(http_post(port(), "/api/modbus/settings/pv_range?value=12.3").json(), Json({{"success", true}}));
  // The message has the rounded 12.3 although the device holds a 32-bit float, and it repeats the
  // damping from the earlier read.
  EXPECT_EQ(settled_without_measurements(), std::vector<Json>{settings_message(12.3, 0.1)});
  forget();
  EXPECT_EQ(http_get(port(), "/api/modbus/settings").json(), Json({{"pv_range", 12.3}, {"pv_damping", 0.1}}));
  EXPECT_EQ(settled_without_measurements(), std::vector<Json>{settings_message(12.3, 0.1)});
  // The float nearest to 12.3 is about 12.30000019 when widened to double. The snapshot must equal
  // that and not 12.3, which shows that rounding happens on the way out and not in what is held.
  EXPECT_EQ(state()["modbus_settings"]["pv_range"], static_cast<double>(12.3f));
}

TEST_F(ModbusRoutes, damping_written_as_zero_is_reported_as_zero_not_null) {
  ASSERT_TRUE(connect_modbus(slave.port()));
  EXPECT_EQ(http_post(port(), "/api/modbus/settings/pv_damping?value=0").json(), Json({{"success", true}}));
  // A setting held as zero and one never read must stay apart: the damping goes out as 0.0, the
  // unread range as null.
  EXPECT_EQ(settled_without_measurements(), std::vector<Json>{settings_message(nullptr, 0.0)});
  // Only a damping held: the snapshot shows no settings.
  EXPECT_EQ(state()["modbus_settings"], nullptr);

  forget();
  EXPECT_EQ(http_post(port(), "/api/modbus/settings/pv_range?value=20").json(), Json({{"success", true}}));
  auto messages = settled_without_measurements();
  EXPECT_EQ(messages, std::vector<Json>{settings_message(20.0, 0.0)});
  // Written as a float, not as an integer or null.
  ASSERT_EQ(page->at(0).type(), "modbus_settings");
  // Comparing parsed numbers can take 0 and 0.0 as equal, so the raw text is searched. The closing
  // brace makes 0.0 the whole value and the last in the object; 0.05 would not match.
  EXPECT_NE(page->at(0).text.find("\"pv_damping\": 0.0}"), std::string::npos) << page->at(0).text;
  EXPECT_EQ(state()["modbus_settings"], Json({{"pv_range", 20.0}, {"pv_damping", 0.0}}));
}

TEST_F(ModbusRoutes, exchanges_without_an_answer_send_nothing_and_answer_the_failure) {
  ASSERT_TRUE(connect_modbus(slave.port()));
  // From here on each exchange runs into its timeout. The reads answer with an error object, the
  // writes with success false.
  slave.set_fault(ModbusSlave::Fault::silent);
  EXPECT_EQ(http_get(port(), "/api/modbus/settings").json(), Json({{"error", "No response"}}));
  EXPECT_EQ(http_post(port(), "/api/modbus/read").json(), Json({{"error", "No response"}}));
  EXPECT_EQ(http_post(port(), "/api/modbus/settings/pv_range?value=5").json(), Json({{"success", false}}));
  EXPECT_EQ(http_post(port(), "/api/modbus/settings/pv_damping?value=5").json(), Json({{"success", false}}));
  auto messages = settle();
  ASSERT_TRUE(messages);
  EXPECT_TRUE(messages->empty());
  Json snapshot = state();
  EXPECT_EQ(snapshot["modbus_settings"], nullptr);
  EXPECT_EQ(snapshot["modbus_latest"], nullptr);
  // An unanswered exchange is not a lost port: it leaves no terminal entry and the link stays
  // open.
  EXPECT_EQ(snapshot["terminal_log"], Json::array());
  // The failures show only in the transaction log.
  Json log = http_get(port(), "/api/modbus/transactions?limit=0").json();
  // Four requests leave four entries. An answered poll makes two exchanges, registers and coils,
  // so the measurement read here gives up after the first and does not ask for the coils.
  ASSERT_EQ(log.size(), 4u);
  for (const Json& t : log) EXPECT_EQ(t["error"], "No response");
}

TEST_F(ModbusRoutes, closed_link_answers_failures_without_touching_a_port) {
  // The braced list needs one type for all rows. That holds because each body is a Json, the empty
  // array included.
  for (const auto& [method, target, body] :
       {std::tuple{"POST", "/api/modbus/read", Json({{"error", "No response"}})},
        std::tuple{"GET", "/api/modbus/settings", Json({{"error", "No response"}})},
        std::tuple{"POST", "/api/modbus/settings/pv_range?value=5", Json({{"success", false}})},
        std::tuple{"POST", "/api/modbus/settings/pv_damping?value=5", Json({{"success", false}})},
        std::tuple{"GET", "/api/modbus/transactions", Json::array()}}) {
    SCOPED_TRACE(target);
    // The method is a const char*, so it is turned into a string first; comparing the pointers
    // would not compare the text.
    auto answer = std::string(method) == "GET" ? http_get(port(), target) : http_post(port(), target);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.json(), body);
  }
  auto messages = settle();
  ASSERT_TRUE(messages);
  EXPECT_TRUE(messages->empty());
  EXPECT_EQ(slave.requests_seen(), 0u);
}

TEST_F(ModbusRoutes, read_on_demand_sends_no_message_and_shows_as_modbus_latest) {
  ASSERT_TRUE(connect_modbus(slave.port()));
  // One read on demand answers the caller alone. Other pages learn of it only through the
  // snapshot, not by a message.
  Json measurement = http_post(port(), "/api/modbus/read").json();
  EXPECT_EQ(measurement["water_cut_pct"], 42.5);
  EXPECT_EQ(measurement["process_temp_c"], 21.75);
  EXPECT_EQ(measurement["capacitance_pf"], 123.456);
  EXPECT_EQ(measurement["dielectric"], 2.5);
  EXPECT_EQ(measurement["device_online"], true);
  EXPECT_EQ(measurement["water_detected"], false);
  auto messages = settle();
  ASSERT_TRUE(messages);
  EXPECT_TRUE(messages->empty());
  // Equal as a whole, received_at included, so the snapshot holds this very read and not a later
  // one.
  EXPECT_EQ(state()["modbus_latest"], measurement);
}

TEST_F(ModbusRoutes, polling_sends_measurements_and_never_touches_the_log_or_the_history) {
  ASSERT_TRUE(connect_modbus(slave.port()));
  Json status = http_post(port(), "/api/log/start").json();
  ASSERT_EQ(status["is_logging"], true);
  const std::filesystem::path csv = status["file_path"].get<std::string>();
  // Measured with the log already open, so whatever the start wrote is part of the baseline and
  // only a later row would change the size.
  const auto csv_size = std::filesystem::file_size(csv);

  poll_until(3);
  auto events = page->events();
  auto first = std::find_if(events.begin(), events.end(), [](const test::Event& e) { return is_measurement(e.message); });
  ASSERT_NE(first, events.end());
  // The measurement object's keys follow the type.
  Json expected = Json{{"type", "modbus_measurement"}};
  Json latest = state()["modbus_latest"];
  // The snapshot may come from a later poll than the first message. The slave's values do not
  // change between polls but the time does, so received_at is taken from the message itself.
  for (const auto& [key, value] : latest.items()) expected[key] = key == "received_at" ? first->message[key] : value;
  EXPECT_EQ(first->message, expected);

  Json snapshot = state();
  EXPECT_EQ(snapshot["modbus_polling"], true);
  EXPECT_EQ(snapshot["measurement_count"], 0);
  EXPECT_EQ(snapshot["latest"], nullptr);
  // The record count backs up the comparison of file sizes: it would show a row that had not
  // reached the file yet.
  EXPECT_EQ(snapshot["logging"]["record_count"], 0);
  EXPECT_EQ(http_get(port(), "/api/history?limit=0").json(), Json::array());
  EXPECT_EQ(std::filesystem::file_size(csv), csv_size);
  // The page was last cleared before the log was started, so this covers the start as well as the
  // polls.
  for (const test::Event& e : page->events()) EXPECT_NE(e.type(), "log_status");
  EXPECT_EQ(http_post(port(), "/api/modbus/poll/stop").json(), Json({{"success", true}}));
}

TEST_F(ModbusRoutes, ill_typed_or_negative_parameters_are_refused_with_422_before_any_call) {
  ASSERT_TRUE(connect_modbus(slave.port()));
  // The rows cover numbers below zero, nan and the infinities, text, a missing value and a
  // fraction where a whole number is needed. Each must give exactly one complaint, placed in the
  // query.
  for (const auto& [method, target] :
       {std::pair{"POST", "/api/modbus/poll/start?interval=-1"}, std::pair{"POST", "/api/modbus/poll/start?interval=-0.001"},
        std::pair{"POST", "/api/modbus/poll/start?interval=nan"}, std::pair{"POST", "/api/modbus/poll/start?interval=inf"},
        std::pair{"POST", "/api/modbus/poll/start?interval=fast"}, std::pair{"POST", "/api/modbus/settings/pv_range"},
        std::pair{"POST", "/api/modbus/settings/pv_range?value=big"},
        std::pair{"POST", "/api/modbus/settings/pv_damping"},
        std::pair{"POST", "/api/modbus/settings/pv_damping?value=-inf"},
        std::pair{"GET", "/api/modbus/transactions?limit=1.5"}}) {
    SCOPED_TRACE(target);
    auto answer = std::string(method) == "GET" ? http_get(port(), target) : http_post(port(), target);
    EXPECT_EQ(answer.status, 422u);
    Json detail = answer.json()["detail"];
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0]["loc"][0], "query");
  }
  auto negative = http_post(port(), "/api/modbus/poll/start?interval=-1").json();
  EXPECT_EQ(negative["detail"][0]["loc"], Json({"query", "interval"}));
  // A number that parses but is too small has its own error type, apart from text that is no
  // number.
  EXPECT_EQ(negative["detail"][0]["type"], "greater_than_equal");

  auto messages = settle();
  ASSERT_TRUE(messages);
  EXPECT_TRUE(messages->empty());
  EXPECT_EQ(state()["modbus_polling"], false);
  // The link is open throughout, so a refused call that got through would show up here as a
  // request.
  EXPECT_EQ(slave.requests_seen(), 0u);

  // Zero and every finite interval are taken; one beyond a day waits a day.
  poll_until(1, "1e300");
  // The poller now sits in a pause of a day, so the stop that follows has to wake it. The start
  // with interval 0 then shows that a new poller can run.
  EXPECT_EQ(state()["modbus_polling"], true);
  EXPECT_EQ(http_post(port(), "/api/modbus/poll/stop").json(), Json({{"success", true}}));
  poll_until(2, "0");
  EXPECT_EQ(http_post(port(), "/api/modbus/poll/stop").json(), Json({{"success", true}}));
}

TEST_F(ModbusRoutes, transaction_limits_select_the_newest_oldest_first_and_survive_the_disconnect) {
  ASSERT_TRUE(connect_modbus(slave.port()));
  // Each poll makes two exchanges: the registers, then the coils.
  poll_until(27, "0");
  EXPECT_EQ(http_post(port(), "/api/modbus/poll/stop").json(), Json({{"success", true}}));
  Json all = http_get(port(), "/api/modbus/transactions?limit=0").json();
  // 27 polls of two exchanges make 54 entries, more than the default limit of 50, so the default
  // really cuts something off. Further polls may finish before the stop, hence at least and not
  // exactly.
  ASSERT_GE(all.size(), 54u);
  ASSERT_LE(all.size(), ModbusConnection::MAX_TRANSACTIONS);
  // The last n entries in their order, oldest first. n must not exceed the size of `all`, or the
  // iterator would start before its beginning; the check for 54 covers the 50 used below.
  auto newest = [&](std::size_t n) { return Json(std::vector<Json>(all.end() - static_cast<std::ptrdiff_t>(n), all.end())); };

  EXPECT_EQ(http_get(port(), "/api/modbus/transactions").json(), newest(50));
  EXPECT_EQ(http_get(port(), "/api/modbus/transactions?limit=3").json(), newest(3));
  // Zero and negative limits mean no limit. The next one does not fit in 32 bits and must also
  // give everything, not a number cut down by overflow.
  EXPECT_EQ(http_get(port(), "/api/modbus/transactions?limit=-5").json(), all);
  EXPECT_EQ(http_get(port(), "/api/modbus/transactions?limit=99999999999").json(), all);
  // In Modbus, function 4 reads input registers and function 1 reads coils. The newest two entries
  // have this order only if the stop let the last poll finish both exchanges.
  EXPECT_EQ(newest(2)[0]["function_code"], 4);
  EXPECT_EQ(newest(2)[1]["function_code"], 1);

  http_post(port(), "/api/disconnect");
  // The log equals the list taken before, so the disconnect neither clears it nor adds an
  // exchange.
  EXPECT_EQ(http_get(port(), "/api/modbus/transactions?limit=0").json(), all);
}

// The connect stops the poller first and waits for its exchange with a
// silent slave; a start or a stop comes while it waits.
TEST_F(ModbusRoutes, start_or_stop_while_a_connect_waits_for_the_poller_leaves_polling_working) {
  slave.set_fault(ModbusSlave::Fault::silent);
  ASSERT_TRUE(connect_modbus(slave.port()));
  for (const std::string second : {"/api/modbus/poll/start?interval=0", "/api/modbus/poll/stop"}) {
    SCOPED_TRACE(second);
    ASSERT_EQ(http_post(port(), "/api/modbus/poll/start?interval=0").status, 200u);
    // Waits until the poller has a request out that the slave will not answer, so the connect
    // finds it busy. With interval 0 the poller keeps asking, so another request comes even if the
    // first was already counted.
    ASSERT_TRUE(slave.wait_requests(slave.requests_seen() + 1));
    auto connecting = std::async(std::launch::async, [&] {
      return http_post(port(), "/api/connect?port=" + slave.port() + "&mode=modbus");
    });
    // Gives the connect time to reach its wait. This makes the overlap likely, not certain; the
    // checks below hold whichever request gets through first.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(http_post(port(), second).status, 200u);
    EXPECT_EQ(connecting.get().json()["success"], true);
    EXPECT_EQ(state()["primary_mode"], "modbus");

    // The round may have left a poller running or not. A start is good for both cases, and the
    // stop after it brings the next round back to no poller.
    EXPECT_EQ(http_post(port(), "/api/modbus/poll/start?interval=0").json(), Json({{"success", true}}));
    EXPECT_EQ(state()["modbus_polling"], true);
    EXPECT_EQ(http_post(port(), "/api/modbus/poll/stop").json(), Json({{"success", true}}));
    EXPECT_EQ(state()["modbus_polling"], false);
  }
}

TEST_F(ModbusRoutes, unplugged_port_while_polling_is_reported_once_and_a_new_connect_recovers) {
  ASSERT_TRUE(connect_modbus(slave.port()));
  poll_until(1);
  forget();
  // Kept before the unplugging, because the report names the port that was lost and the replugged
  // adapter comes back under a new name.
  const std::string name = slave.port();
  slave.unplug();
  ASSERT_TRUE(page->wait_for([](const Json& m) { return m == CLOSED; }));
  // Closing is reported before the flag clears, so the snapshot is not read until both have
  // happened.
  ASSERT_TRUE(wait_polling_cleared());

  expect_loss_report(settled_without_measurements(), name);
  Json snapshot = state();
  EXPECT_EQ(snapshot["primary_connected"], false);
  EXPECT_EQ(snapshot["primary_mode"], "none");
  // One entry: the poller and the port's watch can both notice the loss, but only one report is
  // made.
  EXPECT_EQ(snapshot["terminal_log"].size(), 1u);

  const std::string fresh = slave.replug();
  ASSERT_TRUE(connect_modbus(fresh));
  EXPECT_EQ(state()["primary_mode"], "modbus");
  EXPECT_TRUE(http_post(port(), "/api/modbus/read").json().contains("water_cut_pct"));
}

// The port's watch or the read itself finds the loss, whichever comes first,
// and the link reports it from that thread: not with the next poll, an hour on.
TEST_F(ModbusRoutes, unplugged_port_during_a_long_poll_pause_is_reported_before_the_next_poll) {
  ASSERT_TRUE(connect_modbus(slave.port()));
  // The one measurement wanted comes right after the start. The poller then waits an hour, far
  // longer than the test does, so it cannot be what finds the loss.
  poll_until(1, "3600");
  forget();
  const std::string name = slave.port();
  slave.unplug();
  // The answer is the same whether this read hits the dead port or the watch has already closed
  // it, so the check does not depend on which was first.
  EXPECT_EQ(http_get(port(), "/api/modbus/settings").json(), (Json{{"error", "No response"}}));
  ASSERT_TRUE(page->wait_for([](const Json& m) { return m == CLOSED; }));
  ASSERT_TRUE(wait_polling_cleared());
  Json snapshot = state();
  EXPECT_EQ(snapshot["primary_connected"], false);
  EXPECT_EQ(snapshot["primary_mode"], "none");
  EXPECT_EQ(snapshot["modbus_polling"], false);
  expect_loss_report(settled_without_measurements(), name);
}

TEST_F(ModbusRoutes, unplugged_port_while_idle_is_reported_once_without_any_exchange) {
  ASSERT_TRUE(connect_modbus(slave.port()));
  const std::string name = slave.port();
  slave.unplug();
  ASSERT_TRUE(page->wait_for([](const Json& m) { return m == CLOSED; }));
  expect_loss_report(settled_without_measurements(), name);
  Json snapshot = state();
  EXPECT_EQ(snapshot["primary_connected"], false);
  EXPECT_EQ(snapshot["primary_mode"], "none");
  // An empty transaction log shows that no request was needed to notice the loss.
  EXPECT_EQ(http_get(port(), "/api/modbus/transactions?limit=0").json(), Json::array());
}

TEST_F(ModbusRoutes, unplugged_port_during_a_read_on_demand_is_reported_once) {
  ASSERT_TRUE(connect_modbus(slave.port()));
  forget();
  const std::string name = slave.port();
  slave.unplug();
  EXPECT_EQ(http_get(port(), "/api/modbus/settings").json(), (Json{{"error", "No response"}}));
  // The port's watch may find the loss first and report it from its own thread.
  ASSERT_TRUE(page->wait_for([](const Json& m) { return m == CLOSED; }));
  // The read and the watch may both run into the dead port; exactly three messages mean that one
  // of them reported and the other kept quiet.
  expect_loss_report(settled_without_measurements(), name);
  Json snapshot = state();
  EXPECT_EQ(snapshot["primary_connected"], false);
  EXPECT_EQ(snapshot["primary_mode"], "none");
}

// ---------------------------------------------------------------------------
// Losses reported after the primary link has moved on

// Holds the port's first close, the one a reader makes when it ends on its
// own, at the gate; later closes pass.
class HeldClosePort final : public test::ForwardingPort {
 public:
  // The port takes over the real one but only refers to the gate, so the gate must outlive every
  // port made with it.
  HeldClosePort(std::unique_ptr<SerialPort> real, test::Gate& gate) : ForwardingPort(std::move(real)), gate_(gate) {}
  void close() override {
    // exchange hands back the old value: the first caller gets false and waits at the gate, later
    // ones get true and go on. It is atomic because the reader and a disconnect may close from two
    // threads at once, and only one of them may be held.
    if (!closed_once_.exchange(true)) gate_.hold();
    // Reached by held and unheld calls alike, so the real port is closed in the end, just later.
    ForwardingPort::close();
  }

 private:
  test::Gate& gate_;
  std::atomic<bool> closed_once_{false};
};

// The messages in the order they were broadcast, terminal entries without their time.
std::vector<Json> untimed(const test::EventLog& log) {
  std::vector<Json> out;
  for (const test::Event& event : log.events()) {
    Json message = event.message;
    // Messages without a time pass through unchanged, as erasing a missing key does nothing.
    message.erase("time");
    out.push_back(std::move(message));
  }
  return out;
}

// A loss sends this entry and then the error message below with the same text, so the expected
// lists name the two together.
Json terminal_error(const std::string& text) { return Json{{"type", "terminal"}, {"kind", "error"}, {"text", text}}; }
Json error_message(const std::string& text) { return Json{{"type", "error"}, {"message", text}}; }

// Only names: the openers given to the manager return scripted ports, so no such devices need to
// exist.
const std::string SCRIPTED_MODBUS = "/dev/scripted-modbus";
const std::string SCRIPTED_TEXT = "/dev/scripted-analyzer";

// A read on a worker finds the port gone and reports it once the link's lock
// is let go; a connect on another worker completes before that report.
TEST(LateLossReport, a_modbus_loss_reported_after_a_new_modbus_connect_leaves_the_new_link_in_use) {
  auto device = test::ScriptedDevice::create();
  const test::TempDir dir{"qv_modbus_manager_test"};
  test::EventLog messages;
  test::Gate report;
  // The manager is declared after the device, the folder, the event log and the gate, so it is
  // destroyed before all of them. Its observer refers to the last two.
  DeviceManager manager(dir.path(), PortOpeners{.modbus = test::scripted_opener({{SCRIPTED_MODBUS, device}})});
  manager.set_event_observer([&](const Json& message, const std::shared_ptr<const std::string>& text) {
    messages.add(*text);
    // Stops the reporting thread in the middle of the loss report, after its error message and
    // before the step that would close the primary link. The message is recorded first, so it
    // keeps its place in the order.
    if (message.value("type", "") == "error") report.hold();
  });
  ASSERT_TRUE(manager.connect_primary(SCRIPTED_MODBUS, "modbus"));
  device->fail(test::PortOp::write, "Input/output error", true);
  auto read = std::async(std::launch::async, [&] { return manager.modbus.read_measurements(); });
  // Without this wait the connect could come before the loss was found, and there would be no late
  // report to test.
  ASSERT_TRUE(report.wait_held());
  // Must return while the report is still held. It also shows that the report does not hold a lock
  // the connect needs.
  ASSERT_TRUE(manager.connect_primary(SCRIPTED_MODBUS, "modbus"));
  report.release();
  EXPECT_FALSE(read.get());  // returns once the loss has been reported

  const std::string lost = "Modbus: Lost " + SCRIPTED_MODBUS + ": Input/output error";
  const Json open = connection_message(true, "modbus", SCRIPTED_MODBUS);
  // The second CLOSED belongs to the new connect, not to the loss. The list ends with the open
  // link: once released, the late report sees that the link has moved on and adds nothing.
  EXPECT_EQ(untimed(messages),
            (std::vector<Json>{CLOSED, open, terminal_error(lost), error_message(lost), CLOSED, open}));
  Json snapshot = manager.get_state();
  EXPECT_EQ(snapshot["primary_connected"], true);
  EXPECT_EQ(snapshot["primary_mode"], "modbus");
  EXPECT_EQ(snapshot["primary_port"], SCRIPTED_MODBUS);

  // The manager must still know the new port as its own. Had the late report reset the mode, this
  // disconnect would have left that port open.
  manager.disconnect_primary();
  EXPECT_FALSE(manager.modbus.is_connected()) << "the new Modbus port was left open";
  EXPECT_EQ(manager.get_state()["primary_connected"], false);
  EXPECT_EQ(device->misuses(), std::vector<std::string>{});
  // The observer refers to locals of this test, so it is taken out before they go.
  manager.set_event_observer(nullptr);
}

// The text link's reader ends on its own and is held before its report past
// the 2 s a disconnect waits for it, as by a close that waits for the port;
// meanwhile a connect in mode "modbus" completes.
TEST(LateLossReport, a_text_loss_reported_after_a_modbus_connect_leaves_the_modbus_link_in_use) {
  auto analyzer = test::ScriptedDevice::create();
  auto device = test::ScriptedDevice::create();
  const test::TempDir dir{"qv_modbus_manager_test"};
  test::EventLog messages;
  test::Gate reader_close;
  PortOpeners openers{
      .serial = [&](const std::string& name, const SerialSettings& settings) -> Result<std::unique_ptr<SerialPort>> {
        auto port = analyzer->opener()(name, settings);
        // A failed open is passed on as it is; there is no port to wrap.
        if (!port) return port;
        // Only the text port is wrapped, so the Modbus link's closes are not held up.
        return std::unique_ptr<SerialPort>(std::make_unique<HeldClosePort>(std::move(*port), reader_close));
      },
      .modbus = test::scripted_opener({{SCRIPTED_MODBUS, device}})};
  // On the heap so that the test can destroy the manager at a chosen point and look at the
  // messages afterwards.
  auto manager = std::make_unique<DeviceManager>(dir.path(), std::move(openers));
  manager->set_event_observer(
      [&](const Json&, const std::shared_ptr<const std::string>& text) { messages.add(*text); });
  ASSERT_TRUE(manager->connect_primary(SCRIPTED_TEXT, "usb"));
  analyzer->unplug();
  // From here the reader has met the error but has not finished closing, so the connect that
  // follows runs into a link that is half gone.
  ASSERT_TRUE(reader_close.wait_held());
  ASSERT_TRUE(manager->connect_primary(SCRIPTED_MODBUS, "modbus"));
  // Must come before the manager is destroyed, since that waits for the reader, and the reader is
  // waiting at this gate.
  reader_close.release();
  // The manager goes, and with it the reader, which has then reported.
  manager.reset();

  // The read error goes out before the reader closes its port, so its two messages come ahead of
  // the connect's. Only the report of the closed link is late, and the list ends with the Modbus
  // link open because that report must add nothing.
  const std::string read_error = "Read error: Input/output error";
  // The connect's disconnect finds the text port still open (its close is
  // held), so it stops streaming first.
  EXPECT_EQ(untimed(messages),
            (std::vector<Json>{CLOSED, connection_message(true, "usb", SCRIPTED_TEXT), terminal_error(read_error),
                               error_message(read_error), Json{{"type", "streaming"}, {"active", false}}, CLOSED,
                               connection_message(true, "modbus", SCRIPTED_MODBUS)}))
      << "the late report of the text link took the mode of the Modbus link";
}

}  // namespace
}  // namespace qv
