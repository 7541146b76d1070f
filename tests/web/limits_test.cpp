// The tool under a flood of idle connections, with the descriptor limit of a
// desktop: it is started with that limit in a child process, so that this
// test keeps descriptors enough for the flood.
#include "support/limited_tool.hpp"
#include "web/connection_limits.hpp"
#include "web/launcher.hpp"
#include "web_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace qv::web {
namespace {

using namespace std::chrono_literals;

// The tool, started with the given descriptor limits and ended with the test.
class Tool {
 public:
  Tool(rlim_t soft, rlim_t hard) : pid_(test::start_with_descriptor_limit(QV270K_PATH, soft, hard)) {}
  ~Tool() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool wait_listening() const;

  // The soft limit on open files that the running tool has.
  long open_files_limit() const {
    std::ifstream limits("/proc/" + std::to_string(pid_) + "/limits");
    for (std::string line; std::getline(limits, line);) {
      if (line.starts_with("Max open files")) return std::stol(line.substr(std::string("Max open files").size()));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// A raw connection to the tool from a chosen loopback address; -1 when the
// connection could not be made.
int connect_from(const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(SERVER_PORT);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the text has come; false when the connection ended first or
// nothing came for the deadline.
bool read_until(int fd, std::string_view text) {
  std::string got;
  char buffer[1024];
  while (got.find(text) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testing::kDeadline).count())) <= 0) return false;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// True while the tool keeps the connection: what has come so far is read,
// and no end came with it.
bool still_open(int fd) {
  char buffer[1024];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

bool Tool::wait_listening() const {
  const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
  for (;;) {
    int probe = connect_from("127.0.0.1");
    if (probe >= 0) {
      close(probe);
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: localhost:8200\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
const std::string kHalfRequest = "GET / HTTP/1.1\r\nHost: local";

// This test needs more descriptors than a desktop's usual soft limit.
void raise_own_limit(rlim_t needed) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < needed && limit.rlim_max >= needed) {
    limit.rlim_cur = needed;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TEST(ConnectionLimitTest, idle_connections_from_the_network_cannot_lock_out_a_page_of_this_machine) {
  raise_own_limit(4096);
  // The tool raises its soft limit to the hard one, 1024.
  Tool tool(512, 1024);
  ASSERT_TRUE(tool.wait_listening()) << "the tool never listened";
  EXPECT_EQ(tool.open_files_limit(), 1024);

  // 2,000 idle connections from 100 addresses of the network (as far as the
  // tool can tell), half of them half-sent requests, half idle live channels:
  // twice what the tool may hold.
  std::vector<int> flood;
  for (int i = 0; i < 2000; ++i) {
    int fd = connect_from("127.0.1." + std::to_string(2 + i / 20));
    ASSERT_GE(fd, 0) << i;
    flood.push_back(fd);
    send_all(fd, i % 2 ? kUpgrade : kHalfRequest);
  }
  // A new page of this machine still gets its page and its live channel.
  {
    testing::HttpClient page(SERVER_PORT);
    EXPECT_EQ(page.get("/").result_int(), 200);
    testing::WsClient live(SERVER_PORT);
    EXPECT_TRUE(live.open());
  }
  // Connections are taken in the order they came: the page's came last.
  std::size_t open_count = 0;
  for (int fd : flood) open_count += still_open(fd);
  EXPECT_LE(open_count, 1024 - RESERVED_DESCRIPTORS - LOCAL_ROOM);
  EXPECT_GE(open_count, 1024 - RESERVED_DESCRIPTORS - LOCAL_ROOM - 16);
  // A further peer of the network is refused while they stay.
  int late = connect_from("127.0.200.1");
  ASSERT_GE(late, 0);
  send_all(late, "GET / HTTP/1.1\r\nHost: localhost:8200\r\n\r\n");
  EXPECT_FALSE(read_until(late, "HTTP/1.1"));
  close(late);
  for (int fd : flood) close(fd);
}

TEST(ConnectionLimitTest, one_network_peer_gets_only_its_share) {
  Tool tool(1024, 1024);
  ASSERT_TRUE(tool.wait_listening()) << "the tool never listened";

  std::vector<int> mine;
  for (std::size_t i = 0; i < MAX_CONNECTIONS_PER_PEER + 8; ++i) {
    int fd = connect_from("127.0.0.9");
    ASSERT_GE(fd, 0);
    send_all(fd, kHalfRequest);
    mine.push_back(fd);
  }
  // Another peer, and this machine, still get in.
  int other = connect_from("127.0.0.10");
  ASSERT_GE(other, 0);
  ASSERT_TRUE(send_all(other, "GET / HTTP/1.1\r\nHost: localhost:8200\r\n\r\n"));
  EXPECT_TRUE(read_until(other, "200 OK"));
  close(other);
  testing::HttpClient page(SERVER_PORT);
  EXPECT_EQ(page.get("/").result_int(), 200);

  std::size_t open_count = 0;
  for (int fd : mine) open_count += still_open(fd);
  EXPECT_EQ(open_count, MAX_CONNECTIONS_PER_PEER);
  for (int fd : mine) close(fd);
}

}  // namespace
}  // namespace qv::web
