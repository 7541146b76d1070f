// The web frame as the user meets it: the real executable from start to its
// first answered page, its memory while idle, and the port listing and a
// static file under load from wrk with 32 connections.
//
//   web_bench [runs]      needs port 8200 free and wrk on the PATH
#include "figure.hpp"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; both spawn calls hand the environment on to the
// child.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// The Host field in page_answered() and the URLs in main() spell the port out, so they must change
// with it.
constexpr int kPort = 8200;

// One GET / on a fresh connection; true when answered 200.
bool page_answered() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  // A refused connection is the normal case while the tool is still starting and simply gives
  // false.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const char request[] = "GET / HTTP/1.1\r\nHost: localhost:8200\r\nConnection: close\r\n\r\n";
    // The array's closing NUL is not part of the request, hence the size less one.
    if (write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
      char answer[64] = {};
      pollfd p{fd, POLLIN, 0};
      // The poll bounds the wait for an answer to 5 s. The status prefix is 12 characters long, so
      // a shorter read cannot qualify; at most 63 bytes are read, which leaves the zeroed buffer
      // terminated.
      if (poll(&p, 1, 5000) == 1 && read(fd, answer, sizeof answer - 1) > 12) {
        ok = std::string(answer).starts_with("HTTP/1.1 200");
      }
    }
  }
  close(fd);
  return ok;
}

// Starts the tool with its standard output discarded, so that it does not mix with the figures;
// standard error stays visible. The caller must end the process with stop_tool().
pid_t start_tool() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // argv needs writable characters, so the arguments live in strings that outlast the spawn call.
  std::string program = QV270K_PATH;
  std::string no_browser = "--no-browser";
  char* argv[] = {program.data(), no_browser.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
    std::perror("cannot start the tool");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop_tool(pid_t pid) {
  kill(pid, SIGTERM);
  // Waiting for the exit reaps the child and ensures that the old process is gone before the next
  // start needs the same port.
  waitpid(pid, nullptr, 0);
}

// Milliseconds from the start of the process to its first answered GET /.
double time_to_first_page() {
  // The clock starts before the spawn, so creating the process is part of the result.
  const auto start = Clock::now();
  pid_t pid = start_tool();
  // Tries again without a pause, since a sleep would round the result up to its own length. The 10
  // s limit is looked at only between tries.
  while (!page_answered()) {
    if (Clock::now() - start > std::chrono::seconds(10)) {
      std::fprintf(stderr, "the tool did not answer within 10 s\n");
      stop_tool(pid);
      std::exit(1);
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  stop_tool(pid);
  return ms;
}

// Converts the KiB of the VmRSS line to MiB; 0 means that the line or the process was not there.
double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Runs wrk for 5 s with 2 threads and 32 connections and returns what it printed on standard
// output.
std::string run_wrk(const std::string& url) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {"wrk", "-t2", "-c32", "-d5s", "--latency", url};
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must not change or move until the spawn
  // is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "wrk", &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "wrk is not installed (tools/setup installs it)\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its own write end, or the read loop below would never see the end of
  // the output.
  close(out[1]);
  std::string text;
  char buffer[4096];
  // Reading to the end comes before waitpid: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

void report_load(const std::string& label, const std::string& url) {
  const std::string text = run_wrk(url);
  // The matches point into text, so text must outlive them.
  std::smatch rate;
  std::smatch p99;
  std::smatch errors;
  std::regex_search(text, rate, std::regex(R"(Requests/sec:\s+([0-9.]+))"));
  // Keeps the unit with the number, as in 1.25ms, because wrk chooses the unit by size.
  std::regex_search(text, p99, std::regex(R"(99%\s+([0-9.]+\w+))"));
  const bool failed = std::regex_search(text, errors, std::regex(R"(Non-2xx or 3xx responses: (\d+))"));
  std::printf("%-34s %10s req/s   p99 %8s%s\n", label.c_str(), rate.size() > 1 ? rate[1].str().c_str() : "?",
              p99.size() > 1 ? p99[1].str().c_str() : "?",
              failed ? ("   non-2xx: " + errors[1].str()).c_str() : "");
  // Without a rate in the output the table shows a question mark and no figure is recorded.
  if (rate.size() > 1) qv::bench::figure(label + " (wrk)", std::stod(rate[1].str()), "req/s");
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number counts as 0 and is raised to 1, so the median below has at least one
  // sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // Another server on the port would answer the probes and be timed in place of the tool.
  if (page_answered()) {
    std::fprintf(stderr, "port 8200 is already served; stop that first\n");
    return 1;
  }

  std::vector<double> starts;
  for (int i = 0; i < runs; ++i) starts.push_back(time_to_first_page());
  std::sort(starts.begin(), starts.end());
  // With an even number of runs this is the upper of the two middle values: index 5, the sixth of
  // 10.
  std::printf("start to first answered GET /     median %.1f ms, best %.1f ms, worst %.1f ms (%d runs; goal < 50 ms)\n",
              starts[starts.size() / 2], starts.front(), starts.back(), runs);
  qv::bench::figure("tool start to first answered GET / (median)", starts[starts.size() / 2], "ms",
                    qv::bench::Goal::below, 50);

  // One fresh process serves for the idle figure and both loads, so the last memory figure shows
  // what the load added.
  pid_t pid = start_tool();
  while (!page_answered()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Lets the work of starting up settle before the memory counts as idle.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle_mib = rss_mib(pid);
  std::printf("resident memory while idle         %.1f MiB (goal < 10 MB)\n", idle_mib);
  qv::bench::figure("tool memory while idle", idle_mib, "MiB", qv::bench::Goal::below, 10);

  report_load("GET /api/ports, 32 connections", "http://127.0.0.1:8200/api/ports");
  report_load("GET /static/index.html, 32 conns", "http://127.0.0.1:8200/static/index.html");
  std::printf("resident memory after the load     %.1f MiB\n", rss_mib(pid));
  stop_tool(pid);
  return 0;
}
