// The device manager and its routes under load, on the real server and a
// pseudo-terminal analyzer: memory after a million measurements, latency from
// a measurement line's LF to the page's message, fan-out to many pages, and
// GET /api/state with a full terminal log under wrk.
#include "figure.hpp"
#include "manager/analyzer_peer.hpp"
#include "manager/service.hpp"
#include "manager/web_client.hpp"
#include "support/raw_pty.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace asio = qv::test::asio;
namespace beast = qv::test::beast;
namespace websocket = qv::test::websocket;
using qv::test::tcp;
using qv::bench::figure;
using qv::bench::Goal;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double percentile_ms(std::vector<double> samples_us, double p) {
  if (samples_us.empty()) return -1;
  std::sort(samples_us.begin(), samples_us.end());
  auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(samples_us.size() - 1));
  return samples_us[index] / 1000.0;
}

double micros(SteadyClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string measurement_line(long long counter) {
  return std::to_string(counter) + ",101.23456,45.6789,35.21,40.13,12.345,12.3,2.4567,3";
}

// The counter of a measurement message, read without a full parse.
long long counter_of(const std::string& text) {
  auto at = text.find("\"timestamp_ms\": ");
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 16);
}

// The arrival time of every numbered message at every page, and the time
// its frame was written to the socket, stamped by the pages' reading threads
// and read by the benchmark afterwards.
class Arrivals {
 public:
  Arrivals(std::size_t pages, std::size_t messages)
      : messages_(messages), table_(pages * messages), written_(pages * messages) {}

  void stamp(std::size_t page, long long index, SteadyClock::time_point at, SteadyClock::time_point written) {
    if (index >= 0 && static_cast<std::size_t>(index) < messages_) {
      written_[page * messages_ + static_cast<std::size_t>(index)].store(written);
      table_[page * messages_ + static_cast<std::size_t>(index)].store(at);
    }
    if (!waiting_.load()) return;
    std::lock_guard lock(mutex_);
    stamped_.notify_all();
  }
  // Sleeps until every page has message `index`, as a test client's reader
  // is waited for, so that the waiting costs the path what it costs the tool.
  bool wait_for(std::size_t index, SteadyClock::duration timeout) {
    std::unique_lock lock(mutex_);
    waiting_.store(true);
    const bool received = stamped_.wait_for(lock, timeout, [&] { return all_received(index); });
    waiting_.store(false);
    return received;
  }
  SteadyClock::time_point at(std::size_t page, std::size_t index) const {
    return table_[page * messages_ + index].load();
  }
  SteadyClock::time_point written(std::size_t page, std::size_t index) const {
    return written_[page * messages_ + index].load();
  }
  bool all_received(std::size_t index) const {
    for (std::size_t at = index; at < table_.size(); at += messages_) {
      if (table_[at].load() == SteadyClock::time_point{}) return false;
    }
    return true;
  }
  // The time from `sent[i]` to the arrival of message i at each page, for
  // every message from 1 on; deliveries that never came are counted apart.
  std::vector<double> latencies(const std::vector<SteadyClock::time_point>& sent, std::size_t& missed) const {
    std::vector<double> out;
    missed = 0;
    for (std::size_t at = 0; at < table_.size(); ++at) {
      const std::size_t index = at % messages_;
      if (index == 0) continue;
      const auto arrived = table_[at].load();
      if (arrived == SteadyClock::time_point{}) {
        ++missed;
      } else {
        out.push_back(micros(arrived - sent[index]));
      }
    }
    return out;
  }

 private:
  std::size_t messages_;
  std::vector<std::atomic<SteadyClock::time_point>> table_;
  std::vector<std::atomic<SteadyClock::time_point>> written_;
  std::atomic<bool> waiting_{false};
  std::mutex mutex_;
  std::condition_variable stamped_;
};

// The pages' sockets, read on a few plain threads of their own as separate
// browsers would read them: each text frame the server sends (unmasked, as a
// server's frames are) is cut off and its arrival stamped by its counter, and
// a ping is answered. The tool's pages and the bare path's are read by the
// same code, so the reading costs both the same.
//
// The time a frame was written is the kernel's receive time of its bytes: on
// loopback it is taken inside the writer's send call, so it marks the write
// without a hook in the writer (a hook in the tool would be a hand-over of
// its own to the loop, and could run a wake-up later than the page's write).
class FrameReaders {
 public:
  FrameReaders(std::size_t threads, Arrivals& arrivals) : arrivals_(arrivals), readers_(threads) {
    if (::pipe(stop_) != 0) throw std::runtime_error("no pipe");
  }
  ~FrameReaders() {
    ::close(stop_[1]);  // every reader's poll() sees the end of the pipe
    for (Reader& reader : readers_) {
      if (reader.thread.joinable()) reader.thread.join();
      for (Socket& page : reader.pages) ::close(page.fd);
    }
    ::close(stop_[0]);
  }
  FrameReaders(const FrameReaders&) = delete;
  FrameReaders& operator=(const FrameReaders&) = delete;

  // Takes over a connected page's socket; all are added before start().
  void add(int fd, std::size_t page) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
      throw std::runtime_error("no receive time stamps");
    }
    readers_[page % readers_.size()].pages.push_back({fd, page, {}});
  }
  void start() {
    for (Reader& reader : readers_) reader.thread = std::thread([this, &reader] { read(reader); });
  }

 private:
  struct Socket {
    int fd;
    std::size_t number;
    std::string pending;
  };
  struct Reader {
    std::vector<Socket> pages;
    std::thread thread;
  };

  void read(Reader& reader) {
    std::vector<pollfd> polled{{stop_[0], POLLIN, 0}};
    for (const Socket& page : reader.pages) polled.push_back({page.fd, POLLIN, 0});
    std::array<char, 16384> chunk{};
    for (;;) {
      if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) return;
      if (polled[0].revents != 0) return;
      const auto at = SteadyClock::now();
      const auto at_real = std::chrono::system_clock::now();
      for (std::size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        Socket& page = reader.pages[i - 1];
        timespec received{};
        const ssize_t n = receive(page.fd, chunk, received);
        if (n <= 0) {
          polled[i].fd = -1;  // the other end has gone
          continue;
        }
        page.pending.append(chunk.data(), static_cast<std::size_t>(n));
        take_frames(page, at, on_steady_clock(received, at, at_real));
      }
    }
  }

  // Reads what is there, with the receive time of the last of its bytes.
  static ssize_t receive(int fd, std::array<char, 16384>& chunk, timespec& received) {
    iovec data{chunk.data(), chunk.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fd, &message, 0);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); n > 0 && c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        std::memcpy(&received, CMSG_DATA(c), sizeof received);
      }
    }
    return n;
  }

  // The receive time is on the system clock: carried over to the steady one
  // through a pair of readings taken together. Without one, the read's time.
  static SteadyClock::time_point on_steady_clock(const timespec& received, SteadyClock::time_point at,
                                                 std::chrono::system_clock::time_point at_real) {
    if (received.tv_sec == 0) return at;
    const auto since_epoch = std::chrono::seconds(received.tv_sec) + std::chrono::nanoseconds(received.tv_nsec);
    return at - (at_real - std::chrono::system_clock::time_point(
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
  }

  void take_frames(Socket& page, SteadyClock::time_point at, SteadyClock::time_point written) {
    for (;;) {
      const std::string& p = page.pending;
      if (p.size() < 2) return;
      std::size_t header = 2;
      std::uint64_t length = static_cast<unsigned char>(p[1]) & 0x7F;
      if (length >= 126) {
        header = length == 126 ? 4 : 10;
        if (p.size() < header) return;
        length = 0;
        for (std::size_t k = 2; k < header; ++k) length = (length << 8) | static_cast<unsigned char>(p[k]);
      }
      if (p.size() < header + length) return;
      const std::string payload = p.substr(header, length);
      const unsigned opcode = static_cast<unsigned char>(p[0]) & 0x0F;
      if (opcode == 0x1) arrivals_.stamp(page.number, counter_of(payload), at, written);
      if (opcode == 0x9) pong(page.fd, payload);
      page.pending.erase(0, header + length);
    }
  }

  // A client's frames are masked; a zero mask leaves the payload as it is.
  static void pong(int fd, const std::string& payload) {
    std::string frame{'\x8A', static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
    frame += payload;
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }

  Arrivals& arrivals_;
  std::vector<Reader> readers_;
  int stop_[2] = {-1, -1};
};

// The threads the pages are read on: a few, as few as the machine has cores
// to spare.
std::size_t page_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8); }

// Opens `count` pages on the tool's live channel and hands their sockets to
// `readers` once each has completed its upgrade.
void open_pages(unsigned short port, std::size_t count, FrameReaders& readers) {
  asio::io_context io;
  for (std::size_t i = 0; i < count; ++i) {
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    readers.add(ws.next_layer().release(), i);
  }
  readers.start();
}

// The live path with none of the tool on it, for the floor under each
// figure: an idle Asio loop that, for each message handed to it, writes a
// measurement frame to every page's loopback socket in a handler of its own
// (one hand-over per page, as the manager makes).
class BareLoop {
 public:
  BareLoop(std::size_t pages, FrameReaders& readers) : work_(asio::make_work_guard(io_)) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, static_cast<int>(pages)) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    const int on = 1;
    for (std::size_t i = 0; i < pages; ++i) {
      int client = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("no loopback connection");
      }
      int server = ::accept(listener, nullptr, nullptr);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      servers_.push_back(server);
      readers.add(client, i);
    }
    ::close(listener);
    readers.start();
    loop_ = std::thread([this] { io_.run(); });
  }
  ~BareLoop() {
    work_.reset();
    loop_.join();
    for (int server : servers_) ::close(server);
  }
  BareLoop(const BareLoop&) = delete;
  BareLoop& operator=(const BareLoop&) = delete;

  // Hands message `index` over to the loop, which writes it to every page.
  void hand_over(long long index) {
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      asio::post(io_, [this, i, index] { write(i, index); });
    }
  }

  // Writes message `index` to page `page` on the calling thread.
  void write(std::size_t page, long long index) {
    std::string payload = "{\"type\": \"measurement\", \"timestamp_ms\": " + std::to_string(index) + "}";
    payload.resize(BODY_BYTES, ' ');
    const std::string frame = std::string{'\x81', 126, 0, static_cast<char>(BODY_BYTES)} + payload;
    ::send(servers_[page], frame.data(), frame.size(), MSG_NOSIGNAL);
  }


 private:
  // About a measurement message's size.
  static constexpr std::size_t BODY_BYTES = 250;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<int> servers_;
  std::thread loop_;
};

// Resident memory after a million measurements through the line routing,
// with one page following them.
void memory(const std::filesystem::path& dir) {
  qv::test::Service service(dir);
  qv::test::LiveChannelClient page(service.port());
  const long before = rss_kib();
  constexpr long long total = 1'000'000;
  for (long long i = 1; i <= total; ++i) {
    service.manager()._on_line(measurement_line(i));
    // Let the page keep up, as a page at the real rates would.
    if (i % 1000 == 0) {
      page.wait_for([i](const qv::Json& m) { return qv::test::field(m, "timestamp_ms") == i; });
      page.clear();
    }
  }
  std::printf("memory: RSS %.1f MB after %lld measurements (%.1f MB before; goal < 30 MB)\n", rss_kib() / 1024.0,
              total, before / 1024.0);
  figure("memory after a million measurements", rss_kib() / 1024.0, "MB", Goal::below, 30);
}

// The pace of the measurement lines, and how many are timed.
constexpr auto LINE_PERIOD = 20ms;
constexpr int LINES = 500;

// One line's way to the page, split where the tool's figures split it: at
// the line's routing after the reader has cut it off, and at the frame's
// write to the page's socket.
struct LineTimes {
  std::vector<double> to_page;
  std::vector<double> to_routing;
  std::vector<double> to_written;
};

// Writes measurement lines 1 on at the lines' pace through `write` and times
// each until page 0 of `arrivals` has it, split at the time `routed` holds by
// then and at its frame's write.
LineTimes time_lines(const std::function<void(const std::string&)>& write,
                     const std::atomic<SteadyClock::time_point>& routed, Arrivals& arrivals) {
  LineTimes times;
  auto next = SteadyClock::now();
  for (int i = 1; i <= LINES; ++i) {
    next += LINE_PERIOD;
    std::this_thread::sleep_until(next);
    const auto index = static_cast<std::size_t>(i);
    const auto sent = SteadyClock::now();
    write(measurement_line(i) + "\r\n");
    if (!arrivals.wait_for(index, 5s)) continue;
    times.to_page.push_back(micros(arrivals.at(0, index) - sent));
    times.to_routing.push_back(micros(routed.load() - sent));
    times.to_written.push_back(micros(arrivals.written(0, index) - routed.load()));
  }
  return times;
}

// How the bare path's reader passes a line on: to an idle loop that writes
// it, as the tool does, or straight to the page's socket, which leaves only
// the kernel's own paths.
enum class BareDelivery { hand_over, direct };

// The same way with none of the tool on it, at the same pace: each line
// written to a raw pseudo-terminal, read by a thread blocked on its other end
// and, at its LF, written to one page's socket as `delivery` says.
LineTimes bare_line_path(BareDelivery delivery) {
  const qv::test::RawPty pty = qv::test::open_raw_pty();
  if (pty.master < 0) return {};
  Arrivals arrivals(1, LINES + 1);
  FrameReaders readers(1, arrivals);
  BareLoop loop(1, readers);
  std::atomic<SteadyClock::time_point> routed{};
  std::thread reader([&] {
    std::array<char, 256> chunk{};
    std::string pending;
    for (;;) {
      const ssize_t n = ::read(pty.slave, chunk.data(), chunk.size());
      if (n <= 0) return;
      pending.append(chunk.data(), static_cast<std::size_t>(n));
      for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
        routed.store(SteadyClock::now());
        const long long index = std::atoll(pending.c_str());
        delivery == BareDelivery::direct ? loop.write(0, index) : loop.hand_over(index);
      }
    }
  });
  const LineTimes times = time_lines(
      [&](const std::string& line) { [[maybe_unused]] ssize_t n = ::write(pty.master, line.data(), line.size()); },
      routed, arrivals);
  ::close(pty.master);  // the reader's read fails and it ends
  reader.join();
  ::close(pty.slave);
  return times;
}

// From the LF of a measurement line written to the pseudo-terminal to the
// page's `measurement` message, at 50 lines a second, split at the line's
// routing in the text link's reader and at the frame's write to the page's
// socket; beside it, measured in the same run, the bare path under it with
// the hand-over to a loop and without it (the kernel's floor).
void line_latency(const std::filesystem::path& dir) {
  const LineTimes floor = bare_line_path(BareDelivery::hand_over);
  const LineTimes kernel = bare_line_path(BareDelivery::direct);

  qv::test::AnalyzerPeer peer;
  qv::test::Service service(dir);
  Arrivals arrivals(1, LINES + 1);
  FrameReaders readers(1, arrivals);
  open_pages(service.port(), 1, readers);
  peer.set_silent(true);
  std::atomic<SteadyClock::time_point> routed{};
  qv::DeviceManager& manager = service.manager();
  manager.serial.on_line_received = [&](const std::string& line) {
    routed.store(SteadyClock::now());
    manager._on_line(line);
  };
  manager.connect_primary(peer.port(), "abc");
  // The page is registered once it has had a message.
  manager._on_line(measurement_line(0));
  arrivals.wait_for(0, 5s);
  const LineTimes tool = time_lines([&](const std::string& line) { peer.write(line); }, routed, arrivals);

  const auto show = [](const char* what, const std::vector<double>& tool_part, const std::vector<double>& bare_part,
                       const std::vector<double>& kernel_part) {
    std::printf("%s: p50 %.3f ms, p99 %.3f ms; bare path p50 %.3f ms, p99 %.3f ms; without hand-over p50 %.3f ms, "
                "p99 %.3f ms\n",
                what, percentile_ms(tool_part, 50), percentile_ms(tool_part, 99), percentile_ms(bare_part, 50),
                percentile_ms(bare_part, 99), percentile_ms(kernel_part, 50), percentile_ms(kernel_part, 99));
  };
  std::printf("%zu of %d lines at 50/s reached the page\n", tool.to_page.size(), LINES);
  show("LF to frame at the page", tool.to_page, floor.to_page, kernel.to_page);
  show("  LF to line routing (serial path)", tool.to_routing, floor.to_routing, kernel.to_routing);
  show("  routing to frame written (the tool's share)", tool.to_written, floor.to_written, kernel.to_written);
  figure("LF to measurement frame at the page, p50", percentile_ms(tool.to_page, 50), "ms", Goal::below, 0.2);
  figure("LF to measurement frame at the page, p99", percentile_ms(tool.to_page, 99), "ms", Goal::below, 0.3);
  figure("  LF to line routing (serial path), p50", percentile_ms(tool.to_routing, 50), "ms");
  figure("  routing to frame written (the tool's share), p50", percentile_ms(tool.to_written, 50), "ms", Goal::below,
         0.05);
  figure("  routing to frame written (the tool's share), p99", percentile_ms(tool.to_written, 99), "ms");
  figure("floor: bare LF to page (pty, hand-over, loopback), p50", percentile_ms(floor.to_page, 50), "ms");
  figure("floor: bare LF to page (pty, hand-over, loopback), p99", percentile_ms(floor.to_page, 99), "ms");
  figure("floor:   bare pty write to read, p50", percentile_ms(floor.to_routing, 50), "ms");
  figure("floor:   bare hand-over and socket write, p50", percentile_ms(floor.to_written, 50), "ms");
  figure("kernel floor: bare LF to page (pty, loopback), p50", percentile_ms(kernel.to_page, 50), "ms");
  figure("kernel floor: bare LF to page (pty, loopback), p99", percentile_ms(kernel.to_page, 99), "ms");
  figure("kernel floor:   bare socket write, p50", percentile_ms(kernel.to_written, 50), "ms");
  figure("lines lost on the way to the page", LINES - static_cast<double>(tool.to_page.size()), "lines", Goal::below,
         1);
}

// One measurement message to 200 pages, 100 messages a second; beside it the
// same fan-out of bare frames from an idle loop.
constexpr std::size_t FAN_OUT_PAGES = 200;
constexpr std::size_t FAN_OUT_MESSAGES = 500;

// Sends messages 1 on at 100 a second through `send` and gives each page's
// latency of each; `missed` counts deliveries that never came.
std::vector<double> paced_fan_out(const Arrivals& arrivals, const std::function<void(long long)>& send,
                                  std::size_t& missed) {
  std::vector<SteadyClock::time_point> sent(FAN_OUT_MESSAGES);
  auto next = SteadyClock::now();
  for (std::size_t i = 1; i < FAN_OUT_MESSAGES; ++i) {
    next += 10ms;
    std::this_thread::sleep_until(next);
    sent[i] = SteadyClock::now();
    send(static_cast<long long>(i));
  }
  std::this_thread::sleep_for(500ms);
  return arrivals.latencies(sent, missed);
}

void fan_out(const std::filesystem::path& dir) {
  const std::size_t threads = page_threads();
  std::size_t bare_missed = 0;
  std::vector<double> floor;
  {
    Arrivals arrivals(FAN_OUT_PAGES, FAN_OUT_MESSAGES);
    FrameReaders readers(threads, arrivals);
    BareLoop loop(FAN_OUT_PAGES, readers);
    floor = paced_fan_out(arrivals, [&](long long i) { loop.hand_over(i); }, bare_missed);
  }
  qv::test::Service service(dir);
  Arrivals arrivals(FAN_OUT_PAGES, FAN_OUT_MESSAGES);
  FrameReaders readers(threads, arrivals);
  open_pages(service.port(), FAN_OUT_PAGES, readers);
  // Every page is registered once it has received a probe sent after it connected.
  for (int tries = 0; tries < 100 && !arrivals.all_received(0); ++tries) {
    service.manager()._on_line(measurement_line(0));
    std::this_thread::sleep_for(50ms);
  }
  std::size_t missed = 0;
  const std::vector<double> samples =
      paced_fan_out(arrivals, [&](long long i) { service.manager()._on_line(measurement_line(i)); }, missed);
  std::printf("fan-out to %zu pages (read on %zu threads) at 100/s: p50 %.3f ms, p99 %.3f ms, max %.3f ms, %zu "
              "deliveries missed; bare loop p50 %.3f ms, p99 %.3f ms, %zu missed\n",
              FAN_OUT_PAGES, threads, percentile_ms(samples, 50), percentile_ms(samples, 99),
              percentile_ms(samples, 100), missed, percentile_ms(floor, 50), percentile_ms(floor, 99), bare_missed);
  figure("fan-out to 200 pages, p99", percentile_ms(samples, 99), "ms", Goal::below, 2);
  figure("fan-out deliveries missed", static_cast<double>(missed), "messages", Goal::below, 1);
  figure("floor: bare fan-out to 200 sockets, p99", percentile_ms(floor, 99), "ms");
}

// GET /api/state with 500 terminal entries, 32 connections.
void state_under_load(const std::filesystem::path& dir) {
  qv::test::Service service(dir);
  for (int i = 0; i < 500; ++i) {
    service.manager()._on_line("rx line " + std::to_string(i) + ": Sensor calibration value 123.456 pF");
  }
  for (int i = 1; i <= 1000; ++i) service.manager()._on_line(measurement_line(i));
  const std::string size = std::to_string(qv::test::http_get(service.port(), "/api/state").body.size());
  const std::string command = "wrk -t2 -c32 -d10s http://127.0.0.1:" + std::to_string(service.port()) + "/api/state";
  std::FILE* out = ::popen(command.c_str(), "r");
  if (!out) {
    std::printf("state under load: wrk could not be started\n");
    return;
  }
  std::string report;
  std::array<char, 512> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), out)) report += chunk.data();
  ::pclose(out);
  auto at = report.find("Requests/sec:");
  auto latency = report.find("Latency");
  std::printf("state under load (%s-byte answer, wrk -t2 -c32 10 s): %s req/s; latency %s (goal >= 5000 req/s)\n",
              size.c_str(),
              at == std::string::npos ? "?" : report.substr(at + 13, report.find('\n', at) - at - 13).c_str(),
              latency == std::string::npos ? "?" : report.substr(latency + 7, report.find('\n', latency) - latency - 7).c_str());
  if (at != std::string::npos) {
    figure("GET /api/state with a full terminal log (wrk)", std::atof(report.c_str() + at + 13), "req/s", Goal::at_least,
           5000);
  }
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "qv_manager_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  memory(dir / "memory");
  line_latency(dir / "latency");
  fan_out(dir / "fanout");
  state_under_load(dir / "state");
  fs::remove_all(dir);
  return 0;
}
