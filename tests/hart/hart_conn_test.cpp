/*
 * Runs a HartConnection against a scripted serial device and judges it by what the device
 * recorded: the order of port calls, their times and the bytes written. The HartLink fixture
 * connects first, so that its tests can queue a reply or a failure, poll a command and then check
 * the returned frame, the decoded data and the transaction log. Tests of interrupted exchanges run
 * the poll on a second thread and wait until it has reached a known point before they disconnect,
 * connect or release it; without that wait the two threads could meet anywhere.
 */
#include "hart/hart_conn.hpp"

#include "support/gate.hpp"
#include "support/local_time.hpp"
#include "support/scripted_port.hpp"
#include "support/hart_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::PortEvent;
using test::PortOp;
using test::ScriptClock;
using test::EXAMPLE_REPLY;
using test::EXAMPLE_REQUEST;
using test::identity_reply;
using test::reply_frame;
using test::ScriptedDevice;
using test::ScriptedReply;

const std::string PORT = "/dev/scripted-hart";

// Takes the half-open range [from, to), so slices that share a bound join without gap or overlap:
// 0 to 4, 4 to 9 and 9 to size() give back the whole reply. The bounds are not checked and must
// lie within b.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// Keeps the fraction of a millisecond; a cast to whole milliseconds would turn 101.9 into 101 and
// fail a bound of 101.666.
double ms(ScriptClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The calls of one exchange without the polling of bytes_waiting.
std::vector<std::string> sequence(const std::vector<PortEvent>& events) {
  // How often bytes_waiting is called depends on thread timing, and left in it would make the
  // lists impossible to compare exactly. RTS and DTR carry their level, since one exchange sets
  // both lines both ways.
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.op == PortOp::bytes_waiting) continue;
    std::string s = test::op_name(e.op);
    if (e.op == PortOp::set_rts || e.op == PortOp::set_dtr) s += e.level ? " on" : " off";
    out.push_back(s);
  }
  return out;
}

// Returns the first event at or after from with this op and level; calls without a level, such as
// write, are looked up with false. The result refers into events, so the vector must outlive it
// and a temporary must not be passed.
const PortEvent& find(const std::vector<PortEvent>& events, PortOp op, bool level, std::size_t from = 0) {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].op == op && events[i].level == level) return events[i];
  }
  // A missing event fails the test without ending it, so the caller still needs a valid reference;
  // being static, the empty event outlives the call.
  static const PortEvent none{};
  ADD_FAILURE() << "no " << test::op_name(op);
  return none;
}

class HartLink : public ::testing::Test {
 protected:
  void SetUp() override {
    link.on_error = [this](const std::string& text) { errors.push_back(text); };
    ASSERT_TRUE(link.connect(PORT));
    // Marks where the connect's own calls end. Without it a search for the first DTR on would find
    // the one from the connect and not the one that ends the transmission.
    connect_events = device->events().size();
  }
  void TearDown() override { EXPECT_EQ(device->misuses(), std::vector<std::string>{}); }

  // The events since the connect.
  std::vector<PortEvent> exchange_events() const {
    auto all = device->events();
    return std::vector<PortEvent>(all.begin() + static_cast<std::ptrdiff_t>(connect_events), all.end());
  }
  // For tests that run exactly one exchange. An empty log has already failed the size check and
  // gives a null value, because back() must not be called on an empty array.
  Json only_entry() const {
    Json log = link.get_transactions();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? Json() : log.back();
  }
  // RTS off with DTR on is the receiving state; sending uses the opposite level on both lines.
  void expect_rx_mode() const {
    EXPECT_FALSE(device->rts());
    EXPECT_TRUE(device->dtr());
  }

  // Must stay above link: members are initialised in order of declaration, and link takes its
  // opener from device.
  std::shared_ptr<ScriptedDevice> device = ScriptedDevice::create();
  HartConnection link{device->opener()};
  std::vector<std::string> errors;
  std::size_t connect_events = 0;
};

TEST(HartConnect, opens_1200_baud_8_odd_1_and_puts_the_modem_in_rx_mode) {
  auto device = ScriptedDevice::create();
  HartConnection link(device->opener());
  EXPECT_FALSE(link.is_connected());
  ASSERT_TRUE(link.connect(PORT));
  EXPECT_TRUE(link.is_connected());
  EXPECT_EQ(link.port_name(), PORT);

  auto opens = device->opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].first, PORT);
  const SerialSettings& s = opens[0].second;
  EXPECT_EQ(s.baud, 1200);
  EXPECT_EQ(s.data_bits, 8);
  EXPECT_EQ(s.parity, Parity::odd);
  EXPECT_EQ(s.stop_bits, 1);
  EXPECT_EQ(s.read_timeout, 2000ms);
  EXPECT_EQ(s.write_timeout, 2000ms);
  // The connect itself already sets the modem lines, RTS off before DTR on, and nothing is read or
  // written yet.
  EXPECT_EQ(sequence(device->events()), (std::vector<std::string>{"open", "set_rts off", "set_dtr on"}));

  link.disconnect();
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(link.port_name(), "");
  EXPECT_EQ(sequence(device->events()).back(), "close");
  link.disconnect();  // harmless when closed
  EXPECT_EQ(device->events(PortOp::close).size(), 1u);
}

TEST(HartConnect, port_that_cannot_be_opened_is_reported_and_leaves_the_link_closed) {
  auto device = ScriptedDevice::create();
  HartConnection link(device->opener());
  std::vector<std::string> errors;
  link.on_error = [&](const std::string& text) { errors.push_back(text); };
  device->fail(PortOp::open, "No such file or directory");
  EXPECT_FALSE(link.connect("/dev/ttyX"));
  EXPECT_EQ(errors, std::vector<std::string>{"HART: Failed to open /dev/ttyX: No such file or directory"});
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(link.port_name(), "");
  EXPECT_FALSE(link.poll_cmd0());
  EXPECT_EQ(device->writes().size(), 0u);
}

TEST(HartConnect, port_without_modem_lines_fails_like_an_open_failure) {
  auto device = ScriptedDevice::create();
  HartConnection link(device->opener());
  std::vector<std::string> errors;
  link.on_error = [&](const std::string& text) { errors.push_back(text); };
  // The open succeeds here and the first modem line call fails, so there is a port to give back:
  // connect() has to close it before it returns false, which the single close event shows.
  device->fail(PortOp::set_rts, "Inappropriate ioctl for device");
  EXPECT_FALSE(link.connect(PORT));
  EXPECT_EQ(errors, std::vector<std::string>{"HART: Failed to open " + PORT + ": Inappropriate ioctl for device"});
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(link.port_name(), "");
  EXPECT_EQ(device->events(PortOp::close).size(), 1u);
  EXPECT_EQ(device->misuses(), std::vector<std::string>{});
}

TEST(HartConnect, reconnect_closes_the_old_port_and_starts_data_and_log_afresh) {
  auto a = ScriptedDevice::create();
  auto b = ScriptedDevice::create();
  HartConnection link(test::scripted_opener({{"A", a}, {"B", b}}));
  ASSERT_TRUE(link.connect("A"));
  a->reply(identity_reply());
  ASSERT_TRUE(link.poll_cmd0());
  EXPECT_EQ(link.hart_data().manufacturer_id, 0x11);

  link.disconnect();  // data and log stay readable
  EXPECT_EQ(link.hart_data().manufacturer_id, 0x11);
  EXPECT_EQ(link.get_transactions().size(), 1u);

  ASSERT_TRUE(link.connect("A"));
  ASSERT_TRUE(link.connect("B"));
  // One close comes from the disconnect above, the other from the connect to B, which was called
  // with A open again.
  EXPECT_EQ(a->events(PortOp::close).size(), 2u);
  EXPECT_EQ(link.port_name(), "B");
  EXPECT_EQ(link.hart_data(), HartData{});
  EXPECT_EQ(link.get_transactions().size(), 0u);
}

TEST_F(HartLink, exchange_turns_the_line_around_and_assembles_the_reply) {
  const Bytes reply = identity_reply();
  Bytes tail = slice(reply, 9, reply.size());
  tail.insert(tail.end(), {0xFF, 0x06});  // dropped: behind the frame in the same read
  device->reply(ScriptedReply{}
                    .then(0ms, slice(reply, 0, 4))
                    .then(30ms, slice(reply, 4, 9))
                    .then(60ms, tail)
                    .starting_at(PortOp::set_dtr, true));

  auto frame = link.poll_cmd0();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->raw, reply);
  EXPECT_TRUE(frame->checksum_valid);

  // A late thread may take two pieces in one read, so the reads are checked
  // by what they brought, not by how many there were.
  auto events = exchange_events();
  std::vector<std::string> calls = sequence(events);
  const auto first_read = std::find(calls.begin(), calls.end(), "read");
  ASSERT_NE(first_read, calls.end());
  // Up to the first read the order is fixed: old input is discarded before sending, and the lines
  // go back only after the drain, because turning the modem around earlier would cut off bytes
  // still being sent.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), first_read + 1),
            (std::vector<std::string>{"discard_input", "set_rts on", "set_dtr off", "write", "drain", "set_rts off",
                                      "set_dtr on", "read"}));
  EXPECT_EQ(std::count(first_read, calls.end(), "read"), calls.end() - first_read);
  Bytes got;
  for (const auto& e : events) {
    if (e.op == PortOp::read) got.insert(got.end(), e.bytes.begin(), e.bytes.end());
  }
  Bytes sent = reply;
  sent.insert(sent.end(), {0xFF, 0x06});
  EXPECT_EQ(got, sent);
  EXPECT_EQ(device->writes(), std::vector<Bytes>{build_cmd0()});
  expect_rx_mode();

  // 2 ms from TX mode to the first byte; transmit time + 10 ms after the flush
  const auto& tx = find(events, PortOp::set_dtr, false);
  const auto& write = find(events, PortOp::write, false);
  const auto& drain = find(events, PortOp::drain, false);
  const auto& rx = find(events, PortOp::set_rts, false);
  EXPECT_GE(ms(write.begin - tx.end), 2.0);
  // The request has 10 bytes of 11 bits each (start, 8 data, parity, stop): 110 bits at 1200 baud
  // take 91.666 ms, and 10 ms more make 101.666.
  EXPECT_GE(ms(rx.begin - drain.end), 101.666);

  Json entry = only_entry();
  EXPECT_EQ(entry["tx"], "ffffffffff0280000082");
  EXPECT_EQ(entry["rx"], to_hex(reply));
  EXPECT_EQ(entry["success"], true);
  EXPECT_EQ(entry["error"], "");
  // At least the 2 ms before the write, the turnaround of just over 101.6 ms and the 60 ms until
  // the last piece, so 163.6 ms together. Only a lower bound can be tested, since threads may run
  // late.
  EXPECT_GE(entry["duration_ms"].get<double>(), 2.0 + 101.6 + 60.0);
  std::vector<std::string> keys;
  for (auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "tx", "rx", "success", "duration_ms", "error"}));
  EXPECT_EQ(entry["time"].get<std::string>().size(), 12u);
}

TEST_F(HartLink, identity_from_command0_addresses_command1) {
  // These commands carry the device's long address, which is unknown until command 0 has been
  // answered. They are refused before the exchange, so nothing is sent and nothing is logged.
  EXPECT_FALSE(link.poll_cmd1());
  EXPECT_FALSE(link.poll_cmd3());
  EXPECT_EQ(device->writes().size(), 0u);
  EXPECT_EQ(link.get_transactions().size(), 0u);

  device->reply(identity_reply());
  ASSERT_TRUE(link.poll_cmd0());
  HartData d = link.hart_data();
  EXPECT_EQ(d.manufacturer_id, 0x11);
  EXPECT_EQ(d.device_type, 0x22);
  EXPECT_EQ(d.device_id, 0x334455u);

  device->reply(EXAMPLE_REPLY);
  auto frame = link.poll_cmd1();
  ASSERT_TRUE(frame);
  EXPECT_EQ(device->writes().back(), EXAMPLE_REQUEST);
  EXPECT_EQ(link.hart_data().pv_value, 42.0);
  EXPECT_EQ(link.hart_data().pv_unit, 39);

  // Pairs each poll method with its command number, so one loop covers them. The first address
  // byte is the manufacturer 0x11 with 0x80 set, giving 0x91; type 0x22 and the id 0x334455
  // follow.
  const std::pair<std::optional<HartFrame> (HartConnection::*)(), std::uint8_t> polls[] = {
      {&HartConnection::poll_cmd2, 2},
      {&HartConnection::poll_cmd3, 3},
      {&HartConnection::poll_cmd147, 147},
      {&HartConnection::poll_cmd151, 151}};
  for (auto [poll, command] : polls) {
    device->reply(reply_frame(0x86, {0x91, 0x22, 0x33, 0x44, 0x55}, command, 0, 0, {}));
    EXPECT_TRUE((link.*poll)());
    EXPECT_EQ(device->writes().back(), build_hart_frame(command, Bytes{0x91, 0x22, 0x33, 0x44, 0x55}));
  }
}

TEST_F(HartLink, bytes_without_a_frame_start_are_collected_to_the_deadline_and_fail_to_parse) {
  Bytes garbage = {0x00, 0xFF, 0xFF};
  garbage.insert(garbage.end(), EXAMPLE_REPLY.begin() + 5, EXAMPLE_REPLY.end());
  device->reply(ScriptedReply{}.then(0ms, slice(garbage, 0, 6)).then(50ms, slice(garbage, 6, garbage.size())));

  const auto start = ScriptClock::now();
  EXPECT_FALSE(link.poll_cmd0());
  const auto events = exchange_events();
  // Searched in the events after the connect, so this is the return to receiving, where the 1500
  // ms wait begins.
  const auto& rx = find(events, PortOp::set_dtr, true);
  EXPECT_GE(ms(ScriptClock::now() - rx.end), 1500.0);
  EXPECT_GE(ms(ScriptClock::now() - start), 1500.0 + 101.6);

  Json entry = only_entry();
  EXPECT_EQ(entry["error"], "Parse failed");
  EXPECT_EQ(entry["success"], false);
  EXPECT_EQ(entry["rx"], to_hex(garbage));
  EXPECT_GE(entry["duration_ms"].get<double>(), 1500.0 + 101.6);
  expect_rx_mode();
}

TEST_F(HartLink, reply_cut_short_is_returned_partial_at_the_deadline) {
  // The 12 bytes hold no complete frame. The link waits for more until the deadline and then logs
  // what it has, so a damaged reply can still be read in the log.
  device->reply(slice(EXAMPLE_REPLY, 0, 12));
  EXPECT_FALSE(link.poll_cmd0());
  Json entry = only_entry();
  EXPECT_EQ(entry["error"], "Parse failed");
  EXPECT_EQ(entry["rx"], to_hex(slice(EXAMPLE_REPLY, 0, 12)));
}

TEST_F(HartLink, silence_is_no_response_after_the_full_wait) {
  EXPECT_FALSE(link.poll_cmd0());
  Json entry = only_entry();
  EXPECT_EQ(entry["error"], "No response");
  EXPECT_EQ(entry["rx"], "");
  EXPECT_EQ(entry["success"], false);
  // No reply is queued, so the whole wait runs out: 2 + 101.6 + 1500 = 1603.6 ms at least.
  EXPECT_GE(entry["duration_ms"].get<double>(), 2.0 + 101.6 + 1500.0);
}

TEST_F(HartLink, wrong_check_byte_is_returned_logged_and_not_applied) {
  Bytes bad = identity_reply();
  // One flipped bit in the last byte makes the check byte disagree with the frame, while the other
  // bytes stay as they were. The caller still gets the frame, so it must look at checksum_valid
  // before using it.
  bad.back() ^= 0x01;
  device->reply(bad);
  auto frame = link.poll_cmd0();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->checksum_valid);
  EXPECT_EQ(link.hart_data(), HartData{});
  Json entry = only_entry();
  EXPECT_EQ(entry["error"], "Checksum invalid");
  EXPECT_EQ(entry["success"], false);
  EXPECT_EQ(entry["rx"], to_hex(bad));
}

TEST_F(HartLink, error_response_code_is_a_logged_success_that_changes_nothing) {
  // The payload is a complete identity, so a link that ignored response code 5 would fill
  // hart_data() and fail the comparison below.
  device->reply(reply_frame(0x06, {0x80}, 0, 5, 0, {0xFE, 0x11, 0x22, 5, 7, 1, 0, 0, 0, 0x33, 0x44, 0x55}));
  auto frame = link.poll_cmd0();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->response_code, 5);
  EXPECT_EQ(link.hart_data(), HartData{});
  Json entry = only_entry();
  EXPECT_EQ(entry["success"], true);
  EXPECT_EQ(entry["error"], "");
}

TEST_F(HartLink, failed_write_or_flush_logs_zero_duration_and_returns_to_rx_mode) {
  for (PortOp op : {PortOp::write, PortOp::drain}) {
    device->fail(op, "Write timed out");
    EXPECT_FALSE(link.poll_cmd0());
    Json entry = link.get_transactions().back();
    EXPECT_EQ(entry["error"], "Write timed out");
    EXPECT_EQ(entry["rx"], "");
    EXPECT_EQ(entry["success"], false);
    // Compared as text: 0.0 would be equal as a number but does not pass here.
    EXPECT_EQ(to_compact_json(entry["duration_ms"]), "0");
    auto seq = sequence(exchange_events());
    EXPECT_EQ(std::vector<std::string>(seq.end() - 2, seq.end()), (std::vector<std::string>{"set_rts off", "set_dtr on"}));
    expect_rx_mode();
  }
}

TEST_F(HartLink, port_failure_outside_the_write_ends_the_exchange_as_a_logged_failure) {
  struct Case {
    PortOp op;
    int passes;  // calls of op in this exchange that succeed first
  };
  // The number of passes picks the occurrence. set_rts and set_dtr are each called twice in an
  // exchange: with 0 passes the switch to sending fails, with 1 pass that succeeds and the switch
  // back to receiving fails.
  const Case cases[] = {
      {PortOp::discard_input, 0}, {PortOp::set_rts, 0},       {PortOp::set_dtr, 0}, {PortOp::set_rts, 1},
      {PortOp::set_dtr, 1},       {PortOp::bytes_waiting, 0}, {PortOp::read, 0},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("Input/output error in ") + test::op_name(c.op);
    device->pass(c.op, c.passes);
    device->fail(c.op, text);
    if (c.op == PortOp::read) device->reply(identity_reply());  // reads follow waiting bytes
    const auto before = device->events().size();
    EXPECT_FALSE(link.poll_cmd0()) << text;
    Json entry = link.get_transactions().back();
    EXPECT_EQ(entry["error"], text);
    EXPECT_EQ(entry["success"], false);
    EXPECT_TRUE(entry["duration_ms"].is_number());
    expect_rx_mode();
    // the mode is set again after the failure
    auto all = device->events();
    auto seq = sequence(std::vector<PortEvent>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()));
    EXPECT_EQ(std::vector<std::string>(seq.end() - 2, seq.end()), (std::vector<std::string>{"set_rts off", "set_dtr on"}))
        << text;
  }
  // Limit 0 asks for the whole log: seven cases, seven entries.
  EXPECT_EQ(link.get_transactions(0).size(), std::size(cases));

  // the link goes on working
  device->reply(identity_reply());
  EXPECT_TRUE(link.poll_cmd0());
}

// What the link reports of a lost port, from whichever thread found it.
class LossReports {
 public:
  // Takes over both callbacks of the link, so the fixture's errors list gets nothing more. The
  // handlers hold a pointer to this object, which must therefore stay alive while the link may
  // still report.
  explicit LossReports(HartConnection& link) {
    link.on_error = [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      texts_.push_back(text);
    };
    link.on_disconnect = [this] {
      std::lock_guard lock(mutex_);
      ++losses_;
      reported_.notify_all();
    };
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a loss reported before the wait began; a bare wait would miss that
    // notification. Since texts() is read soon after, the test depends on the link calling
    // on_error before on_disconnect.
    return reported_.wait_for(lock, 10s, [&] { return losses_ > 0; });
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  int losses() {
    std::lock_guard lock(mutex_);
    return losses_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable reported_;
  std::vector<std::string> texts_;
  int losses_ = 0;
};

TEST_F(HartLink, an_unplugged_adapter_closes_the_link_and_is_reported_once_with_its_error) {
  LossReports reports(link);
  device->unplug();
  ASSERT_TRUE(reports.wait());
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(link.port_name(), "");
  EXPECT_FALSE(link.poll_cmd0());
  EXPECT_EQ(link.get_transactions(0), Json::array());  // nothing reached the port
  EXPECT_EQ(device->writes().size(), 0u);
  EXPECT_EQ(reports.texts(), std::vector<std::string>{"HART: Lost " + PORT + ": Input/output error"});
  EXPECT_EQ(reports.losses(), 1);
}

TEST_F(HartLink, an_adapter_gone_in_the_middle_of_a_reply_fails_the_exchange_and_closes_the_link_once) {
  LossReports reports(link);
  const Bytes reply = identity_reply();
  // The pieces far apart, so that even a late first poll reads them apart;
  // the second still comes inside the reply window.
  device->reply(ScriptedReply{}.then(0ms, slice(reply, 0, 9)).then(800ms, slice(reply, 9, reply.size()))
                    .starting_at(PortOp::set_dtr, true));
  // The first read succeeds with the nine bytes; the second, due at 800 ms of the 1500 ms window,
  // fails. Those nine bytes must still appear in the log entry.
  device->pass(PortOp::read, 1);
  device->fail(PortOp::read, "Input/output error", true);
  EXPECT_FALSE(link.poll_cmd0());
  // Reported before the command returned, by the exchange itself.
  EXPECT_EQ(reports.losses(), 1);
  Json entry = only_entry();
  EXPECT_EQ(entry["success"], false);
  EXPECT_EQ(entry["error"], "Input/output error");
  EXPECT_EQ(entry["rx"], to_hex(slice(reply, 0, 9)));
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(reports.texts(), std::vector<std::string>{"HART: Lost " + PORT + ": Input/output error"});
  expect_rx_mode();
}

TEST_F(HartLink, log_keeps_the_newest_200_and_answers_limits_oldest_first) {
  // The failures are used up in order, one per write, so an entry's text tells which exchange it
  // came from. With 201 exchanges and room for 200, failure 0 is pushed out.
  for (int i = 0; i < 201; ++i) device->fail(PortOp::write, "failure " + std::to_string(i));
  for (int i = 0; i < 201; ++i) EXPECT_FALSE(link.poll_cmd0());

  auto errors_of = [](const Json& log) {
    std::vector<std::string> out;
    for (const auto& e : log) out.push_back(e["error"]);
    return out;
  };
  Json all = link.get_transactions(0);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front()["error"], "failure 1");
  EXPECT_EQ(all.back()["error"], "failure 200");
  EXPECT_EQ(errors_of(link.get_transactions(3)), (std::vector<std::string>{"failure 198", "failure 199", "failure 200"}));
  // Without an argument the limit is 50: failures 151 to 200.
  EXPECT_EQ(link.get_transactions().size(), 50u);
  EXPECT_EQ(link.get_transactions().front()["error"], "failure 151");
  EXPECT_EQ(link.get_transactions(500).size(), 200u);
  EXPECT_EQ(link.get_transactions(-5).size(), 200u);
}

TEST(HartLog, time_is_the_start_with_milliseconds_truncated) {
  auto device = ScriptedDevice::create();
  // The clock passed in stands still at 999.9 ms past 07:05:03. Truncation gives .999, where
  // rounding would carry into the next second, 07:05:04.000.
  HartConnection link(device->opener(), [] { return test::local_time(2024, 3, 9, 7, 5, 3, 999'900); });
  ASSERT_TRUE(link.connect(PORT));
  device->fail(PortOp::write, "Write timed out");
  link.poll_cmd0();
  EXPECT_EQ(link.get_transactions().back()["time"], "07:05:03.999");
}

TEST_F(HartLink, disconnect_during_the_read_ends_the_exchange_at_once) {
  auto exchange = std::async(std::launch::async, [&] { return link.poll_cmd0(); });
  // With no reply queued the exchange would poll until its deadline; the first bytes_waiting shows
  // that it is past the write and waiting to read.
  ASSERT_TRUE(device->wait_for_op(PortOp::bytes_waiting));
  const auto asked = ScriptClock::now();
  link.disconnect();
  EXPECT_FALSE(link.is_connected());
  ASSERT_EQ(exchange.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(exchange.get());

  Json entry = only_entry();
  EXPECT_EQ(entry["error"], "Port closed");  // not "No response": the deadline was not waited out
  EXPECT_LT(entry["duration_ms"].get<double>(), 1500.0 + 101.6);
  // nothing touched the port after its close
  auto events = device->events();
  ASSERT_EQ(events.back().op, PortOp::close);
  EXPECT_GE(events.back().begin, asked);
}

TEST_F(HartLink, disconnect_during_a_write_returns_at_once_and_closes_when_the_write_ends) {
  device->hold(PortOp::write);
  auto exchange = std::async(std::launch::async, [&] { return link.poll_cmd0(); });
  ASSERT_TRUE(device->wait_for_op(PortOp::write));
  link.disconnect();  // does not wait for the write
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(device->events(PortOp::close).size(), 0u);

  device->release(PortOp::write);
  ASSERT_EQ(exchange.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(exchange.get());
  auto events = device->events();
  ASSERT_EQ(events.back().op, PortOp::close);
  // The close comes after the end of the running write, since closing in the middle of a call
  // would pull the port away from it. is_connected() is already false in the meantime.
  EXPECT_GE(events.back().begin, device->events(PortOp::write).back().end);
  Json entry = only_entry();
  EXPECT_EQ(entry["error"], "Port closed");
  EXPECT_EQ(to_compact_json(entry["duration_ms"]), "0");
}

TEST_F(HartLink, connect_during_an_exchange_replaces_the_port_and_keeps_the_new_log_clean) {
  auto exchange = std::async(std::launch::async, [&] { return link.poll_cmd0(); });
  ASSERT_TRUE(device->wait_for_op(PortOp::bytes_waiting));
  // connect() empties the log for the new port. The exchange it interrupts belongs to the old port
  // and must not add its failure afterwards.
  ASSERT_TRUE(link.connect(PORT));
  ASSERT_EQ(exchange.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(exchange.get());
  EXPECT_EQ(link.get_transactions().size(), 0u);
  EXPECT_TRUE(link.is_connected());

  device->reply(identity_reply());
  EXPECT_TRUE(link.poll_cmd0());
  // The device has now been opened twice, so the last write must carry port number 2.
  EXPECT_EQ(device->events(PortOp::write).back().port, 2);
}

// A wall clock that stops the next exchange to read it, at its start with the
// link's lock held and no port call in flight, until released.
class ExchangeGate {
 public:
  HartConnection::WallClock clock() {
    return [this] {
      // exchange(false) reads and clears the flag in one step, so one hold_next() stops one clock
      // call and later exchanges run through.
      if (armed_.exchange(false)) gate_.hold();
      return Clock::now();
    };
  }
  void hold_next() { armed_ = true; }
  bool wait_held() { return gate_.wait_held(); }
  void release() { gate_.release(); }

 private:
  std::atomic<bool> armed_{false};
  test::Gate gate_;
};

TEST(HartReconnect, long_command_waiting_across_a_reconnect_is_not_sent_before_the_new_device_has_an_identity) {
  auto a = ScriptedDevice::create();
  auto b = ScriptedDevice::create();
  // Declared before link and so destroyed after it, because link's clock points into the gate.
  ExchangeGate gate;
  HartConnection link(test::scripted_opener({{"A", a}, {"B", b}}), gate.clock());
  ASSERT_TRUE(link.connect("A"));
  a->reply(identity_reply());
  ASSERT_TRUE(link.poll_cmd0());

  // An on-demand command holds the lock, stopped before its first port call,
  // so the open check of the command queued behind it reaches the port.
  gate.hold_next();
  auto running = std::async(std::launch::async, [&] { return link.poll_cmd147(); });
  ASSERT_TRUE(gate.wait_held());
  // Command 3 is past its check that the link is open and waits for the lock.
  const std::size_t checks = a->open_checks();
  auto queued = std::async(std::launch::async, [&] { return link.poll_cmd3(); });
  ASSERT_TRUE(a->wait_for_open_checks(checks + 1));
  ASSERT_TRUE(link.connect("B"));
  gate.release();
  EXPECT_FALSE(running.get());
  EXPECT_FALSE(queued.get());

  // Command 3 was queued while A's identity was known. Written now, it would reach B with A's
  // address, so it must not rely on what was true before it waited for the lock.
  EXPECT_EQ(b->writes(), std::vector<Bytes>{});
  EXPECT_EQ(link.get_transactions(0), Json::array());
  EXPECT_EQ(link.hart_data(), HartData{});
  EXPECT_EQ(a->misuses(), std::vector<std::string>{});
  EXPECT_EQ(b->misuses(), std::vector<std::string>{});

  // Once B has told its identity, command 3 goes to B's own address.
  b->reply(reply_frame(0x06, {0x80}, 0, 0, 0, {0xFE, 0x21, 0x32, 5, 7, 1, 0, 0, 0, 0x43, 0x54, 0x65}));
  ASSERT_TRUE(link.poll_cmd0());
  // B's address follows from its own identity: 0x21 with 0x80 set is 0xA1, then come 0x32 and 0x43
  // 0x54 0x65.
  b->reply(reply_frame(0x86, {0xA1, 0x32, 0x43, 0x54, 0x65}, 3, 0, 0, {}));
  EXPECT_TRUE(link.poll_cmd3());
  EXPECT_EQ(b->writes().back(), build_cmd3(Bytes{0xA1, 0x32, 0x43, 0x54, 0x65}));
}

TEST_F(HartLink, exchanges_from_two_threads_run_one_after_the_other_while_readers_copy) {
  for (int i = 0; i < 4; ++i) device->reply(identity_reply());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      (void)link.hart_data().to_dict();
      (void)link.get_transactions(0);
      (void)link.is_connected();
      std::this_thread::yield();
    }
  });
  auto a = std::async(std::launch::async, [&] { return link.poll_cmd0() && link.poll_cmd0(); });
  auto b = std::async(std::launch::async, [&] { return link.poll_cmd0() && link.poll_cmd0(); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  done = true;
  reader.join();

  // each discard starts an exchange only after the one before has read its reply
  auto seq = sequence(exchange_events());
  std::vector<std::string> one = {"discard_input", "set_rts on", "set_dtr off", "write", "drain",
                                  "set_rts off",   "set_dtr on", "read"};
  std::vector<std::string> four;
  for (int i = 0; i < 4; ++i) four.insert(four.end(), one.begin(), one.end());
  // The list equals four whole exchanges end to end only if no call of one thread falls inside the
  // other's exchange. Each reply comes in one piece and so takes a single read.
  EXPECT_EQ(seq, four);
  EXPECT_EQ(link.get_transactions().size(), 4u);
}

TEST(HartClosed, commands_on_a_closed_link_return_at_once_without_a_log) {
  auto device = ScriptedDevice::create();
  HartConnection link(device->opener());
  EXPECT_FALSE(link.poll_cmd0());
  EXPECT_FALSE(link.send_command(build_cmd0()));
  EXPECT_EQ(link.get_transactions(0).size(), 0u);
  EXPECT_EQ(device->events().size(), 0u);
}

}  // namespace
}  // namespace qv
