// The whole tool in demo mode: HTTP routes and a page on the live channel,
// the device manager's links on the simulated analyzer's ports.
#include "manager/page_fixture.hpp"
#include "sim/simulator.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::http_get;
using test::http_post;

// Runs the tool with a simulator in place of hardware. A test acts through the HTTP routes,
// changes the device with simulator commands, and checks both the answers and the messages the
// page receives.
class Demo : public test::PageTest {
 protected:
  Demo() : PageTest("qv_demo_test") {}
  // All three links open their ports on the same simulator, which is why a setting made over one
  // shows on another. `sim` is built after the base class, so this must not be called from the
  // base constructor.
  PortOpeners openers() override { return {sim.opener(), sim.opener(), sim.opener()}; }

  // Status 200 does not mean that the operation worked: a Modbus read that fails also answers 200,
  // with an `error` field, so tests check the content as well.
  Json post(const std::string& target) {
    auto answer = http_post(port(), target);
    EXPECT_EQ(answer.status, 200u) << target << ": " << answer.body;
    return answer.json();
  }
  Json get(const std::string& target) { return http_get(port(), target).json(); }
  // The index of the next message of `type` from `from` on that satisfies `match`.
  std::optional<std::size_t> next(const std::string& type, std::size_t from,
                                  const std::function<bool(const Json&)>& match = [](const Json&) { return true; }) {
    // The index returned can serve as the start of a later search, until page->clear() makes it
    // stale.
    return page->wait_for([&](const Json& m) { return m.value("type", "") == type && match(m); }, from);
  }
  // How many messages of `type` from `from` on satisfy `match`.
  std::size_t count(const std::string& type, std::size_t from, const std::function<bool(const Json&)>& match) {
    std::size_t n = 0;
    const auto events = page->events();
    // The type is compared first, so `match` sees only messages of that type and can rely on their
    // fields.
    for (std::size_t i = from; i < events.size(); ++i) n += events[i].type() == type && match(events[i].message) ? 1 : 0;
    return n;
  }
  Json hart_data() { return get("/api/hart/data"); }
  void identify_hart() {
    // An assertion failing here leaves this helper, not the test that called it.
    ASSERT_EQ(post("/api/hart/connect?port=demo:hart")["success"], true);
    // In HART, command 0 reads the identity from which the long address of later commands is
    // built, so it goes first.
    ASSERT_EQ(post("/api/hart/cmd/0")["response_code"], 0);
  }

  // Connects the primary link in `mode`, starts its reading with `start`,
  // waits for one `reading` event, unplugs the interface and expects exactly
  // one loss report.
  void expect_one_loss(const std::string& mode, const std::string& start, const std::string& reading) {
    auto lost = [](const Json& m) { return m["primary_connected"] == false; };
    auto up = [](const Json& m) { return m["primary_connected"] == true; };
    // Drops the messages of an earlier call, whose connection and loss would otherwise be found
    // again.
    page->clear();
    // The port and the mode have different names for the text link: mode "usb" uses port
    // demo:text.
    const std::string link = mode == "modbus" ? "modbus" : "text";
    ASSERT_EQ(post("/api/connect?port=demo:" + link + "&mode=" + mode)["success"], true);
    auto connected = next("connection", 0, up);
    ASSERT_TRUE(connected);
    post(start);
    ASSERT_TRUE(next(reading, 0));
    sim.run("unplug " + link + " 1");
    // The search starts at the connected message, so an earlier "not connected" is not taken for
    // the loss.
    ASSERT_TRUE(next("connection", *connected, lost)) << mode;
    // Leaves time for a second, unwanted report to arrive before the count is taken.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count("connection", *connected, lost), 1u) << mode;
    EXPECT_EQ(get("/api/state")["primary_connected"], false) << mode;
  }

  sim::Simulator sim{sim::SimOptions{.seed = 21}};
};

TEST_F(Demo, text_link_streams_logs_and_runs_terminal_commands) {
  ASSERT_EQ(post("/api/connect?port=demo:text&mode=usb")["success"], true);
  ASSERT_TRUE(next("connection", 0, [](const Json& m) { return m["primary_connected"] == true; }));
  post("/api/log/start");
  post("/api/stream/start?interval=1");
  auto first = next("measurement", 0);
  ASSERT_TRUE(first);
  // Searching from behind the first measurement shows that the stream goes on after one value.
  ASSERT_TRUE(next("measurement", *first + 1));
  const Json m = page->at(*first).message;
  EXPECT_GT(m["water_cut_pct"].get<double>(), 0.0);
  EXPECT_TRUE(m["current_ma"].is_number());  // the INV layout
  EXPECT_TRUE(next("log_status", 0, [](const Json& s) { return s["record_count"].get<int>() >= 2; }));
  post("/api/stream/stop");
  post("/api/log/stop");

  const Json answer = post("/api/command?command=status");
  EXPECT_NE(answer["response"].get<std::string>().find("PV range: 100.00 %"), std::string::npos) << answer.dump();
  const Json info = post("/api/command?command=version");
  // The UID ends in 15, which is the fixture's seed 21 in hexadecimal.
  EXPECT_NE(info["response"].get<std::string>().find("UID: SIM-00000015"), std::string::npos) << info.dump();
  EXPECT_TRUE(next("terminal", 0));
}

TEST_F(Demo, a_modbus_setting_is_seen_on_the_next_read_and_in_the_hart_loop_current) {
  sim.run("hold");
  ASSERT_EQ(post("/api/connect?port=demo:modbus&mode=modbus")["success"], true);
  // With damping the reading would approach a new value step by step; at 0 the next read can be
  // compared with exactly 30.
  ASSERT_EQ(post("/api/modbus/settings/pv_damping?value=0")["success"], true);
  ASSERT_EQ(post("/api/modbus/settings/pv_range?value=50")["success"], true);
  EXPECT_EQ(get("/api/modbus/settings"), (Json{{"pv_range", 50.0}, {"pv_damping", 0.0}}));
  sim.run("set watercut 30");
  const Json read = post("/api/modbus/read");
  EXPECT_EQ(read["water_cut_pct"], 30.0);

  identify_hart();
  ASSERT_EQ(post("/api/hart/cmd/3")["response_code"], 0);
  ASSERT_EQ(post("/api/hart/cmd/2")["response_code"], 0);
  const Json d = hart_data();
  EXPECT_EQ(d["pv"]["value"], 30.0);
  // 30 of a range of 50 is 60 %, and 4 + 16 * 0.6 gives 13.6 mA. With the range left at 100 it
  // would be 8.8 mA, so this also proves that the Modbus setting reached the HART side.
  EXPECT_EQ(d["loop_current_ma"], 4.0 + 16.0 * 30.0 / 50.0);
  EXPECT_EQ(d["percent_range"], 60.0);
  // The page must be sent the new values too, without asking for them.
  ASSERT_TRUE(next("hart_data", 0, [](const Json& m) { return m["percent_range"] == 60.0; }));
}

TEST_F(Demo, every_hart_command_of_the_routes_fills_the_data_object) {
  identify_hart();
  for (int cmd : {1, 2, 3, 147, 151}) {
    const Json reply = post("/api/hart/cmd/" + std::to_string(cmd));
    EXPECT_EQ(reply["response_code"], 0) << cmd << ": " << reply.dump();
    EXPECT_EQ(reply["checksum_valid"], true) << cmd;
  }
  const Json d = hart_data();
  // The expected numbers come from the simulated device itself, so they need no change when its
  // identity does.
  const sim::Identity id = sim.device().identity();
  EXPECT_EQ(d["manufacturer_id"], id.manufacturer_id);
  EXPECT_EQ(d["device_type"], id.device_type);
  EXPECT_EQ(d["device_id"], id.device_id);
  EXPECT_EQ(d["pv"]["unit"], "%");
  EXPECT_EQ(d["sv"]["unit"], "°C");
  EXPECT_EQ(d["tv"]["unit"], "°C");
  EXPECT_EQ(d["qv"]["unit"], "pF");
  EXPECT_GT(d["sv"]["value"].get<double>(), 40.0);
  EXPECT_EQ(d["calibration"]["water_pf"], 170.0);
  EXPECT_EQ(d["calibration"]["oil_pf"], 14.4);
  EXPECT_GT(d["diagnostics"]["measurement_count"].get<int>(), 0);
  for (const auto& t : get("/api/hart/transactions?limit=0")) EXPECT_EQ(t["success"], true) << t.dump();
}

TEST_F(Demo, text_and_hart_links_at_once_show_the_same_water_cut) {
  // The two links are read one after the other, so the water cut has to stand still in between for
  // the comparison to hold.
  sim.run("hold");
  ASSERT_EQ(post("/api/connect?port=demo:text&mode=usb")["success"], true);
  identify_hart();
  post("/api/stream/start?interval=1");
  auto measured = next("measurement", 0);
  ASSERT_TRUE(measured);
  post("/api/stream/stop");
  ASSERT_EQ(post("/api/hart/cmd/1")["response_code"], 0);
  // The tolerance allows for the different number formats of the two links.
  EXPECT_NEAR(page->at(*measured).message["water_cut_pct"].get<double>(), hart_data()["pv"]["value"].get<double>(),
              1e-3);
}

TEST_F(Demo, unplugging_an_interface_in_use_reports_the_loss_once) {
  expect_one_loss("usb", "/api/stream/start?interval=1", "measurement");
  expect_one_loss("modbus", "/api/modbus/poll/start?interval=0.2", "modbus_measurement");
  // Back in the listing and usable again.
  ASSERT_EQ(post("/api/connect?port=demo:modbus&mode=modbus")["success"], true);
  // A failed read would bring an `error` field in place of the water cut.
  EXPECT_TRUE(post("/api/modbus/read").contains("water_cut_pct"));

  // The modem is noticed gone without a command: its cause, then the link closed, once.
  identify_hart();
  // Cleared only after the link is up, so messages from setting it up cannot be mistaken for the
  // loss.
  page->clear();
  auto closed = [](const Json& m) { return m["connected"] == false; };
  sim.run("unplug hart 1");
  auto gone = next("hart_connection", 0, closed);
  ASSERT_TRUE(gone);
  auto why = next("error", 0);
  ASSERT_TRUE(why);
  // A lower index means an earlier message: the page learns the cause before it sees the link
  // closed.
  EXPECT_LT(*why, *gone);
  EXPECT_TRUE(page->at(*why).message["message"].get<std::string>().starts_with("HART: Lost demo:hart: "));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count("hart_connection", 0, closed), 1u);
  EXPECT_EQ(get("/api/state")["hart_connected"], false);
}

TEST_F(Demo, faults_reach_the_transaction_logs_through_the_routes) {
  ASSERT_EQ(post("/api/connect?port=demo:modbus&mode=modbus")["success"], true);
  sim.run("exception 2");
  EXPECT_EQ(post("/api/modbus/read"), (Json{{"error", "No response"}}));
  // The route says only that there was no response, while the log keeps the exact cause; exception
  // code 2 is Modbus's illegal data address. The test needs the newest entry to come first.
  EXPECT_EQ(get("/api/modbus/transactions?limit=1")[0]["error"], "Illegal Data Address");
  identify_hart();
  sim.run("badcheck hart");
  post("/api/hart/cmd/3");
  // The reply with the wrong checksum must be logged as a failure with its own cause; the
  // command's answer itself is not examined here.
  EXPECT_EQ(get("/api/hart/transactions?limit=1")[0]["error"], "Checksum invalid");
}

}  // namespace
}  // namespace qv
