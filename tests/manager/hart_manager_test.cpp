// The HART side of the manager and its routes end to end: real HTTP requests
// and a live-channel page on loopback, the modem on a scripted port (a
// pseudo-terminal has no modem lines).
#include "common/format.hpp"
#include "hart/hart_protocol.hpp"
#include "manager/page_fixture.hpp"
#include "manager/recording.hpp"
#include "support/hart_frames.hpp"
#include "support/scripted_port.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::http_get;
using test::http_post;
using test::LiveChannelClient;
using test::PortOp;
using test::EXAMPLE_REPLY;
using test::EXAMPLE_REQUEST;
using test::identity_reply;
using test::reply_frame;
using test::ScriptedDevice;

// These paths are keys for the scripted opener in openers(), not real device files. MISSING is
// left out of that map on purpose, so a connect to it fails with "No such file or directory".
const std::string PORT_A = "/dev/scripted-hart-a";
const std::string PORT_B = "/dev/scripted-hart-b";
const std::string MISSING = "/dev/scripted-hart-missing";

// The identity tests lean on these bytes: the low six bits of 0x91 give manufacturer 0x11, and the
// last three bytes give device id 0x334455.
const Bytes LONG_ADDRESS = {0x91, 0x22, 0x33, 0x44, 0x55};

// Builds the whole message, so comparing with == also catches a surplus key. A closed link is
// expected with an empty port, never with the name of the port that was lost or refused.
Json hart_connection(bool connected, const std::string& port) {
  return Json{{"type", "hart_connection"}, {"connected", connected}, {"port", port}};
}
Json error_answer(const std::string& text) { return Json{{"error", text}}; }

class HartRoutes : public test::PageTest {
 protected:
  HartRoutes() : PageTest("qv_hart_manager_test") {}

  // The devices are members of this class, so they don't exist yet while PageTest's constructor
  // runs. This override may only be called after construction.
  PortOpeners openers() override {
    return PortOpeners{.hart = test::scripted_opener({{PORT_A, device_a}, {PORT_B, device_b}})};
  }

  test::HttpAnswer post(const std::string& target) { return http_post(port(), target); }
  // The argument is pasted into the path, so a query can ride along, as in "0?polling_address=3".
  // Device failures also come back as status 200 with an error body; targets expected to give 422
  // must go through post() instead.
  Json command(const std::string& cmd_and_query) {
    auto answer = post("/api/hart/cmd/" + cmd_and_query);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return answer.json();
  }
  Json transactions(const std::string& query = "") {
    return http_get(port(), "/api/hart/transactions" + query).json();
  }

  // Returns what the page has received since the last page->clear(). Reading doesn't empty the
  // list, so two calls in a row can return the same messages. If settling fails, the test is
  // marked failed and goes on with an empty list.
  std::vector<Json> settled() {
    auto messages = settle();
    EXPECT_TRUE(messages) << "the probe never came back";
    return messages.value_or(std::vector<Json>{});
  }

  // The page reads the disconnect's message on a connection of its own,
  // perhaps after the answer has come: wait for it before settling.
  void disconnect() {
    // Taken before the request, so that a message arriving ahead of the HTTP answer still counts,
    // while an equal message from an earlier disconnect doesn't satisfy the wait.
    const std::size_t from = page->size();
    EXPECT_EQ(post("/api/hart/disconnect").json(), Json({{"success", true}}));
    EXPECT_TRUE(page->wait_for([](const Json& m) { return m == hart_connection(false, ""); }, from));
  }

  // Connects to port A and clears what that sent.
  void connect_a() {
    // An ASSERT in a helper leaves the helper alone: the calling test is marked failed but carries
    // on with its next line.
    auto answer = post("/api/hart/connect?port=" + PORT_A);
    ASSERT_EQ(answer.json(), Json({{"success", true}, {"port", PORT_A}}));
    // Settling has to come before the clear. Otherwise a late connection message could land in the
    // emptied list and be counted as the test's own.
    settled();
    page->clear();
  }
  // Connects and learns the identity from a command-0 reply.
  void connect_and_identify() {
    connect_a();
    // The reply is queued first because command() blocks until the exchange is over; afterwards
    // would be too late.
    device_a->reply(identity_reply());
    ASSERT_EQ(command("0")["response_code"], 0);
    settled();
    page->clear();
  }

  // Shared with the opener, so a test can still read the recorded calls after the manager has
  // closed the port. GoogleTest builds a new fixture for each test, so the records start empty.
  std::shared_ptr<ScriptedDevice> device_a = ScriptedDevice::create();
  std::shared_ptr<ScriptedDevice> device_b = ScriptedDevice::create();
};

TEST_F(HartRoutes, unsupported_command_numbers_are_refused_without_sending_anything) {
  // The identity is needed here: without one, commands that need the long address answer "No
  // response", which would hide the reason for the refusal.
  connect_and_identify();
  const std::size_t writes = device_a->writes().size();
  // 148 sits right after the supported 147, and -1 is a valid integer, so it passes the route's
  // type check and is refused as a command number rather than with 422.
  for (std::string n : {"5", "4", "148", "-1", "12"}) {
    EXPECT_EQ(command(n), error_answer("Command " + n + " not supported")) << n;
  }
  EXPECT_EQ(device_a->writes().size(), writes);
  EXPECT_EQ(settled(), std::vector<Json>{});
}

TEST_F(HartRoutes, long_commands_before_an_accepted_identity_answer_no_response_without_sending) {
  connect_a();
  // A command-0 reply refused by the device gives no identity.
  device_a->reply(reply_frame(0x06, {0x80}, 0, 5, 0, {}));
  EXPECT_EQ(command("0")["response_text"], "Too few data bytes");
  settled();
  page->clear();
  const std::size_t writes = device_a->writes().size();
  const Json log = transactions();

  // The answer is the same as for a silent device, but here no exchange starts: the write count
  // and the transaction log both stay as they were.
  for (std::string n : {"1", "2", "3", "147", "151"}) EXPECT_EQ(command(n), error_answer("No response")) << n;
  EXPECT_EQ(device_a->writes().size(), writes);
  EXPECT_EQ(transactions(), log);
  EXPECT_EQ(settled(), std::vector<Json>{});
}

TEST_F(HartRoutes, polling_address_goes_to_command_0_only_by_its_low_six_bits) {
  connect_a();
  // The value is masked, not range-checked: 64 is binary 1000000, so its low six bits are 0; -1
  // has all bits set and gives 63; 4294967299 is 2^32 + 3 and gives 3. The last one also shows
  // that a number too wide for 32 bits is accepted.
  const struct {
    std::string query;
    int address;
  } cases[] = {{"", 0}, {"?polling_address=3", 3}, {"?polling_address=64", 0}, {"?polling_address=-1", 63},
               {"?polling_address=4294967299", 3}};
  for (const auto& c : cases) {
    const std::size_t before = device_a->writes().size();
    device_a->reply(identity_reply());
    command("0" + c.query);
    // Exactly one more write, so back() below is surely this command's frame and not one left from
    // the previous case.
    ASSERT_EQ(device_a->writes().size(), before + 1) << c.query;
    EXPECT_EQ(device_a->writes().back(), build_cmd0(c.address)) << c.query;
  }

  device_a->reply(identity_reply());
  ASSERT_EQ(command("0")["checksum_valid"], true);
  device_a->reply(reply_frame(0x86, LONG_ADDRESS, 2, 0, 0, {}));
  // Command 2 is addressed by the long address learned just before, so the polling address is
  // accepted in the query but leaves no trace in the frame.
  EXPECT_EQ(command("2?polling_address=3")["command"], 2);
  EXPECT_EQ(device_a->writes().back(), build_cmd2(LONG_ADDRESS));
}

TEST_F(HartRoutes, a_silent_device_answers_no_response_after_the_reply_time_out_and_logs_it) {
  connect_a();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(command("0"), error_answer("No response"));
  // Checked from below only, so a slow machine can't fail the test. The clock starts before the
  // request, so the measured span covers the whole reply wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  const Json log = transactions();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["tx"], to_hex(build_cmd0(0)));
  EXPECT_EQ(log[0]["success"], false);
  EXPECT_EQ(log[0]["error"], "No response");
  // A time-out is told to the caller and the transaction log alone: the pages get no message and
  // the terminal log gets no line.
  EXPECT_EQ(settled(), std::vector<Json>{});
  EXPECT_EQ(state()["terminal_log"], Json::array());
}

TEST_F(HartRoutes, commands_while_closed_answer_no_response_and_the_data_route_reports_not_connected) {
  for (std::string n : {"0", "1", "3"}) EXPECT_EQ(command(n), error_answer("No response")) << n;
  // A command doesn't open the port by itself, and without an open port there is no exchange to
  // log.
  EXPECT_TRUE(device_a->opens().empty());
  EXPECT_EQ(http_get(port(), "/api/hart/data").json(), error_answer("HART not connected"));
  EXPECT_EQ(transactions(), Json::array());
  EXPECT_EQ(settled(), std::vector<Json>{});
}

TEST_F(HartRoutes, failed_connect_echoes_the_port_and_reports_the_open_failure_to_every_page) {
  auto answer = post("/api/hart/connect?port=" + MISSING);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.json(), Json({{"success", false}, {"port", MISSING}}));

  const std::string text = "HART: Failed to open " + MISSING + ": No such file or directory";
  const std::vector<Json> messages = settled();
  // The closed-link message comes first, even though nothing was connected, because a connect
  // starts by disconnecting. The failure then goes out twice with the same text, as a terminal
  // line and as an error.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], hart_connection(false, ""));
  EXPECT_EQ(messages[1]["type"], "terminal");
  EXPECT_EQ(messages[1]["kind"], "error");
  EXPECT_EQ(messages[1]["text"], text);
  EXPECT_EQ(messages[2], Json({{"type", "error"}, {"message", text}}));

  Json snapshot = state();
  EXPECT_EQ(snapshot["hart_connected"], false);
  EXPECT_EQ(snapshot["hart_port"], "");
  EXPECT_EQ(snapshot["hart_data"], nullptr);
  EXPECT_EQ(snapshot["terminal_log"].back()["text"], text);
}

TEST_F(HartRoutes, a_port_without_modem_lines_fails_the_connect_like_an_open_failure) {
  // Here the open itself works and the first use of the modem lines fails. The connect must still
  // be reported as failed, with the same wording as an open failure and the cause taken from the
  // port.
  device_a->fail(PortOp::set_rts, "Inappropriate ioctl for device");
  EXPECT_EQ(post("/api/hart/connect?port=" + PORT_A).json(), Json({{"success", false}, {"port", PORT_A}}));
  const std::vector<Json> messages = settled();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2], Json({{"type", "error"},
                               {"message", "HART: Failed to open " + PORT_A + ": Inappropriate ioctl for device"}}));
  EXPECT_EQ(state()["hart_connected"], false);
}

TEST_F(HartRoutes, connect_while_connected_closes_first_and_starts_the_data_and_log_afresh) {
  connect_and_identify();
  ASSERT_EQ(transactions().size(), 1u);

  EXPECT_EQ(post("/api/hart/connect?port=" + PORT_B).json(), Json({{"success", true}, {"port", PORT_B}}));
  // The order matters to a page that keeps the last message it saw: closed for the old port, then
  // open for the new one.
  EXPECT_EQ(settled(), (std::vector<Json>{hart_connection(false, ""), hart_connection(true, PORT_B)}));
  EXPECT_EQ(transactions(), Json::array());
  Json data = http_get(port(), "/api/hart/data").json();
  // The identity must not survive the switch. Kept, it would let long commands go out on port B
  // with the address of the device on port A.
  EXPECT_EQ(data["manufacturer_id"], 0);
  EXPECT_EQ(data["device_id"], 0);
  Json snapshot = state();
  EXPECT_EQ(snapshot["hart_connected"], true);
  EXPECT_EQ(snapshot["hart_port"], PORT_B);
  EXPECT_EQ(snapshot["hart_data"], data);
  // The old port was closed, and nothing was ever asked of it after that.
  EXPECT_FALSE(device_a->events(PortOp::close).empty());
  EXPECT_EQ(device_a->misuses(), std::vector<std::string>{});
}

TEST_F(HartRoutes, the_example_command_1_reply_broadcasts_the_data_and_answers_its_summary_to_the_byte) {
  connect_and_identify();
  device_a->reply(EXAMPLE_REPLY);
  const Json summary = command("1");

  EXPECT_EQ(device_a->writes().back(), EXAMPLE_REQUEST);
  // Comparing the dumped text checks the serialised form, not just equal values. In raw_hex, after
  // the five ff bytes, the address and the command, 07 counts the two status bytes plus the five
  // data bytes; 5c at the end is the XOR of everything from 86 on.
  EXPECT_EQ(summary.dump(), Json({{"command", 1},
                                  {"response_code", 0},
                                  {"response_text", "Success"},
                                  {"device_status", 0},
                                  {"status_flags", Json::array()},
                                  {"checksum_valid", true},
                                  {"data_hex", "2742280000"},
                                  {"raw_hex", "ffffffffff8691223344550107000027422800005c"}})
                                .dump());

  const std::vector<Json> messages = settled();
  ASSERT_EQ(messages.size(), 1u);
  const Json data = http_get(port(), "/api/hart/data").json();
  // The broadcast is the data route's object with a type put in front, so the expected message is
  // built from the route's answer and the two can't drift apart.
  Json expected = Json{{"type", "hart_data"}};
  for (const auto& [key, value] : data.items()) expected[key] = value;
  EXPECT_EQ(messages[0].dump(), expected.dump());
  // The data bytes 27 42 28 00 00 are a unit code and a big-endian float: 0x27 is percent, and
  // 0x42280000 is 1.3125 * 32 = 42.0.
  EXPECT_EQ(messages[0]["pv"], Json({{"value", 42.0}, {"unit", "%"}}));
  EXPECT_EQ(messages[0]["manufacturer_id"], 0x11);

  // The HART side leaves the primary side's records alone.
  Json snapshot = state();
  EXPECT_EQ(snapshot["terminal_log"], Json::array());
  EXPECT_EQ(snapshot["measurement_count"], 0);
  EXPECT_EQ(snapshot["streaming"], false);
  EXPECT_EQ(snapshot["primary_connected"], false);
  EXPECT_EQ(snapshot["hart_data"], data);
}

TEST_F(HartRoutes, a_reply_with_a_wrong_check_byte_still_broadcasts_the_unchanged_data_and_its_summary) {
  connect_and_identify();
  const Json before = http_get(port(), "/api/hart/data").json();
  Bytes twin = EXAMPLE_REPLY;
  // Flipping every bit turns the check byte 5c into a3 and leaves the rest of the frame intact, so
  // the summary can still show its fields.
  twin.back() ^= 0xFF;
  device_a->reply(twin);
  const Json summary = command("1");

  EXPECT_EQ(summary["checksum_valid"], false);
  EXPECT_EQ(summary["command"], 1);
  EXPECT_EQ(summary["data_hex"], "2742280000");
  EXPECT_EQ(summary["raw_hex"], "ffffffffff869122334455010700002742280000a3");
  const std::vector<Json> messages = settled();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["type"], "hart_data");
  // The frame carries 42.0 %, but a reply that fails its check must not change the stored data.
  // The pages still get one message, holding the old values.
  EXPECT_EQ(messages[0]["pv"], before["pv"]);
  EXPECT_EQ(http_get(port(), "/api/hart/data").json(), before);
  EXPECT_EQ(transactions().back()["error"], "Checksum invalid");
}

TEST_F(HartRoutes, a_refused_command_reports_its_response_code_and_status_flags) {
  connect_and_identify();
  const Json before = http_get(port(), "/api/hart/data").json();
  // Command 3 refused with response code 7 and device status 0x40. The code becomes the response
  // text and the status bit becomes a flag; they are reported separately.
  device_a->reply(reply_frame(0x86, LONG_ADDRESS, 3, 7, 0x40, {}));
  const Json summary = command("3");

  EXPECT_EQ(summary["command"], 3);
  EXPECT_EQ(summary["response_code"], 7);
  EXPECT_EQ(summary["response_text"], "In write protect mode");
  EXPECT_EQ(summary["device_status"], 0x40);
  EXPECT_EQ(summary["status_flags"], Json::array({"Configuration Changed"}));
  EXPECT_EQ(summary["checksum_valid"], true);
  EXPECT_EQ(summary["data_hex"], "");
  const std::vector<Json> messages = settled();
  // A refusal still sends the data once, although none of it has changed.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["type"], "hart_data");
  EXPECT_EQ(http_get(port(), "/api/hart/data").json(), before);
}

TEST_F(HartRoutes, transactions_give_the_newest_50_by_default_and_the_whole_log_for_0_or_below) {
  connect_a();
  // Failed writes end their exchanges at once.
  constexpr int FAILED = 54;
  for (int i = 0; i < FAILED; ++i) device_a->fail(PortOp::write, "Input/output error");
  // Called on the manager directly, without an HTTP round trip for each. Every call uses up one of
  // the queued write failures, so the 55th command gets through.
  for (int i = 0; i < FAILED; ++i) ASSERT_FALSE(manager().hart_cmd0());
  device_a->reply(identity_reply());
  ASSERT_TRUE(manager().hart_cmd0());

  const Json newest = transactions();
  ASSERT_EQ(newest.size(), 50u);
  EXPECT_EQ(newest.back()["success"], true);
  EXPECT_EQ(newest.front()["error"], "Input/output error");
  // 0 and -3 ask for everything, 500 is more than the log holds, and 99999999999 doesn't fit 32
  // bits yet is neither refused nor cut to a wrong number.
  for (std::string query : {"?limit=0", "?limit=-3", "?limit=500", "?limit=99999999999"}) {
    const Json all = transactions(query);
    EXPECT_EQ(all.size(), FAILED + 1u) << query;
    EXPECT_EQ(all.back(), newest.back()) << query;
  }
  const Json two = transactions("?limit=2");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], newest.back());
  // Entries run from oldest to newest, so the last two of the 50 are at 48 and 49: the final
  // failed write and then the success.
  EXPECT_EQ(two[0], newest[48]);
}

TEST_F(HartRoutes, ill_typed_or_missing_parameters_are_refused_before_anything_runs) {
  connect_a();
  const std::size_t writes = device_a->writes().size();
  // The type check is strict: even 1.0 is refused as an integer, although its value is whole.
  for (std::string target : {"/api/hart/cmd/abc", "/api/hart/cmd/1.5", "/api/hart/cmd/0?polling_address=x",
                             "/api/hart/cmd/0?polling_address=1.0"}) {
    EXPECT_EQ(post(target).status, 422u) << target;
  }
  EXPECT_EQ(http_get(port(), "/api/hart/transactions?limit=ten").status, 422u);
  EXPECT_EQ(post("/api/hart/connect").status, 422u);
  EXPECT_EQ(device_a->writes().size(), writes);
  // The connect without a port was refused before its own disconnect could run: there is still the
  // single open from connect_a(), no message went out, and the link to port A stands.
  EXPECT_EQ(device_a->opens().size(), 1u);
  EXPECT_EQ(settled(), std::vector<Json>{});
  EXPECT_EQ(state()["hart_port"], PORT_A);
}

TEST_F(HartRoutes, disconnect_reports_the_link_closed_and_the_snapshot_drops_its_data) {
  disconnect();
  // Disconnecting a link that was never open succeeds too and still sends its message, once.
  EXPECT_EQ(settled(), std::vector<Json>{hart_connection(false, "")});

  connect_and_identify();
  EXPECT_NE(state()["hart_data"], nullptr);
  disconnect();
  EXPECT_EQ(settled(), std::vector<Json>{hart_connection(false, "")});
  Json snapshot = state();
  EXPECT_EQ(snapshot["hart_connected"], false);
  EXPECT_EQ(snapshot["hart_port"], "");
  EXPECT_EQ(snapshot["hart_data"], nullptr);
  EXPECT_EQ(http_get(port(), "/api/hart/data").json(), error_answer("HART not connected"));
  // The log of the last connection stays readable.
  EXPECT_EQ(transactions().size(), 1u);
}

TEST_F(HartRoutes, a_modem_pulled_out_while_idle_is_reported_once_with_its_cause_and_the_link_closes) {
  connect_and_identify();
  device_a->unplug();
  // No command is running, so the loss is noticed on its own some time after the unplug. Settling
  // alone could finish before that; this wait can't.
  ASSERT_TRUE(page->wait_for([](const Json& m) { return m == hart_connection(false, ""); }));
  const std::vector<Json> messages = settled();
  const std::string text = "HART: Lost " + PORT_A + ": Input/output error";
  ASSERT_EQ(messages.size(), 3u) << Json(messages).dump();
  // The cause goes out before the closed-link message, the reverse of a failed connect, where the
  // link is reported closed first.
  EXPECT_EQ(messages[0]["type"], "terminal");
  EXPECT_EQ(messages[0]["kind"], "error");
  EXPECT_EQ(messages[0]["text"], text);
  EXPECT_EQ(messages[1], Json({{"type", "error"}, {"message", text}}));
  EXPECT_EQ(messages[2], hart_connection(false, ""));
  Json snapshot = state();
  EXPECT_EQ(snapshot["hart_connected"], false);
  EXPECT_EQ(snapshot["hart_port"], "");
  const std::size_t logged = transactions().size();
  EXPECT_EQ(command("0"), error_answer("No response"));
  EXPECT_EQ(transactions().size(), logged);  // nothing reached the port
  EXPECT_EQ(device_a->misuses(), std::vector<std::string>{});
  // A connect to another modem works as ever.
  ASSERT_EQ(post("/api/hart/connect?port=" + PORT_B).json()["success"], true);
  EXPECT_EQ(state()["hart_connected"], true);
}

TEST_F(HartRoutes, a_port_failure_during_an_exchange_answers_no_response_and_later_commands_work) {
  connect_a();
  // The rows follow the course of an exchange: clearing the input and raising RTS come before the
  // request is written, polling and reading after it.
  const struct {
    PortOp op;
    std::string text;
    bool written;  // whether the request went out before the failure
  } failures[] = {{PortOp::discard_input, "Input/output error", false},
                  {PortOp::set_rts, "Broken pipe", false},
                  {PortOp::bytes_waiting, "Resource temporarily unavailable", true},
                  {PortOp::read, "Input/output error", true}};
  for (const auto& failure : failures) {
    device_a->fail(failure.op, failure.text);
    if (failure.written) device_a->reply(identity_reply());  // never read
    EXPECT_EQ(command("0"), error_answer("No response")) << test::op_name(failure.op);
    EXPECT_EQ(transactions().back()["error"], failure.text);
    EXPECT_EQ(transactions().back()["success"], false);
  }
  // Unlike an unplugged modem, one failed port call doesn't close the link: no message is sent,
  // and the next command works without a reconnect.
  EXPECT_EQ(settled(), std::vector<Json>{});

  device_a->reply(identity_reply());
  EXPECT_EQ(command("0")["response_text"], "Success");
  EXPECT_EQ(http_get(port(), "/api/hart/data").json()["device_id"], 0x334455);
  EXPECT_EQ(device_a->misuses(), std::vector<std::string>{});
}

// Whichever port call the exchange is in, the disconnect ends it as a
// failure: also a read that brings in the whole reply, which then neither
// reaches the data nor the pages.
TEST_F(HartRoutes, disconnect_during_an_exchange_does_not_wait_for_it_and_ends_it_as_a_failure) {
  // With bytes_waiting held, the reply has not been read yet; with read held, the call returns the
  // complete reply after the disconnect. Both must end the same way.
  for (const PortOp held : {PortOp::bytes_waiting, PortOp::read}) {
    SCOPED_TRACE(static_cast<int>(held));
    connect_and_identify();
    device_a->reply(EXAMPLE_REPLY);
    // The exchange stops in the middle of its reply wait until released.
    const std::size_t calls = device_a->events(held).size();
    device_a->hold(held);
    auto running = std::async(std::launch::async, [&] { return command("1"); });
    ASSERT_TRUE(device_a->wait_for_op(held, calls + 1));

    // Answered while the exchange is still held inside its port call.
    const std::size_t closes = device_a->events(PortOp::close).size();
    disconnect();
    // Shows that the disconnect was answered while the command was still stuck, rather than after
    // it.
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(settled(), std::vector<Json>{hart_connection(false, "")});
    EXPECT_EQ(state()["hart_connected"], false);

    device_a->release(held);
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.get(), error_answer("No response"));
    EXPECT_EQ(device_a->misuses(), std::vector<std::string>{});
    // Closed once the held call had returned, and nothing asked of it after.
    EXPECT_TRUE(device_a->wait_for_op(PortOp::close, closes + 1));
    // Still just the one message after the release, so the late reply caused no broadcast.
    EXPECT_EQ(settled(), std::vector<Json>{hart_connection(false, "")});
    const Json log = transactions();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["success"], false);
    EXPECT_EQ(log.back()["error"], "Port closed");
    // The reply held back would have set the unit to 0x27; 0 shows that it was dropped.
    EXPECT_EQ(manager().hart.hart_data().pv_unit, 0);
    page->clear();
  }
}

// Runs two link changes at once and compares the last message sent with the state the manager ends
// in. A state change and its message must keep the same order, or pages would go on showing a link
// that isn't there.
TEST(HartManagerRace, the_last_hart_connection_message_tells_the_link_as_it_is_whatever_the_order) {
  constexpr int ROUNDS = 150;
  test::TempDir dir{"qv_hart_race"};
  // Declared before the manager and so destroyed after it, which keeps the loop alive for as long
  // as the manager may post to it.
  test::TestLoop loop;
  auto device_a = ScriptedDevice::create();
  auto device_b = ScriptedDevice::create();
  DeviceManager manager(dir.path(), {.hart = test::scripted_opener({{PORT_A, device_a}, {PORT_B, device_b}})});
  auto client = std::make_shared<test::RecordingClient>();
  manager.set_event_loop(loop.post());
  manager.register_ws(client);
  const LoopPost post = loop.post();
  std::vector<std::string> wrong;
  for (int round = 0; round < ROUNDS; ++round) {
    // A connect against a disconnect, or against a connect to the other port.
    auto first = std::async(std::launch::async, [&] { manager.connect_hart(PORT_A); });
    auto second = std::async(std::launch::async, [&] {
      // Even rounds race the connect against a disconnect, odd rounds against a connect to port B.
      // The link isn't reset in between, so each round starts from whatever the previous one left.
      if (round % 2 == 0) {
        manager.disconnect_hart();
      } else {
        manager.connect_hart(PORT_B);
      }
    });
    first.get();
    second.get();
    // Both calls have returned, so their messages are already posted. This task is queued behind
    // them, and once it has run they have been delivered. The wait also keeps the promise alive
    // while the loop refers to it.
    std::promise<void> drained;
    ASSERT_TRUE(post([&] { drained.set_value(); }));
    drained.get_future().wait();
    Json last;
    for (const test::Event& event : client->events()) {
      if (event.type() == "hart_connection") last = event.message;
    }
    const Json now = hart_connection(manager.hart.is_connected(), manager.hart.port_name());
    // Mismatches are collected instead of stopping at the first, so a failure shows how many
    // rounds went wrong and in which direction.
    if (last != now) wrong.push_back("round " + std::to_string(round) + ": " + last.dump() + " for " + now.dump());
  }
  EXPECT_EQ(wrong, std::vector<std::string>{}) << "of " << ROUNDS << " rounds";
}

// The port is held exclusively, and the old exchange lets go of it only when
// its slow flush ends; the reconnect's own disconnect does not wait for that,
// the open after it does.
TEST_F(HartRoutes, reconnect_while_a_command_flushes_waits_for_the_old_port_and_opens_it_again) {
  // Set before the first connect, so that this open already holds the port and a second one can't
  // overlap it.
  device_a->exclusive();
  connect_a();
  device_a->hold(PortOp::drain);
  auto running = std::async(std::launch::async, [&] { return command("0"); });
  ASSERT_TRUE(device_a->wait_for_op(PortOp::drain));

  auto reconnecting = std::async(std::launch::async, [&] { return post("/api/hart/connect?port=" + PORT_A); });
  // The disconnect at its start has run; the open waits for the flush.
  ASSERT_TRUE(page->wait_for([](const Json& m) { return m == hart_connection(false, ""); }));
  // The reconnect has told the pages that the link is closed but has no answer yet. An open that
  // didn't wait for the old exchange would have finished or failed by now.
  EXPECT_EQ(reconnecting.wait_for(300ms), std::future_status::timeout);
  device_a->release(PortOp::drain);

  ASSERT_EQ(reconnecting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reconnecting.get().json(), Json({{"success", true}, {"port", PORT_A}}));
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get(), error_answer("No response"));
  // No error appears between the two: the wait for the old port is not reported as a failed open.
  EXPECT_EQ(settled(), (std::vector<Json>{hart_connection(false, ""), hart_connection(true, PORT_A)}));
  EXPECT_EQ(state()["hart_connected"], true);
  // The old port closed before the new one opened.
  const auto opens = device_a->events(PortOp::open);
  const auto closes = device_a->events(PortOp::close);
  ASSERT_EQ(opens.size(), 2u);
  ASSERT_GE(closes.size(), 1u);
  // Equal times are allowed, since the close may end and the open begin within the same clock
  // tick.
  EXPECT_LE(closes[0].end, opens[1].begin);
  EXPECT_EQ(device_a->misuses(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv
