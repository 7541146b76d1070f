// The real executable under floods that last: its resident memory and how
// long a page of this machine waits for GET / while
//   1. chunked requests with endless extensions or trailers come one after
//      another on 8 connections for the given seconds;
//   2. 2,000 idle connections from network addresses (half-sent requests and
//      idle live channels) are held, under a descriptor limit of 1024.
//
//   flood_bench [seconds]      needs port 8200 free (run it in a namespace of its own)
#include "figure.hpp"
#include "support/limited_tool.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qv::bench::figure;
using qv::bench::Goal;

// A page of this machine must still load within this while a flood goes on.
constexpr double PAGE_WAIT_GOAL_MS = 2000;

int open_connection(const char* source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8200);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    return fd;
  }
  close(fd);
  return -1;
}

// Milliseconds until a GET / from 127.0.0.1 is answered 200; -1 on failure.
double page_wait_ms() {
  // The clock starts before connecting, so time spent waiting for the connection counts as page
  // wait.
  const auto start = Clock::now();
  int fd = open_connection("127.0.0.1");
  if (fd < 0) return -1;
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost:8200\r\nConnection: close\r\n\r\n";
  char answer[64] = {};
  pollfd p{fd, POLLIN, 0};
  // The status line up to 200 is 12 characters, hence more than 12 bytes. The time stops at the
  // first bytes of the answer, not at the end of the page, and poll gives up after 10 seconds. The
  // zeroed last byte of answer keeps the string terminated.
  bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
            poll(&p, 1, 10000) == 1 && recv(fd, answer, sizeof answer - 1, 0) > 12 &&
            std::string(answer).starts_with("HTTP/1.1 200");
  close(fd);
  return ok ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
}

// The kernel gives VmRSS in kB and stod stops at the unit: 51200 kB becomes 50. A process without
// that line gives -1.
double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// Returns once a page loads, so the idle memory read next already includes having served one.
// After 200 failed tries the pid is returned all the same, and the later GETs count as failed.
pid_t start_tool(rlim_t descriptors) {
  const pid_t pid = qv::test::start_with_descriptor_limit(QV270K_PATH, descriptors, descriptors);
  for (int i = 0; i < 200 && page_wait_ms() < 0; ++i) std::this_thread::sleep_for(50ms);
  return pid;
}

// Waiting for the exit matters: both floods use port 8200, and the next start_tool could otherwise
// get its answer from the old process.
void stop_tool(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void chunked_flood(double seconds) {
  pid_t tool = start_tool(1024);
  const double idle = rss_mb(tool);
  // Neither request ever ends: the first stays inside a chunk extension, the second inside a
  // trailer field, because no line end follows the filler.
  const std::string heads[] = {
      "GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=",
      "GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: ",
  };
  const std::string filler(64 * 1024, 'f');
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> attackers;
  // Sized before the threads start, so each one counts in its own element without a lock; the sum
  // is taken after the joins.
  std::vector<long> requests(8, 0);
  for (int a = 0; a < 8; ++a) {
    attackers.emplace_back([&, a] {
      while (Clock::now() < end) {
        int fd = open_connection(("127.0.3." + std::to_string(a + 2)).c_str());
        if (fd < 0) continue;
        const std::string& head = heads[a % 2];
        // MSG_NOSIGNAL turns a connection closed by the tool into a failed send instead of a
        // SIGPIPE that would end the benchmark. The thread then connects again until time is up.
        bool open = send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        while (open && Clock::now() < end) open = send(fd, filler.data(), filler.size(), MSG_NOSIGNAL) > 0;
        close(fd);
        ++requests[a];
      }
    });
  }
  double peak = idle;
  double worst_wait = 0;
  int failed = 0;
  while (Clock::now() < end) {
    peak = std::max(peak, rss_mb(tool));
    const double wait = page_wait_ms();
    if (wait < 0) ++failed;
    // A failed wait is -1 and cannot raise the maximum, so failures are counted apart.
    worst_wait = std::max(worst_wait, wait);
    std::this_thread::sleep_for(100ms);
  }
  for (auto& t : attackers) t.join();
  long total = 0;
  for (long r : requests) total += r;
  std::printf("chunked flood, %.0f s on 8 connections: %ld requests refused, RSS idle %.1f MB, peak %.1f MB, "
              "after %.1f MB; slowest local GET / %.1f ms, %d failed\n",
              seconds, total, idle, peak, rss_mb(tool), worst_wait, failed);
  figure("chunked flood: memory growth at its peak", peak - idle, "MB", Goal::below, 16);
  figure("chunked flood: slowest local GET /", worst_wait, "ms", Goal::below, PAGE_WAIT_GOAL_MS);
  figure("chunked flood: local GET / failed", failed, "requests", Goal::below, 1);
  stop_tool(tool);
}

void idle_flood(double seconds) {
  pid_t tool = start_tool(1024);
  const double idle = rss_mb(tool);
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: localhost:8200\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const std::string half = "GET / HTTP/1.1\r\nHost: local";
  std::vector<int> held;
  for (int i = 0; i < 2000; ++i) {
    int fd = open_connection(("127.0.4." + std::to_string(2 + i / 20)).c_str());
    if (fd < 0) continue;
    const std::string& bytes = i % 2 ? upgrade : half;
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  double worst_wait = 0;
  int failed = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    double wait = page_wait_ms();
    if (wait < 0) ++failed;
    worst_wait = std::max(worst_wait, wait);
    std::this_thread::sleep_for(100ms);
  }
  std::printf("2,000 idle network connections held %.0f s under 1024 descriptors: RSS idle %.1f MB, "
              "flooded %.1f MB; slowest local GET / %.1f ms, %d failed\n",
              seconds, idle, rss_mb(tool), worst_wait, failed);
  figure("2,000 idle connections: slowest local GET /", worst_wait, "ms", Goal::below, PAGE_WAIT_GOAL_MS);
  figure("2,000 idle connections: local GET / failed", failed, "requests", Goal::below, 1);
  figure("2,000 idle connections: memory growth", rss_mb(tool) - idle, "MB");
  // The descriptors stay open until the last memory figure is taken; closing them earlier would
  // end the load being measured.
  for (int fd : held) close(fd);
  stop_tool(tool);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  // Holding 2,000 sockets here needs more than the common soft limit of 1024. A process may raise
  // its soft limit to the hard one without privileges. The tool gets its own limit in start_tool.
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  setrlimit(RLIMIT_NOFILE, &own);
  chunked_flood(seconds);
  idle_flood(seconds);
}
