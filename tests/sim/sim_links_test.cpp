// The simulated analyzer through the tool's own links, on its simulated
// ports: the links cannot tell it from a real analyzer on a real port.
#include "hart/hart_conn.hpp"
#include "modbus/modbus_conn.hpp"
#include "protocol/protocol.hpp"
#include "serial/serial_conn.hpp"
#include "sim/simulator.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace qv::sim {
namespace {

using namespace std::chrono_literals;

const std::string TEXT(Simulator::TEXT_PORT), MODBUS(Simulator::MODBUS_PORT), HART(Simulator::HART_PORT);

// The text link's lines and losses, waited for by condition.
class Lines {
 public:
  // The link's three events end up in one list, in order of arrival. The angle-bracket markers let
  // a test wait for a loss or an error just as it waits for a line of text.
  void attach(SerialConnection& link) {
    link.on_line_received = [this](const std::string& l) { add(l); };
    link.on_disconnect = [this] { add("<disconnect>"); };
    link.on_error = [this](const std::string& e) { add("<error> " + e); };
  }
  void add(std::string l) {
    std::lock_guard lock(m_);
    lines_.push_back(std::move(l));
    cv_.notify_all();
  }
  // The first line from `from` on that satisfies `pred`, waiting up to 10 s.
  template <class Pred>
  std::optional<std::string> wait(Pred pred, std::size_t from = 0) {
    std::unique_lock lock(m_);
    std::optional<std::string> found;
    // The predicate is tested before the first sleep and again at each wake-up, so a line that
    // arrived before the call is found too. The scan starts over at `from` each time, and the
    // match is copied while the lock is held, because a later push_back may move the strings.
    // After 10 s without a match the result is empty.
    cv_.wait_for(lock, 10s, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (pred(lines_[i])) {
          found = lines_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Taken before a command is sent, the count serves as `from` for wait(), which then skips older
  // lines.
  std::size_t size() {
    std::lock_guard lock(m_);
    return lines_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

SerialSettings settings_of(Link link) { return Simulator::line_settings(link); }

// Reads everything that arrives until `quiet` passes without a byte, with
// each byte's arrival time.
struct Timed {
  Bytes bytes;
  std::vector<SteadyClock::time_point> at;
};
// `first_wait` limits the time to the first byte, and after that each byte restarts the shorter
// `quiet` time. With 600 ms and 100 ms, silence ends the read after 600 ms, while an answer ends
// it 100 ms after its last byte. An empty result therefore means that nothing came.
Timed read_answer(SerialPort& port, std::chrono::milliseconds first_wait, std::chrono::milliseconds quiet) {
  Timed out;
  auto deadline = SteadyClock::now() + first_wait;
  for (;;) {
    // Past the deadline, bytes already there still count: this thread coming
    // late to read is no pause on the line.
    if (SteadyClock::now() >= deadline) {
      auto waiting = port.bytes_waiting();
      if (!waiting || *waiting == 0) break;
    }
    // Reading one byte at a time gives each its own arrival time. A failed or empty read is simply
    // tried again until the deadline check ends the loop.
    auto got = port.read(1);
    if (!got || got->empty()) continue;
    out.bytes.push_back(got->at(0));
    out.at.push_back(SteadyClock::now());
    deadline = SteadyClock::now() + quiet;
  }
  return out;
}

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class SimLinks : public ::testing::Test {
 protected:
  // With damping off and the process held, a value read over a link still equals a sample() taken
  // later. Without this the exact comparisons below would race against the drifting process.
  SimLinks() {
    sim.device().set_pv_damping(0.0);
    sim.device().hold(true);
  }
  Simulator sim{SimOptions{.seed = 5}};
};

TEST_F(SimLinks, text_link_reads_version_measurements_and_answers) {
  SerialConnection link(sim.opener());
  Lines lines;
  lines.attach(link);
  ASSERT_TRUE(link.connect(TEXT));
  link.send("version");
  auto uid = lines.wait([](const std::string& l) { return l.find("UID:") != std::string::npos; });
  ASSERT_TRUE(uid);
  EXPECT_NE(uid->find(sim.device().identity().uid), std::string::npos);
  link.send("log csv");
  auto line = lines.wait([](const std::string& l) { return is_csv_line(l); });
  ASSERT_TRUE(line);
  auto m = parse_csv_line(*line);
  ASSERT_TRUE(m);
  // The text line carries rounded decimals, so the comparison needs a tolerance, unlike the binary
  // links below.
  EXPECT_NEAR(m->water_cut_pct, sim.device().sample().water_cut_pct, 1e-3);
  link.send("no such command");
  EXPECT_TRUE(lines.wait([](const std::string& l) { return l == "ERROR: Unknown command: no such command"; }));
  // The steering commands answer on the text line as well.
  link.send("help");
  EXPECT_TRUE(lines.wait([](const std::string& l) { return l.starts_with("unplug <link> <s>"); }));
  link.send("restart");
  ASSERT_TRUE(lines.wait([](const std::string& l) { return l == "Restarted: counter from 0"; }));
  // The CSV line from before the restart is still in the list and would match at once, so the
  // search starts behind it.
  const std::size_t from = lines.size();
  link.send("log csv");
  line = lines.wait([](const std::string& l) { return is_csv_line(l); }, from);
  ASSERT_TRUE(line);
  // The counter began again at 0, and 5 s leaves room for the exchange on a slow machine.
  EXPECT_LT(parse_csv_line(*line)->timestamp_ms, 5000);
  link.disconnect();
}

TEST_F(SimLinks, modbus_link_reads_and_writes_the_same_state) {
  ModbusConnection link(sim.opener());
  ASSERT_TRUE(link.connect(MODBUS));
  auto m = link.read_measurements();
  ASSERT_TRUE(m);
  const Sample s = sim.device().sample();
  // The registers carry 32-bit floats, so the model's double is narrowed in the same way before
  // the exact comparison.
  EXPECT_EQ(m->water_cut_pct, static_cast<float>(s.water_cut_pct));
  EXPECT_EQ(m->capacitance_pf, static_cast<float>(s.capacitance_pf));
  EXPECT_TRUE(m->device_online);
  // A value beyond the limit is still a successful write. The device keeps 100, as the read-back
  // below shows.
  EXPECT_TRUE(link.write_pv_range(150.0));
  EXPECT_TRUE(link.write_pv_damping(2.5));
  auto settings = link.read_holding_registers();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->pv_range, 100.0);
  EXPECT_EQ(settings->pv_damping, 2.5);
  EXPECT_TRUE(link.write_pv_range(50.0));
  EXPECT_EQ(sim.device().sample().pv_range, 50.0);
  for (const auto& t : link.get_transactions(0)) EXPECT_TRUE(t["success"].get<bool>()) << t.dump();
}

TEST_F(SimLinks, hart_link_learns_the_long_address_and_reads_the_same_state) {
  HartConnection link(sim.opener());
  ASSERT_TRUE(link.connect(HART));
  EXPECT_FALSE(link.poll_cmd3());  // no long address yet
  ASSERT_TRUE(link.poll_cmd0());
  // Command 0 has to come first, since these polls need the long address it brings. Their replies
  // add up in hart_data(), which is compared with the model after the loop.
  for (auto poll : {&HartConnection::poll_cmd1, &HartConnection::poll_cmd2, &HartConnection::poll_cmd3,
                    &HartConnection::poll_cmd147, &HartConnection::poll_cmd151}) {
    auto reply = (link.*poll)();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->checksum_valid);
  }
  const HartData d = link.hart_data();
  const Sample s = sim.device().sample();
  EXPECT_EQ(d.device_id, sim.device().identity().device_id);
  EXPECT_EQ(d.pv_value, static_cast<float>(s.water_cut_pct));
  EXPECT_EQ(d.sv_value, static_cast<float>(s.process_temp_c));
  EXPECT_EQ(d.loop_current_ma, static_cast<float>(s.loop_current_ma));
  for (const auto& t : link.get_transactions(0)) EXPECT_TRUE(t["success"].get<bool>()) << t.dump();
}

TEST_F(SimLinks, hart_device_answers_only_after_the_turnaround) {
  // The port is used directly here, without HartConnection, so that the test itself decides when
  // the modem is keyed.
  auto port = std::move(sim.open(Link::hart, settings_of(Link::hart)).value());
  const Bytes req = build_cmd0(0);
  // Modem never keyed: the request does not go out.
  ASSERT_TRUE(port->set_rts(false));
  ASSERT_TRUE(port->write(req));
  ASSERT_TRUE(port->drain());
  EXPECT_TRUE(read_answer(*port, 600ms, 100ms).bytes.empty());
  // Keyed and left keyed: the device waits for the line.
  ASSERT_TRUE(port->set_rts(true));
  ASSERT_TRUE(port->write(req));
  ASSERT_TRUE(port->drain());
  EXPECT_TRUE(read_answer(*port, 600ms, 100ms).bytes.empty());
  // Back in receive mode: the reply comes, at 1200 baud.
  const auto rx_at = SteadyClock::now();
  ASSERT_TRUE(port->set_rts(false));
  Timed reply = read_answer(*port, 1000ms, 200ms);
  auto frame = parse_hart_response(reply.bytes);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->checksum_valid);
  // A HART character takes 11 bits: start, eight data, parity and stop. At 1200 baud that is about
  // 9.17 ms.
  const double byte_ms = 11.0 / 1200 * 1000;
  EXPECT_GE(ms(reply.at.back() - rx_at), reply.bytes.size() * byte_ms);
}

TEST_F(SimLinks, modbus_answers_come_after_the_processing_delay_at_the_lines_pace) {
  auto port = std::move(sim.open(Link::modbus, settings_of(Link::modbus)).value());
  for (int round = 0; round < 5; ++round) {
    // Timed from before the write: a late wake-up from drain() would shorten
    // a time taken after it.
    const auto written = SteadyClock::now();
    const Bytes request = build_read_input_registers(1, 0, 8);
    ASSERT_TRUE(port->write(request));
    ASSERT_TRUE(port->drain());
    Timed answer = read_answer(*port, 500ms, 50ms);
    // Eight registers give 16 data bytes, plus address, function, byte count and two CRC bytes.
    ASSERT_EQ(answer.bytes.size(), 21u);
    // Ten bits per character at 9600 baud take about 1.04 ms, so the 8-byte request needs about
    // 8.3 ms.
    const double byte_ms = 10.0 / 9600 * 1000;
    const double sent_ms = request.size() * byte_ms;
    // The request is complete with its last byte; 5-20 ms later the answer starts.
    EXPECT_GE(ms(answer.at.front() - written), sent_ms + 5.0 + byte_ms);
    EXPECT_GE(ms(answer.at.back() - written), sent_ms + 5.0 + 21 * byte_ms);
    // No upper bound on the gaps: they are the test thread's own reads, which a
    // loaded machine holds back. An answer stalled past the 50 ms quiet time
    // comes back short and fails the size check above.
  }
}

TEST_F(SimLinks, a_port_is_opened_once_and_a_wrong_speed_gets_garbage) {
  auto first = sim.open(Link::modbus, settings_of(Link::modbus));
  ASSERT_TRUE(first);
  // The first port is still open here, so the second open must fail. Closing the first frees the
  // line for the link below.
  auto second = sim.open(Link::modbus, settings_of(Link::modbus));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "Device or resource busy");
  (*first)->close();
  SerialSettings wrong = settings_of(Link::modbus);
  wrong.baud = 19200;
  // The opener ignores the settings the link asks for and opens at the wrong speed. Connecting
  // still works, because opening a port exchanges no data; the mismatch shows with the first
  // request.
  ModbusConnection link([&](const std::string&, const SerialSettings&) { return sim.open(Link::modbus, wrong); });
  ASSERT_TRUE(link.connect(MODBUS));
  EXPECT_FALSE(link.read_measurements());
}

// Each fault, as the tool's links see it.
TEST_F(SimLinks, modbus_faults_show_in_the_transaction_log) {
  ModbusConnection link(sim.opener());
  ASSERT_TRUE(link.connect(MODBUS));
  struct Case {
    const char* command;
    const char* error;
  };
  // Each command spoils the next exchange in its own way, and the link must turn that into the
  // error text listed beside it.
  for (const Case& c : std::vector<Case>{{"late modbus", "No response"},
                                         {"badcheck modbus", "CRC error"},
                                         {"gap modbus", "CRC error"},
                                         {"exception 4", "Device Failure"},
                                         {"silence modbus 1", "No response"}}) {
    // A mistyped command would leave the link working and make the next check misleading, so the
    // answer is checked first.
    ASSERT_FALSE(sim.run(c.command).starts_with("ERROR")) << c.command;
    EXPECT_FALSE(link.read_holding_registers()) << c.command;
    auto log = link.get_transactions(1);
    EXPECT_EQ(log.back()["error"], c.error) << c.command;
    // Clearing ends a fault that is still active, such as a silence that has time left, so the
    // next read meets a healthy device.
    sim.run("clear");
    // A late answer still on its way must not spoil the next exchange.
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(link.read_holding_registers()) << "after " << c.command;
  }
}

TEST_F(SimLinks, hart_faults_show_in_the_transaction_log) {
  HartConnection link(sim.opener());
  ASSERT_TRUE(link.connect(HART));
  // Command 1 below uses the long address, so it has to be learned before a fault is set.
  ASSERT_TRUE(link.poll_cmd0());
  struct Case {
    const char* command;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{{"badcheck hart", "Checksum invalid"},
                                         {"late hart", "No response"},
                                         {"silence all 1", "No response"}}) {
    sim.run(c.command);
    // The return value is left aside, because a bad checksum and a missing reply are told apart by
    // the logged error.
    link.poll_cmd1();
    auto log = link.get_transactions(1);
    EXPECT_EQ(log.back()["error"], c.error) << c.command;
    sim.run("clear");
    std::this_thread::sleep_for(400ms);
    auto reply = link.poll_cmd1();
    EXPECT_TRUE(reply && reply->checksum_valid) << "after " << c.command;
  }
}

TEST_F(SimLinks, unplug_fails_the_port_like_a_pulled_adapter_and_it_comes_back) {
  ModbusConnection link(sim.opener());
  ASSERT_TRUE(link.connect(MODBUS));
  ASSERT_TRUE(link.read_measurements());
  // The line goes away for one second. The failed read is what makes the link notice, and it then
  // counts itself as disconnected.
  sim.run("unplug modbus 1");
  EXPECT_FALSE(link.read_measurements());
  EXPECT_FALSE(link.is_connected());
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& r : sim.port_records()) out.push_back(r.device);
    return out;
  };
  // The unplugged port leaves the list as well, and the other two keep their order.
  EXPECT_EQ(names(), (std::vector<std::string>{TEXT, HART}));
  auto reopened = sim.open(Link::modbus, settings_of(Link::modbus));
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().text, "No such file or directory");
  // Waits a little longer than the one second of the unplug, after which the port is listed again.
  // The link does not reconnect by itself, so the test calls connect() once more.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(names().size(), 3u);
  ASSERT_TRUE(link.connect(MODBUS));
  EXPECT_TRUE(link.read_measurements());
}

TEST_F(SimLinks, a_port_waiting_for_its_device_to_go_hears_of_the_unplug_and_of_its_close) {
  auto port = std::move(sim.open(Link::hart, settings_of(Link::hart)).value());
  // wait_gone() blocks, so it runs on a thread of its own. It returns true when the device went
  // away and false when the port was closed, and the two halves of this test produce one case
  // each.
  auto watching = std::async(std::launch::async, [&] { return port->wait_gone(); });
  // A timeout here proves that the call is really waiting, not returning at once.
  EXPECT_EQ(watching.wait_for(100ms), std::future_status::timeout);
  sim.unplug(Link::hart, 200ms);
  EXPECT_TRUE(watching.get());
  EXPECT_TRUE(port->wait_gone());  // still gone, at once
  auto write = port->write(build_cmd0(0));
  ASSERT_FALSE(write);
  // The error is marked as gone, which lets a caller tell a lost device from another failure.
  EXPECT_TRUE(write.error().gone);
  port->close();
  // The unplug lasts 200 ms, so after 300 ms the line can be opened again.
  std::this_thread::sleep_for(300ms);
  auto again = std::move(sim.open(Link::hart, settings_of(Link::hart)).value());
  auto closing = std::async(std::launch::async, [&] { return again->wait_gone(); });
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
  // Closing from this thread has to wake the waiting one; otherwise get() would block for good.
  again->close();
  EXPECT_FALSE(closing.get());
}

TEST_F(SimLinks, unplugging_the_text_line_ends_the_links_reader_once) {
  SerialConnection link(sim.opener());
  Lines lines;
  lines.attach(link);
  ASSERT_TRUE(link.connect(TEXT));
  sim.run("unplug text 1");
  ASSERT_TRUE(lines.wait([](const std::string& l) { return l == "<disconnect>"; }));
  EXPECT_FALSE(link.is_connected());
}

TEST_F(SimLinks, over_long_lines_are_dropped_by_the_text_link) {
  // A separate simulator with a faster text line shortens the time the over-long line takes to
  // pass.
  Simulator fast(SimOptions{.seed = 5, .text_baud = 460800});
  SerialConnection link(fast.opener());
  Lines lines;
  lines.attach(link);
  ASSERT_TRUE(link.connect(TEXT, 460800));
  fast.run("longline");
  // Two requests are sent because the fault uses up one measurement line. The second gives a
  // normal line to find after the dropped one.
  link.send("log csv");
  link.send("log csv");
  // Lines starting with XXX are accepted too, so an over-long line that gets through fails the
  // parse check at once instead of going unnoticed.
  auto line = lines.wait([](const std::string& l) { return is_csv_line(l) || l.starts_with("XXX"); });
  ASSERT_TRUE(line);
  EXPECT_TRUE(parse_csv_line(*line)) << line->substr(0, 40);
}

TEST_F(SimLinks, steering_commands_refuse_bad_arguments) {
  // The list covers a missing duration, an unknown link, negative and zero counts, a non-number,
  // and 1e999, which is too large for a double.
  for (const char* bad : {"unplug modbus", "unplug serial 5", "silence all -1", "late hart 0", "exception 0",
                          "set counter x", "set watercut 1e999", "badcheck", "badcheck text",
                          // Would run past the counter's range at the next millisecond.
                          "set counter 9223372036854775807"}) {
    auto answer = sim.command(bad);
    ASSERT_TRUE(answer) << bad;
    EXPECT_TRUE(answer->starts_with("ERROR: usage:")) << bad << ": " << *answer;
  }
  // command() returns nothing for a text that is not a steering command, which leaves it to the
  // device. run() turns an unknown command into an error text instead.
  EXPECT_FALSE(sim.command("log csv"));
  EXPECT_TRUE(sim.run("frobnicate").starts_with("ERROR: Unknown command: frobnicate"));
  // The fixture holds the process, so that line appears even with no fault set.
  EXPECT_EQ(sim.run("faults"), "process: held\n");
  sim.run("late modbus 3");
  EXPECT_EQ(sim.run("faults"), "modbus: 3 late answer(s)\nprocess: held\n");
}

}  // namespace
}  // namespace qv::sim
