// qv270k-sim.exe under Wine as a Windows integrator runs it: on COM ports
// named on its command line (pseudo-terminals that the Wine prefix maps to
// COM44 and COM45), answering a Modbus master and the text command line,
// steered through its standard input.
#include "modbus/modbus_protocol.hpp"
#include "support/child_process.hpp"
#include "support/raw_pty.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace std::chrono_literals;
using qv::test::Child;

// A pseudo-terminal whose slave the prefix maps to COMn; we speak on its master.
class MappedCom {
 public:
  explicit MappedCom(int number)
      : link_(std::filesystem::path(std::getenv("WINEPREFIX")) / "dosdevices" / ("com" + std::to_string(number))) {
    const qv::test::RawPty pty = qv::test::open_raw_pty();
    master_ = pty.master;
    slave_ = pty.slave;
    if (master_ < 0) return;
    std::filesystem::create_directories(link_.parent_path());
    std::error_code ec;
    std::filesystem::remove(link_, ec);
    std::filesystem::create_symlink(pty.name, link_);
  }
  ~MappedCom() {
    std::error_code ec;
    std::filesystem::remove(link_, ec);
    ::close(master_);
    ::close(slave_);
  }
  void write(std::span<const std::uint8_t> bytes) { [[maybe_unused]] auto n = ::write(master_, bytes.data(), bytes.size()); }
  // What arrives until `done` says it is whole or 10 s pass.
  std::vector<std::uint8_t> read_until(const std::function<bool(const std::vector<std::uint8_t>&)>& done) {
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done(got) && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      std::uint8_t buf[256];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

 private:
  std::filesystem::path link_;
  int master_ = -1;
  int slave_ = -1;
};

// The next output line that starts with `prefix`, waiting long enough for
// Wine to start.
std::string line_starting(Child& child, const std::string& prefix) {
  while (auto l = child.line(120s)) {
    if (!l->empty() && l->back() == '\r') l->pop_back();  // a Windows program's line ending
    if (l->starts_with(prefix)) return *l;
  }
  return "";
}

TEST(WindowsSim, serves_the_named_com_ports_and_takes_steering_commands) {
  MappedCom modbus(44);
  MappedCom text(45);
  Child sim({QV_WINE_RUN, QV_SIM_EXE, "--seed", "3", "--modbus", "COM44", "--text", "COM45"});
  ASSERT_TRUE(sim.started());
  EXPECT_TRUE(line_starting(sim, "text: ").starts_with("text: COM45 (Simulated QV-270-K"));
  EXPECT_TRUE(line_starting(sim, "modbus: ").starts_with("modbus: COM44 (Simulated QV-270-K"));
  EXPECT_EQ(line_starting(sim, "hart: "), "hart: not served (name a serial device with --hart)");

  modbus.write(qv::build_read_input_registers(1, qv::INPUT_REG_WATER_CUT, qv::INPUT_REG_COUNT));
  const auto answer = modbus.read_until([](const auto& got) { return got.size() >= 21 && qv::check_crc(got); });
  const auto registers = qv::parse_read_registers_response(answer);
  ASSERT_TRUE(registers);
  ASSERT_EQ(registers->size(), static_cast<std::size_t>(qv::INPUT_REG_COUNT));
  const double water_cut = qv::parse_input_registers_to_measurement(*registers).water_cut_pct;
  EXPECT_GT(water_cut, 0.0);
  EXPECT_LT(water_cut, 100.0);

  const std::string version = "version\r\n";
  text.write({reinterpret_cast<const std::uint8_t*>(version.data()), version.size()});
  const auto reply = text.read_until([](const auto& got) { return std::string(got.begin(), got.end()).find("UID: ") != std::string::npos; });
  EXPECT_NE(std::string(reply.begin(), reply.end()).find("| Product: QV-270-K"), std::string::npos);

  sim.send("help\n");
  EXPECT_NE(line_starting(sim, "  unplug"), "");
}

}  // namespace
