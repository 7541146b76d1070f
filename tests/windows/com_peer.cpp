// The far end of a Windows program's COM port under Wine: a pseudo-terminal
// whose slave the prefix maps to COMn (dosdevices/comn), and a peer on its
// master that echoes every byte back.
//   qv_com_peer PREFIX N -- PROGRAM ARGS...
// runs PROGRAM with QV_TEST_COM_PORT=COMn and exits with its status.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

struct Terminal {
  int master = -1;
  int slave = -1;  // held, so the terminal outlives the program's opens
};

Terminal open_terminal(const std::filesystem::path& link) {
  Terminal t;
  char name[256] = {};
  if (::openpty(&t.master, &t.slave, name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    std::exit(2);
  }
  termios tio{};
  ::tcgetattr(t.slave, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(t.slave, TCSANOW, &tio);
  std::error_code ec;
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(name, link);
  return t;
}

void close_terminal(Terminal& t) {
  ::close(t.master);
  ::close(t.slave);
  t = Terminal{};
}

void serve(const std::atomic<bool>& done, Terminal t) {
  while (!done) {
    pollfd p{t.master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    unsigned char buffer[4096];
    const ssize_t n = ::read(t.master, buffer, sizeof buffer);
    if (n <= 0) {
      // Nobody holds the slave for a moment (EIO): wait for the next open.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    [[maybe_unused]] ssize_t sent = ::write(t.master, buffer, static_cast<std::size_t>(n));
  }
  close_terminal(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::string(argv[3]) != "--") {
    std::fprintf(stderr, "usage: %s PREFIX N -- PROGRAM ARGS...\n", argv[0]);
    return 2;
  }
  const std::string number = argv[2];
  const std::filesystem::path dosdevices = std::filesystem::path(argv[1]) / "dosdevices";
  std::filesystem::create_directories(dosdevices);
  const std::filesystem::path link = dosdevices / ("com" + number);
  std::atomic<bool> done{false};
  std::thread peer(serve, std::cref(done), open_terminal(link));

  const std::string port = "QV_TEST_COM_PORT=COM" + number;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(port.c_str()));
  env.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawnp(&child, argv[4], nullptr, nullptr, argv + 4, env.data()) != 0) {
    std::perror("posix_spawnp");
    return 2;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  done = true;
  peer.join();
  std::error_code ec;
  std::filesystem::remove(link, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
