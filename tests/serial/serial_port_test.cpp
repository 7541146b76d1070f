#include "serial/serial_port.hpp"
#include "pty_peer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <thread>

using namespace std::chrono_literals;
using qv::test::PtyPeer;
using Clock = std::chrono::steady_clock;

namespace {

// A failed open marks the test as failed but does not stop it, and the caller gets null; check the
// pointer before using it.
std::unique_ptr<qv::SerialPort> open_port(const PtyPeer& peer, std::chrono::milliseconds read_timeout = 100ms) {
  qv::SerialSettings settings;
  settings.read_timeout = read_timeout;
  auto opened = qv::open_serial_port(peer.slave_name(), settings);
  if (!opened) ADD_FAILURE() << opened.error().text;
  return opened ? std::move(*opened) : nullptr;
}

std::string text_of(const qv::Bytes& b) { return std::string(b.begin(), b.end()); }

// Reads until `count` bytes arrived or the time-out passed.
std::string read_bytes(qv::SerialPort& port, std::size_t count) {
  std::string out;
  auto deadline = Clock::now() + 10s;
  // Only the missing bytes are asked for, so nothing beyond `count` is taken from the port. An
  // empty read goes round again; a failure ends the loop and gives what has come so far. The
  // deadline is checked between reads, so a single read may overrun it by its own time-out.
  while (out.size() < count && Clock::now() < deadline) {
    auto r = port.read(count - out.size());
    if (!r) break;
    out += text_of(*r);
  }
  return out;
}

// The bytes the port says are waiting; a failure to count fails the test.
std::size_t waiting(qv::SerialPort& port) {
  auto count = port.bytes_waiting();
  if (!count) ADD_FAILURE() << count.error().text;
  return count ? *count : 0;
}

// Waits up to 10 s until at least `count` bytes are waiting; gives the last count.
std::size_t wait_until_waiting(qv::SerialPort& port, std::size_t count) {
  const auto deadline = Clock::now() + 10s;
  std::size_t now = waiting(port);
  // At the deadline the count may still be too small, so callers compare the result with the
  // number they expect.
  for (; now < count && Clock::now() < deadline; now = waiting(port)) std::this_thread::yield();
  return now;
}

}  // namespace

TEST(SerialPort, opening_a_missing_device_fails_with_the_system_text) {
  auto opened = qv::open_serial_port("/dev/qv-no-such-port", qv::SerialSettings{});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "No such file or directory");
}

// The system reads a name only up to a NUL: the rest would be dropped, and
// another device than the one named would open under the name given.
TEST(SerialPort, a_name_with_a_nul_is_refused_and_nothing_opens) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  using namespace std::string_literals;
  for (const std::string& name : {peer.slave_name() + "\0x"s, peer.slave_name() + "\0"s, "\0"s + peer.slave_name()}) {
    auto opened = qv::open_serial_port(name, qv::SerialSettings{});
    ASSERT_FALSE(opened) << name.size();
    EXPECT_EQ(opened.error().text, "Not a serial port name");
    EXPECT_FALSE(opened.error().gone);
  }
  // Nothing was left holding the device: the name itself opens.
  EXPECT_NE(open_port(peer), nullptr);
}

TEST(SerialPort, unsupported_settings_are_refused) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  qv::SerialSettings settings;
  settings.baud = 12345;
  auto opened = qv::open_serial_port(peer.slave_name(), settings);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "Unsupported baud rate 12345");
}

TEST(SerialPort, read_without_data_returns_empty_at_the_time_out) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  auto port = open_port(peer, 200ms);
  ASSERT_TRUE(port);
  auto start = Clock::now();
  auto r = port->read(16);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->empty());
  // The lower bound lies 5 ms under the 200 ms time-out, so a wait that ends a touch early still
  // passes.
  EXPECT_GE(took, 195ms);
  EXPECT_LT(took, 5s);
}

TEST(SerialPort, bytes_pass_both_ways_unchanged_in_raw_mode) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  auto port = open_port(peer);
  ASSERT_TRUE(port);
  // Control characters a cooked terminal would act on: CR, ^C, XON, XOFF, ^D.
  const std::string in = "a\r\x03\x11\x13\x04\n\xff";
  ASSERT_TRUE(peer.write(in));
  EXPECT_EQ(read_bytes(*port, in.size()), in);

  // Cooked output would turn the newline into CR LF, and the peer would then read something else
  // than these 10 bytes.
  const std::string out = "log csv\n\r\x11";
  ASSERT_TRUE(port->write({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()}));
  EXPECT_EQ(peer.read(out.size()), out);
}

TEST(SerialPort, read_returns_what_is_there_and_counts_waiting_bytes) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  auto port = open_port(peer, 5s);
  ASSERT_TRUE(port);
  ASSERT_TRUE(peer.write("abc"));
  auto first = port->read(100);  // returns on the first byte, not after 5 s
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->empty());
  // The first read may bring one, two or three bytes. If it brought "a", two more are read here;
  // if it brought all three, the count is 0 and no further read is made.
  std::string got = text_of(*first) + read_bytes(*port, 3 - first->size());
  EXPECT_EQ(got, "abc");

  ASSERT_TRUE(peer.write("wxyz"));
  // All four bytes must have arrived before the discard; a late one would come in after it and be
  // counted as waiting below.
  EXPECT_EQ(wait_until_waiting(*port, 4), 4u);
  ASSERT_TRUE(port->discard_input());
  EXPECT_EQ(waiting(*port), 0u);
}

TEST(SerialPort, a_short_read_keeps_the_rest_for_the_next_reads_and_a_discard_drops_it) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  auto port = open_port(peer, 200ms);
  ASSERT_TRUE(port);
  ASSERT_TRUE(peer.write("abcdef"));
  // With all six bytes in, the counts that follow are exact: 6 - 1 leaves 5, and after "bc" is
  // read "def" remains.
  ASSERT_EQ(wait_until_waiting(*port, 6), 6u);
  auto first = port->read(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first), "a");
  EXPECT_EQ(waiting(*port), 5u);
  auto next = port->read(2);
  ASSERT_TRUE(next);
  EXPECT_EQ(text_of(*next), "bc");
  ASSERT_TRUE(peer.write("gh"));
  // The three bytes left over must come out ahead of the two new ones.
  EXPECT_EQ(read_bytes(*port, 5), "defgh");

  ASSERT_TRUE(peer.write("ijk"));
  ASSERT_EQ(wait_until_waiting(*port, 3), 3u);
  auto one = port->read(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(text_of(*one), "i");
  ASSERT_TRUE(port->discard_input());
  // The "jk" left by the short read must vanish from the count and from the next read, which then
  // runs to its 200 ms time-out and succeeds with nothing.
  EXPECT_EQ(waiting(*port), 0u);
  auto after = port->read(10);
  ASSERT_TRUE(after);
  EXPECT_EQ(text_of(*after), "");
}

TEST(SerialPort, close_from_another_thread_ends_a_waiting_read) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  // Only a read already waiting shows that close ends it: a thread that comes
  // to read() after the close fails at once, so such a round is tried again.
  bool waited = false;
  for (int round = 0; round < 5 && !waited; ++round) {
    auto port = open_port(peer, 60s);
    ASSERT_TRUE(port);
    std::promise<void> reading;
    // A launch on its own thread is required: a deferred task would not start until get(). The
    // future is declared after the port, so if an assertion leaves the test early, its destructor
    // waits for the thread before the port is destroyed.
    auto result = std::async(std::launch::async, [&] {
      reading.set_value();
      auto start = Clock::now();
      auto r = port->read(16);
      return std::make_pair(r.ok(), Clock::now() - start);
    });
    reading.get_future().wait();
    // The promise is kept just before the read begins, so this pause gives the thread time to get
    // into it.
    std::this_thread::sleep_for(200ms);
    port->close();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto [ok, took] = result.get();
    EXPECT_FALSE(ok) << "round " << round;
    // The time-out is 60 s, so an end within 10 s comes from the close.
    EXPECT_LT(took, 10s) << "round " << round;
    EXPECT_FALSE(port->is_open());
    EXPECT_FALSE(port->read(1));
    EXPECT_FALSE(port->write(std::vector<std::uint8_t>{1}));
    // A read that was waiting lasts for about the 200 ms pause, while one begun after the close
    // ends almost at once; 100 ms separates the two.
    waited = took >= 100ms;
  }
  EXPECT_TRUE(waited) << "in no round was the read waiting when the port closed";
}

TEST(SerialPort, hang_up_is_a_gone_failure_not_an_empty_read) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  auto port = open_port(peer, 5s);
  ASSERT_TRUE(port);
  peer.close_master();
  auto start = Clock::now();
  auto r = port->read(16);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().gone) << r.error().text;
  EXPECT_FALSE(r.error().text.empty());
  EXPECT_LT(Clock::now() - start, 4s);  // at once, not after the read time-out
  auto again = port->read(16);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().gone);
}

// A thread waits for the device to vanish while another uses the port.
TEST(SerialPort, wait_gone_ends_on_a_hang_up_while_the_port_is_in_use) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  auto port = open_port(peer, 60s);
  ASSERT_TRUE(port);
  auto watching = std::async(std::launch::async, [&] { return port->wait_gone(); });
  // Traffic and a waiting read do not end the wait.
  ASSERT_TRUE(peer.write("abc"));
  // Taking all three bytes leaves the input empty, so the read started further down has to wait.
  EXPECT_EQ(read_bytes(*port, 3), "abc");
  EXPECT_EQ(watching.wait_for(200ms), std::future_status::timeout);
  auto reading = std::async(std::launch::async, [&] { return port->read(16); });
  EXPECT_EQ(watching.wait_for(100ms), std::future_status::timeout);

  // One hang-up has to wake both threads, the watcher and the reader.
  peer.close_master();
  ASSERT_EQ(watching.wait_for(10s), std::future_status::ready);
  const auto gone = watching.get();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->gone);
  EXPECT_FALSE(gone->text.empty());
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().gone);
  EXPECT_TRUE(port->wait_gone());  // still gone, at once
  port->close();
  // Once the port is closed the answer is "not gone", even though the device did vanish before.
  EXPECT_FALSE(port->wait_gone());
}

TEST(SerialPort, close_from_another_thread_ends_wait_gone_as_not_gone) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  auto port = open_port(peer);
  ASSERT_TRUE(port);
  auto watching = std::async(std::launch::async, [&] { return port->wait_gone(); });
  EXPECT_EQ(watching.wait_for(200ms), std::future_status::timeout);
  port->close();
  ASSERT_EQ(watching.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(watching.get());
}

TEST(SerialPort, the_same_port_opens_again_after_close) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  auto first = open_port(peer);
  ASSERT_TRUE(first);
  first->close();
  auto second = open_port(peer);
  ASSERT_TRUE(second);
  ASSERT_TRUE(peer.write("x"));
  EXPECT_EQ(read_bytes(*second, 1), "x");
}

TEST(SerialPort, an_open_port_is_exclusive_and_a_failed_open_leaves_it_unlocked) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  auto port = open_port(peer);
  ASSERT_TRUE(port);
  EXPECT_TRUE(peer.exclusive());
  port->close();
  EXPECT_FALSE(peer.exclusive());

  // Each fails while configuring, after the port was marked exclusive.
  struct Case {
    int baud;
    int data_bits;
    int stop_bits;
  };
  // Each case spoils one setting and keeps the others usable: the baud rate, then the data bits,
  // then the stop bits.
  for (const Case& c : {Case{12345, 8, 1}, Case{9600, 9, 1}, Case{9600, 8, 3}}) {
    qv::SerialSettings settings;
    settings.baud = c.baud;
    settings.data_bits = c.data_bits;
    settings.stop_bits = c.stop_bits;
    EXPECT_FALSE(qv::open_serial_port(peer.slave_name(), settings)) << c.baud << " " << c.data_bits << c.stop_bits;
    EXPECT_FALSE(peer.exclusive()) << c.baud << " " << c.data_bits << c.stop_bits;
  }
  EXPECT_TRUE(open_port(peer));
}

TEST(SerialPort, a_port_opens_again_in_every_parity_after_any_other) {
  // A pseudo-terminal keeps only part of a parity setting, which a second
  // open in the same parity must cope with.
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  // Odd and even each come twice in a row as well as after one another, so both repeated and
  // changed parities are opened.
  const qv::Parity order[] = {qv::Parity::odd, qv::Parity::odd, qv::Parity::even, qv::Parity::odd,
                              qv::Parity::none, qv::Parity::even, qv::Parity::even, qv::Parity::none};
  int step = 0;
  for (qv::Parity parity : order) {
    qv::SerialSettings settings;
    settings.baud = 1200;
    settings.parity = parity;
    auto opened = qv::open_serial_port(peer.slave_name(), settings);
    ASSERT_TRUE(opened) << "step " << step << ": " << opened.error().text;
    ASSERT_TRUE(peer.write("y"));
    EXPECT_EQ(read_bytes(**opened, 1), "y") << "step " << step;
    (*opened)->close();
    ++step;
  }
}

TEST(SerialPort, odd_parity_is_odd_even_after_another_program_left_stick_parity_set) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  // The other program's settings stay on the device while one of its ends is open.
  const int held = ::open(peer.slave_name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  termios left{};
  ASSERT_EQ(::tcgetattr(held, &left), 0);
  // Together with odd parity this flag means mark parity, where the parity bit is always 1.
  left.c_cflag |= CMSPAR;
  ASSERT_EQ(::tcsetattr(held, TCSANOW, &left), 0);

  qv::SerialSettings settings;
  settings.baud = 1200;
  settings.parity = qv::Parity::odd;
  auto opened = qv::open_serial_port(peer.slave_name(), settings);
  ASSERT_TRUE(opened) << opened.error().text;
  termios now{};
  // All descriptors of a terminal share its settings, so `held` shows what the new open has set.
  // Adding the odd parity flags to the old ones without clearing this one would fail here.
  ASSERT_EQ(::tcgetattr(held, &now), 0);
  EXPECT_EQ(now.c_cflag & CMSPAR, 0u);
  (*opened)->close();
  ::close(held);
}
