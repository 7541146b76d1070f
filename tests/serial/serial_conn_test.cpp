/*
 * Drives a real SerialConnection over a pseudo-terminal, with the test playing the device, and
 * checks what the link reports and what it writes. Bytes go from PtyPeer to the link's reader, are
 * counted on the way by ReadCounter, and come back through the hooks as text events in Recorder.
 * The reader runs on its own thread, so both helpers lock their state and the tests wait for a
 * count or an event instead of sleeping. Hooks are set before connect(), so that no event is
 * missed.
 */
#include "serial/serial_conn.hpp"
#include "pty_peer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using qv::SerialConnection;
using qv::test::PtyPeer;
using Clock = std::chrono::steady_clock;

namespace {

// Everything the link reports, in order: "line:<text>", "error:<text>", "disconnect".
class Recorder {
 public:
  // The hooks keep a pointer to this recorder, so it must outlive the link and its reader.
  void attach(SerialConnection& link) {
    link.on_line_received = [this](const std::string& line) { add("line:" + line); };
    link.on_error = [this](const std::string& text) { add("error:" + text); };
    link.on_disconnect = [this] { add("disconnect"); };
  }
  void add(std::string event) {
    // The reader adds events while the test reads them, so each access takes the lock.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // Waits until `event` has been recorded; returns everything recorded so far.
  std::vector<std::string> wait_for(const std::string& event) {
    std::unique_lock lock(mutex_);
    // The condition looks at events already recorded, so one that came before the call is not
    // missed. After ten seconds the wait gives up and the caller gets what is there; its
    // comparison then fails instead of hanging.
    cv_.wait_for(lock, 10s, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    return events_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Counts the bytes the link has read from the real port, so a test can make
// sure a piece of text arrived in a read of its own.
class ReadCounter {
 public:
  // The returned function and the ports it makes refer to this counter, so it has to outlive them.
  qv::PortOpener opener() {
    return [this](const std::string& name, const qv::SerialSettings& settings) -> qv::Result<std::unique_ptr<qv::SerialPort>> {
      auto opened = qv::open_serial_port(name, settings);
      // The error is passed on unchanged, so the link reports the real reason.
      if (!opened) return opened.error();
      return std::unique_ptr<qv::SerialPort>(std::make_unique<Port>(std::move(*opened), *this));
    };
  }
  std::size_t total() {
    std::lock_guard lock(mutex_);
    return total_;
  }
  // Waits until at least n bytes have been read in total. The count runs on over every port opened
  // through this counter and does not restart when the link reconnects.
  bool wait_total(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return total_ >= n; });
  }

 private:
  // Wraps the real port and forwards each call; read() alone does something more, which is
  // counting.
  class Port : public qv::SerialPort {
   public:
    Port(std::unique_ptr<qv::SerialPort> inner, ReadCounter& counter) : inner_(std::move(inner)), counter_(counter) {}
    bool is_open() const override { return inner_->is_open(); }
    void close() override { inner_->close(); }
    qv::Result<std::size_t> bytes_waiting() override { return inner_->bytes_waiting(); }
    qv::Result<qv::Bytes> read(std::size_t max) override {
      // Runs before the lock is taken, so a read that blocks does not hold up a test asking for
      // the total.
      auto r = inner_->read(max);
      if (r) {
        std::lock_guard lock(counter_.mutex_);
        // Counted before the link receives the bytes, so reaching a total means they have left the
        // terminal, not that their lines have been delivered.
        counter_.total_ += r->size();
        counter_.cv_.notify_all();
      }
      return r;
    }
    qv::Status write(std::span<const std::uint8_t> b) override { return inner_->write(b); }
    qv::Status drain() override { return inner_->drain(); }
    qv::Status discard_input() override { return inner_->discard_input(); }
    qv::Status set_rts(bool on) override { return inner_->set_rts(on); }
    qv::Status set_dtr(bool on) override { return inner_->set_dtr(on); }
    std::optional<qv::Error> wait_gone() override { return inner_->wait_gone(); }

   private:
    std::unique_ptr<qv::SerialPort> inner_;
    ReadCounter& counter_;
  };

  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t total_ = 0;
};

class SerialConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a terminal no test of this fixture can run, so the set-up ends here.
    ASSERT_TRUE(peer.ok());
    recorder.attach(link);
  }

  // Writes the pieces as separate reads of the link, then an end marker line,
  // and returns the lines delivered before the marker.
  std::vector<std::string> lines_from(const std::vector<std::string>& pieces) {
    // Drops events of an earlier step, which would otherwise be returned as lines of this one.
    recorder.clear();
    for (const auto& piece : pieces) {
      EXPECT_TRUE(peer.write(piece));
      sent_ += piece.size();
      // Holds the next piece back until this one has been read; otherwise both could arrive in one
      // read and the split would go untested.
      EXPECT_TRUE(counter.wait_total(sent_)) << "the link did not read " << sent_ << " bytes";
    }
    // The number makes each marker unique, so the marker of an earlier call cannot end this one.
    const std::string marker = "#" + std::to_string(++markers_);
    EXPECT_TRUE(peer.write(marker + "\n"));
    sent_ += marker.size() + 1;
    EXPECT_TRUE(counter.wait_total(sent_)) << "the link did not read the end marker " << marker;
    // Without the marker the lines are only those that came in time, so a case
    // that expects none would pass on a link that delivers nothing.
    auto events = recorder.wait_for("line:" + marker);
    std::vector<std::string> lines;
    bool ended = false;
    for (const auto& e : events) {
      if (e == "line:" + marker) {
        ended = true;
        break;
      }
      // Errors and disconnects are kept too, so a comparison with plain lines also proves that
      // neither was reported.
      lines.push_back(e);
    }
    EXPECT_TRUE(ended) << "the end marker " << marker << " was not delivered as a line";
    return lines;
  }

  // Members are destroyed in reverse order: the link goes before the counter, recorder and
  // terminal that its reader still uses. Keep it below them.
  PtyPeer peer;
  Recorder recorder;
  ReadCounter counter;
  SerialConnection link{counter.opener()};
  // Bytes sent through lines_from() since the test began, matched against the counter's running
  // total. A direct peer.write() is not included, so a later lines_from() would stop waiting too
  // early.
  std::size_t sent_ = 0;
  int markers_ = 0;
};

using Lines = std::vector<std::string>;

// The pieces joined, without the blanks around them.
std::string trimmed(const std::vector<std::string>& pieces) {
  // Joined first, because blanks at a border between two pieces are inside the line.
  std::string all;
  for (const auto& piece : pieces) all += piece;
  const auto first = all.find_first_not_of(" \t\r\n");
  const auto last = all.find_last_not_of(" \t\r\n");
  // With nothing but blanks both searches find nothing, and the difference would make no sense.
  return first == std::string::npos ? std::string() : all.substr(first, last - first + 1);
}

}  // namespace

TEST_F(SerialConnectionTest, lines_are_cut_at_lf_and_stripped) {
  ASSERT_TRUE(link.connect(peer.slave_name()));
  struct Case {
    std::vector<std::string> pieces;
    Lines lines;
  };
  // Blank lines are not reported, even if a no-break space is all they hold. The degree and euro
  // signs are split across reads, so bytes must be decoded once the line is complete and not read
  // by read. A malformed byte becomes a replacement character and the line is kept.
  const std::vector<Case> cases = {
      {{"one\r\ntwo\n"}, {"line:one", "line:two"}},
      {{"a\nb\nc\n"}, {"line:a", "line:b", "line:c"}},
      {{"hel", "lo wor", "ld\r", "\n"}, {"line:hello world"}},
      {{"\n\r\n  \t \r\n\xC2\xA0\n", "   \n"}, {}},
      {{"   lead and trail \t\r\n"}, {"line:lead and trail"}},
      {{"25 \xC2", "\xB0", "C\r\n"}, {"line:25 \xC2\xB0" "C"}},
      {{"\xE2\x82", "\xAC\n"}, {"line:\xE2\x82\xAC"}},
      {{"bad \xFF byte\n"}, {"line:bad \xEF\xBF\xBD byte"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_from(c.pieces), c.lines) << c.pieces.front();

  // A CR alone ends no line: the text waits for the LF (here the marker's).
  recorder.clear();
  ASSERT_TRUE(peer.write("abc\rdef\r"));
  ASSERT_TRUE(peer.write("ghi\n"));
  // The LF releases all three parts as one line, with the CRs inside kept.
  EXPECT_EQ(recorder.wait_for("line:abc\rdef\rghi"), Lines{"line:abc\rdef\rghi"});
}

TEST_F(SerialConnectionTest, a_line_over_64_kib_is_dropped_whole_and_reading_goes_on) {
  ASSERT_TRUE(link.connect(peer.slave_name()));
  // A line of exactly the limit is delivered; one byte more and it is dropped without an error
  // event.
  const std::string longest(SerialConnection::MAX_LINE_BYTES, 'y');
  EXPECT_EQ(lines_from({longest + "\n"}), Lines{"line:" + longest});
  const std::string too_long(SerialConnection::MAX_LINE_BYTES + 1, 'x');
  EXPECT_EQ(lines_from({too_long + "\n", "next\n"}), Lines{"line:next"});
  // Far past the bound: the tail after the cut must not come out as a line.
  EXPECT_EQ(lines_from({std::string(200000, 'z') + " tail\r\n", "after\n"}), Lines{"line:after"});
}

TEST_F(SerialConnectionTest, the_line_bound_counts_the_text_without_its_ending_and_blanks) {
  ASSERT_TRUE(link.connect(peer.slave_name()));
  const std::size_t max = SerialConnection::MAX_LINE_BYTES;
  const std::string longest(max, 'y');
  const std::string half = longest.substr(0, max / 2);
  const std::string blanks = " \t \t";
  struct Case {
    std::vector<std::string> pieces;
    bool delivered;
  };
  // Endings and outer blanks do not count towards the limit, wherever the reads are split. In the
  // sixth case max - 1 trailing blanks still pass. In the last, max blanks and a CR arrive before
  // the LF and the line is lost although its text fits, so the bytes held for an unfinished line
  // are bounded as well.
  const std::vector<Case> cases = {
      {{longest + "\r\n"}, true},
      {{half, half + "\n"}, true},
      {{half, half + "\r", "\n"}, true},
      {{half, half, "\r\n"}, true},
      {{blanks + half, half + blanks + "\r", "\n"}, true},
      {{half, half + std::string(max - 1, ' '), "\r\n"}, true},
      {{half, half + "y\r", "\n"}, false},
      {{blanks + half, half + "y" + blanks + "\r\n"}, false},
      {{half, half + std::string(max, ' ') + "\r", "\n"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // All cases share one connection, so a dropped line must not damage the case after it.
    EXPECT_EQ(lines_from(c.pieces), c.delivered ? Lines{"line:" + trimmed(c.pieces)} : Lines{}) << "case " << n;
    ++n;
  }
}

TEST_F(SerialConnectionTest, send_writes_utf8_with_cr_lf_and_send_raw_writes_bytes_unchanged) {
  ASSERT_TRUE(link.connect(peer.slave_name()));
  link.send("version");
  EXPECT_EQ(peer.read(9), "version\r\n");
  // The literal is split because C is a hex digit and would join the escape before it.
  link.send("set unit \xC2\xB0" "C");
  const std::string unit_line = "set unit \xC2\xB0" "C\r\n";
  EXPECT_EQ(peer.read(unit_line.size()), unit_line);
  // Contains a zero byte, a byte that is not valid UTF-8 and a bare LF: nothing may be cut,
  // replaced or extended, and no CR LF follows.
  link.send_raw(std::vector<std::uint8_t>{0x00, 0xFF, '\n', 0x10});
  // The length is given because the string starts with a zero byte.
  EXPECT_EQ(peer.read(4), std::string("\x00\xFF\n\x10", 4));
  EXPECT_EQ(recorder.events(), Lines{});
}

TEST_F(SerialConnectionTest, sends_from_several_threads_keep_each_line_whole) {
  ASSERT_TRUE(link.connect(peer.slave_name()));
  constexpr int THREADS = 4;
  constexpr int LINES = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value, as the loop changes it while the threads run.
    senders.emplace_back([&, t] {
      for (int i = 0; i < LINES; ++i) link.send("thread " + std::to_string(t) + " line " + std::to_string(i) + " padding");
    });
  }
  // The order between threads is open, so sets are compared. Each of the 200 lines is unique, and
  // two lines mixed together would give a text that is not in the set.
  std::set<std::string> expected;
  std::size_t total = 0;
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < LINES; ++i) {
      std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " padding\r\n";
      total += line.size();
      expected.insert(line);
    }
  }
  // Reading comes before the joins, so senders cannot stay stuck on a full terminal buffer.
  std::string received = peer.read(total);
  for (auto& s : senders) s.join();
  std::set<std::string> got;
  // Cuts after each CR LF and keeps it; a rest without an ending is left out, which then shows as
  // a missing line.
  for (std::size_t start = 0, end; (end = received.find("\r\n", start)) != std::string::npos; start = end + 2) {
    got.insert(received.substr(start, end + 2 - start));
  }
  EXPECT_EQ(got, expected);
}

TEST_F(SerialConnectionTest, a_closed_link_sends_nothing_and_disconnect_calls_no_hook) {
  // The link has never been open here: both sends and the disconnect must return quietly.
  link.send("lost");
  link.send_raw(std::vector<std::uint8_t>{1, 2});
  link.disconnect();
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(link.port_name(), "");

  ASSERT_TRUE(link.connect(peer.slave_name()));
  link.disconnect();
  // A second disconnect changes nothing.
  link.disconnect();
  link.send("lost after disconnect");
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(link.port_name(), "");

  ASSERT_TRUE(link.connect(peer.slave_name()));
  link.send("kept");
  EXPECT_EQ(peer.read(6), "kept\r\n");  // nothing sent while closed came before it
  EXPECT_EQ(recorder.events(), Lines{});
}

TEST_F(SerialConnectionTest, connecting_to_the_open_port_again_starts_a_new_reader) {
  ASSERT_TRUE(link.connect(peer.slave_name()));
  EXPECT_TRUE(link.is_connected());
  EXPECT_EQ(link.port_name(), peer.slave_name());
  EXPECT_EQ(lines_from({"first\n"}), Lines{"line:first"});

  // There is no disconnect in between: connect() itself has to end the old reader.
  ASSERT_TRUE(link.connect(peer.slave_name()));
  EXPECT_TRUE(link.is_connected());
  EXPECT_EQ(link.port_name(), peer.slave_name());
  // The byte count carries on across the reconnect. "first" and its marker made 9, so this call
  // waits for 16 and then 19.
  EXPECT_EQ(lines_from({"second\n"}), Lines{"line:second"});
  link.send("ping");
  EXPECT_EQ(peer.read(6), "ping\r\n");
}

TEST_F(SerialConnectionTest, a_port_that_cannot_be_opened_is_reported_and_leaves_the_link_closed) {
  // Opened first to show that a failed connect gives up the working connection too.
  ASSERT_TRUE(link.connect(peer.slave_name()));
  EXPECT_FALSE(link.connect("/dev/qv-no-such-port"));
  EXPECT_EQ(recorder.events(), Lines{"error:Failed to open /dev/qv-no-such-port: No such file or directory"});
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(link.port_name(), "");
}

TEST_F(SerialConnectionTest, a_lost_device_gives_one_read_error_then_one_disconnect_and_closes_the_port_and_forgets_its_name) {
  ASSERT_TRUE(link.connect(peer.slave_name()));
  EXPECT_EQ(lines_from({"alive\n"}), Lines{"line:alive"});
  recorder.clear();
  // Closing the device side makes the link's side see a hang-up.
  peer.close_master();
  auto events = recorder.wait_for("disconnect");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].rfind("error:Read error: ", 0), 0u) << events[0];
  EXPECT_GT(events[0].size(), std::string("error:Read error: ").size());
  EXPECT_EQ(events[1], "disconnect");
  // Checked as soon as "disconnect" is recorded, so the link must already be closed when it calls
  // that hook.
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(link.port_name(), "");
  link.send("to a dead port");  // closed: nothing is written, nothing reported

  link.disconnect();
  EXPECT_EQ(link.port_name(), "");
  EXPECT_EQ(recorder.events(), events);  // the reader had ended: nothing more came
}

TEST_F(SerialConnectionTest, a_device_lost_in_the_middle_of_a_line_drops_the_half_line_and_the_next_connect_starts_clean) {
  ASSERT_TRUE(link.connect(peer.slave_name()));
  recorder.clear();
  const std::string half = "1234,45.6,Und";
  ASSERT_TRUE(peer.write(half));
  ASSERT_TRUE(counter.wait_total(half.size()));  // the reader holds the half line
  peer.close_master();
  auto events = recorder.wait_for("disconnect");
  // Two events mean the error and the disconnect; the half line was not delivered as a third.
  ASSERT_EQ(events.size(), 2u) << events.front();
  EXPECT_EQ(events[0].rfind("error:Read error: ", 0), 0u) << events[0];

  PtyPeer fresh;
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(link.connect(fresh.slave_name()));
  recorder.clear();
  ASSERT_TRUE(fresh.write("whole\n"));
  // Had the half line been kept, this would arrive as "1234,45.6,Undwhole".
  EXPECT_EQ(recorder.wait_for("line:whole"), Lines{"line:whole"});
}

TEST(SerialConnectionStray, a_disconnect_that_gives_up_on_a_busy_reader_closes_the_port_safely) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  Recorder recorder;
  ReadCounter counter;
  auto link = std::make_unique<SerialConnection>(counter.opener());
  recorder.attach(*link);
  std::promise<void> in_hook;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Replaces the recorder's line hook and halts the reader inside it at "block"; the other two
  // hooks stay.
  link->on_line_received = [&](const std::string& line) {
    recorder.add("line:" + line);
    if (line == "block") {
      // A promise can be set once only, so "block" may be sent only once in this test.
      in_hook.set_value();
      released.wait();
    }
  };
  ASSERT_TRUE(link->connect(peer.slave_name()));
  ASSERT_TRUE(peer.write("block\nafter\n"));
  // From here on the reader is known to be stuck in the hook.
  ASSERT_EQ(in_hook.get_future().wait_for(10s), std::future_status::ready);
  // Whether "after" came in the same read, so sits in the blocked reader's buffer.
  const bool after_in_old_buffer = counter.total() == 12;

  auto start = Clock::now();
  link->disconnect();
  auto took = Clock::now() - start;
  // The lower bound shows that the disconnect waited for its reader before giving up; the upper
  // one shows that it did give up.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(link->is_connected());

  // A new connection while the old reader still sits in its hook: the old
  // reader must neither close nor read the new port once it goes on.
  ASSERT_TRUE(link->connect(peer.slave_name()));
  // Let go only after the reconnect, so the old reader wakes while the new port is open.
  release.set_value();
  ASSERT_TRUE(peer.write("fresh\n"));
  recorder.wait_for("line:fresh");
  link->send("ok");
  EXPECT_EQ(peer.read(4), "ok\r\n");
  EXPECT_TRUE(link->is_connected());
  // With the link gone no more events can come, which makes the list below final.
  link.reset();  // joins the old reader too

  auto events = recorder.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "line:fresh"), 1);
  // If "after" was still in the terminal, the new connection may have read it, so the exact list
  // holds only in this case. The old reader must drop what it had buffered.
  if (after_in_old_buffer) {
    EXPECT_EQ(events, (Lines{"line:block", "line:fresh"}));
  }
}

TEST_F(SerialConnectionTest, a_failing_line_hook_loses_only_its_line) {
  // Set before connect(), in place of the hook from the fixture.
  link.on_line_received = [this](const std::string& line) {
    if (line == "boom") throw std::runtime_error("hook failed");
    recorder.add("line:" + line);
  };
  ASSERT_TRUE(link.connect(peer.slave_name()));
  // "next" shares a write with the failing line and must survive it. The second failure shows that
  // the reader can take more than one.
  EXPECT_EQ(lines_from({"boom\nnext\n", "boom\n", "last\n"}), (Lines{"line:next", "line:last"}));
  EXPECT_TRUE(link.is_connected());
}
