// The Win32 serial backend on a real COM port: under Wine, a pseudo-terminal
// mapped to COMn with a peer that echoes every byte.
#include "serial/serial_conn.hpp"
#include "serial/serial_port.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace qv {
namespace {

// An unset variable gives an empty name, as a string must not be built from a null pointer.
std::string com_port() {
  const char* name = std::getenv("QV_TEST_COM_PORT");
  return name != nullptr ? name : "";
}

// Tests on this fixture need a port whose peer echoes. Skipping in SetUp() keeps the test body
// from running, so the tests need not check the name themselves.
class Win32SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (com_port().empty()) GTEST_SKIP() << "QV_TEST_COM_PORT names no port with a peer";
  }

  // On failure the reason is recorded and null returned; the tests stop at their own ASSERT_TRUE
  // on the pointer.
  std::unique_ptr<SerialPort> open_port(std::chrono::milliseconds read_timeout = 100ms) {
    SerialSettings settings;
    settings.read_timeout = read_timeout;
    auto opened = open_serial_port(com_port(), settings);
    if (!opened) ADD_FAILURE() << opened.error().text;
    return opened ? std::move(*opened) : nullptr;
  }

  // The length goes along with the pointer, so text holding zero bytes is sent whole.
  static Status send(SerialPort& port, std::string_view text) {
    return port.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  // Reads until `count` bytes arrived or 10 s passed.
  static std::string read_bytes(SerialPort& port, std::size_t count) {
    std::string out;
    const auto deadline = Clock::now() + 10s;
    // A read that times out empty is repeated, while a failed one ends the loop with the bytes
    // gathered so far.
    while (out.size() < count && Clock::now() < deadline) {
      auto r = port.read(count - out.size());
      if (!r) break;
      out.append(r->begin(), r->end());
    }
    return out;
  }
};

TEST(Win32SerialOpen, names_that_are_no_port_and_missing_ports_fail_with_a_reason) {
  using namespace std::string_literals;
  // A NUL would end the name early: "COM1\0x" would open COM1.
  for (const std::string& name : {"C:\\windows\\win.ini"s, "..\\COM1"s, "COM1:"s, "a/b"s, ""s, "\\\\.\\"s, "COM1\0x"s,
                                 "\\\\.\\COM1\0"s}) {
    auto opened = open_serial_port(name, SerialSettings{});
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().text, "Not a serial port name") << name;
  }
  auto missing = open_serial_port("COM249", SerialSettings{});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text.empty());
  EXPECT_EQ(missing.error().text.find("Windows error"), std::string::npos) << missing.error().text;
  EXPECT_FALSE(missing.error().gone);
}

TEST_F(Win32SerialTest, unsupported_settings_are_refused) {
  struct Case {
    SerialSettings settings;
    std::string text;
  };
  // Each case changes one field and leaves the rest at their defaults, so the text must name that
  // field and its value.
  std::vector<Case> cases(3);
  cases[0].settings.data_bits = 9;
  cases[0].text = "Unsupported data bits 9";
  cases[1].settings.stop_bits = 3;
  cases[1].text = "Unsupported stop bits 3";
  cases[2].settings.baud = 0;
  cases[2].text = "Unsupported baud rate 0";
  for (const auto& c : cases) {
    auto opened = open_serial_port(com_port(), c.settings);
    ASSERT_FALSE(opened) << c.text;
    EXPECT_EQ(opened.error().text, c.text);
  }
}

TEST_F(Win32SerialTest, written_bytes_come_back_and_are_counted_while_waiting) {
  auto port = open_port();
  ASSERT_TRUE(port);
  ASSERT_TRUE(send(*port, "log csv\r\n"));
  // Drained output has still to travel to the peer and back, hence the polling below.
  ASSERT_TRUE(port->drain());
  const auto deadline = Clock::now() + 10s;
  std::size_t waiting = 0;
  while (Clock::now() < deadline) {
    auto n = port->bytes_waiting();
    ASSERT_TRUE(n) << n.error().text;
    // "log csv" is 7 bytes and CR LF 2 more, 9 in all. Any other count keeps the loop polling
    // until the deadline, and the check after it then fails.
    if ((waiting = *n) == 9) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(waiting, 9u);
  auto all = port->read(waiting);
  ASSERT_TRUE(all);
  EXPECT_EQ(std::string(all->begin(), all->end()), "log csv\r\n");

  // Every byte value passes unchanged.
  std::string binary;
  // The counter is an int because an 8-bit one would wrap at 255 and never reach 256.
  for (int b = 0; b < 256; ++b) binary.push_back(static_cast<char>(b));
  ASSERT_TRUE(send(*port, binary));
  EXPECT_EQ(read_bytes(*port, binary.size()), binary);
}

TEST_F(Win32SerialTest, a_read_without_data_returns_empty_at_its_time_out) {
  auto port = open_port(300ms);
  ASSERT_TRUE(port);
  const auto start = Clock::now();
  auto r = port->read(16);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->empty());
  // 50 ms of slack below the 300 ms time-out.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST_F(Win32SerialTest, a_read_returns_with_the_first_bytes_before_its_time_out) {
  auto port = open_port(5s);
  ASSERT_TRUE(port);
  ASSERT_TRUE(send(*port, "x"));
  const auto start = Clock::now();
  auto r = port->read(64);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(std::string(r->begin(), r->end()), "x");
  // One byte of the 64 asked for must end the read; waiting for the rest would take the full 5 s
  // and fail here.
  EXPECT_LT(Clock::now() - start, 4s);
}

TEST_F(Win32SerialTest, close_from_another_thread_wakes_a_waiting_read) {
  auto port = open_port(20s);
  ASSERT_TRUE(port);
  auto reading = std::async(std::launch::async, [&] { return port->read(16); });
  // Gives the other thread time to enter its read, which would otherwise last 20 s.
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  port->close();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 5s);
  auto r = reading.get();
  ASSERT_FALSE(r);
  // The text tells a closed port from a read that merely timed out, which would succeed with no
  // bytes.
  EXPECT_EQ(r.error().text, "Port is closed");
  EXPECT_FALSE(port->is_open());
  EXPECT_FALSE(port->bytes_waiting());
  EXPECT_FALSE(send(*port, "late"));
}

// A write keeps one deadline, also when the driver takes its bytes a part at
// a time, and says that its time ran out. The peer takes what is written as
// fast as its echo is read: slowly, or not at all, while the write runs.
TEST_F(Win32SerialTest, a_write_the_peer_takes_slowly_or_not_at_all_times_out_at_its_deadline) {
  for (const bool read_meanwhile : {true, false}) {
    SCOPED_TRACE(read_meanwhile ? "read slowly" : "not read");
    SerialSettings settings;
    settings.write_timeout = 500ms;
    auto opened = open_serial_port(com_port(), settings);
    ASSERT_TRUE(opened) << opened.error().text;
    SerialPort& port = **opened;
    std::atomic<bool> writing{true};
    std::thread reader([&] {
      // Once the write has ended, at full speed until the echo has stopped for
      // a second, so that none of it reaches the tests that follow.
      int empty = 0;
      while (empty < 10) {
        if (writing && !read_meanwhile) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        auto r = port.read(512);
        if (!r) break;
        empty = !writing && r->empty() ? empty + 1 : 0;
        if (writing) std::this_thread::sleep_for(5ms);
      }
    });
    // The second write finds the buffers on the way full.
    const std::string bytes(1 << 20, 'a');  // some ten seconds at the slow pace
    std::vector<Status> results;
    std::vector<Clock::duration> took;
    for (int i = 0; i < 2; ++i) {
      const auto start = Clock::now();
      results.push_back(send(port, bytes));
      took.push_back(Clock::now() - start);
    }
    writing = false;
    reader.join();
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(results[i]) << i;
      EXPECT_EQ(results[i].error().text, "Write timed out") << i;
      EXPECT_LT(took[i], 5s) << i;
    }
  }
}

TEST_F(Win32SerialTest, discarded_input_is_gone) {
  auto port = open_port();
  ASSERT_TRUE(port);
  ASSERT_TRUE(send(*port, "stale"));
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && port->bytes_waiting().value() < 5) std::this_thread::sleep_for(10ms);
  // The loop above lets the five echoed bytes arrive first, as a later one would survive the
  // discard.
  ASSERT_TRUE(port->discard_input());
  EXPECT_EQ(port->bytes_waiting().value(), 0u);
  ASSERT_TRUE(send(*port, "fresh"));
  // Any byte left of "stale" would come first and spoil the comparison.
  EXPECT_EQ(read_bytes(*port, 5), "fresh");
}

TEST_F(Win32SerialTest, the_port_can_be_opened_again_after_close) {
  for (int i = 0; i < 3; ++i) {
    // There is no close() call here: the pointer goes out of scope at the end of each round, and
    // that has to free the port for the next open.
    auto port = open_port();
    ASSERT_TRUE(port);
    ASSERT_TRUE(send(*port, "again"));
    EXPECT_EQ(read_bytes(*port, 5), "again");
  }
}

// The text link over the Win32 port: lines in, a quiet disconnect. (Wine
// reports no failure on a terminal that has hung up, so the loss of the
// device cannot be made here.)
TEST_F(Win32SerialTest, the_text_link_reads_lines_and_disconnects_quietly) {
  SerialConnection link;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  int losses = 0;
  // The callbacks may run on a thread of the link, so they change the shared lists and the counter
  // under the mutex and then wake the test.
  link.on_line_received = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
    changed.notify_all();
  };
  link.on_error = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    errors.push_back(text);
    changed.notify_all();
  };
  link.on_disconnect = [&] {
    std::lock_guard lock(mutex);
    ++losses;
    changed.notify_all();
  };
  ASSERT_TRUE(link.connect(com_port()));
  EXPECT_TRUE(link.is_connected());
  EXPECT_EQ(link.port_name(), com_port());
  link.send("VER");
  link.send("log csv");
  {
    std::unique_lock lock(mutex);
    // The condition is tested under the lock before any waiting, so lines that came in earlier are
    // not missed.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return lines.size() == 2; }));
    // The peer echoes what it gets, so each command comes back as a line, here without its line
    // end.
    EXPECT_EQ(lines, (std::vector<std::string>{"VER", "log csv"}));
  }
  // The mutex is free again at this point, so a callback under way can finish. Were it held, a
  // disconnect that waits for such a callback could hang.
  link.disconnect();
  EXPECT_FALSE(link.is_connected());
  std::lock_guard lock(mutex);
  // A disconnect that was asked for is neither an error nor a loss.
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(losses, 0);
}

}  // namespace
}  // namespace qv
