// The tool itself with its publisher: the switch and the settings file it
// refuses, and, against a real broker, the retained status that turns to the
// last will "offline" when the tool is killed.
#include "broker.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qv::test {
namespace {

// Only ever run inside the test's own network namespace, like every test
// that listens on port 8200.
std::string http_request(const std::string& method, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8200);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost:8200\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

std::string http_get(const std::string& path) { return http_request("GET", path); }
std::string http_post(const std::string& path) { return http_request("POST", path); }

// A payload without its "type", to compare with the record the routes show.
qv::Json without_type(const std::string& payload) {
  qv::Json json = qv::Json::parse(payload);
  json.erase("type");
  return json;
}

class MqttToolTest : public ::testing::Test {
 protected:
  TempDir temp{"qv_mqtt_tool"};
  std::filesystem::path dir = temp.path();
  std::filesystem::path config = dir / "config";
  std::filesystem::path output = dir / "tool.txt";

  void write_settings(const std::string& text, mode_t mode) {
    std::filesystem::create_directories(config / "qv270k");
    const auto file = config / "qv270k" / "mqtt.json";
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
  }
  pid_t start_tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {QV270K_PATH, "--no-browser"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The first of two entries of one name is the one the tool sees.
    std::vector<std::string> environment = env;
    for (const char* entry : {"QV270K_MQTT_USERNAME=", "QV270K_MQTT_PASSWORD="}) environment.push_back(entry);
    environment.push_back("XDG_CONFIG_HOME=" + config.string());
    return spawn(argv, output, environment);
  }
};

TEST_F(MqttToolTest, refused_settings_stop_the_tool_with_a_message_that_holds_no_secret) {
  struct Case {
    std::vector<std::string> args;
    std::string settings;  // empty: no file
    mode_t mode;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--mqtt=mqtt://tool:s3cret@localhost/plant"}, "", 0600, "carries credentials"},
      {{"--mqtt", "mqtt://tool:s3cret@localhost/plant"}, "", 0600, "carries credentials"},
      {{"--mqtt"}, "", 0600, "--mqtt needs the broker address"},
      {{"--mqtt=http://localhost/plant"}, "", 0600, "not mqtt:// or mqtts://"},
      {{}, R"({"url": "mqtt://localhost/plant", "password": "s3cret", "username": "u"})", 0644, "chmod 600"},
      {{}, R"({"url": "mqtt://localhost/plant", "pasword": "s3cret"})", 0600, "unknown key: pasword"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(config);
    if (!c.settings.empty()) write_settings(c.settings, c.mode);
    std::filesystem::remove(output);
    pid_t tool = start_tool(c.args);
    EXPECT_EQ(wait_exit(tool), 2) << c.says;
    const std::string text = read_text(output);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

TEST_F(MqttToolTest, the_status_is_retained_online_and_the_last_will_says_offline_once_the_tool_is_killed) {
  const std::filesystem::path passwords = dir / "passwords";
  ASSERT_EQ(std::system(("mosquitto_passwd -c -b " + passwords.string() + " rig-user pw-from-variable").c_str()), 0);
  Broker broker({"allow_anonymous false", "password_file " + passwords.string()});
  // The address and the user from the file, the password from the variable.
  write_settings(R"({"url": ")" + broker.url("plant/area1") + R"(", "name": "rig/7", "username": "rig-user",
                 "password": "not-this-one"})",
                 0600);
  pid_t tool = start_tool({}, {"QV270K_MQTT_PASSWORD=pw-from-variable"});
  const std::string topic = "plant/area1/rig_7/status";
  ASSERT_TRUE(eventually([&] { return http_get("/api/mqtt/status").find("\"connected\":true") != std::string::npos; }))
      << http_get("/api/mqtt/status") << read_text(output);
  const qv::Json status = qv::Json::parse(http_get("/api/mqtt/status"));
  EXPECT_EQ(status["broker"], broker.url("plant/area1"));
  EXPECT_EQ(status["last_error"], nullptr);
  EXPECT_EQ(http_get("/api/mqtt/status").find("pw-from-variable"), std::string::npos);

  const auto read_status = [&] {
    const std::string out = (dir / "status.txt").string();
    const std::string command = "mosquitto_sub -h localhost -p " + std::to_string(broker.port()) +
                                " -u rig-user -P pw-from-variable -q 1 -C 1 -W 20 -t '" + topic + "' > " + out;
    return std::system(command.c_str()) == 0 ? read_text(out) : std::string();
  };
  const std::string online = read_status();
  EXPECT_EQ(online.find(R"({"status": "online", "version": ")"), 0u) << online;

  end_process(tool, SIGKILL);
  ASSERT_TRUE(eventually([&] { return read_status().find(R"("status": "offline")") != std::string::npos; }, 30s));
  EXPECT_EQ(read_text(output).find("pw-from-variable"), std::string::npos);
}

TEST_F(MqttToolTest, the_simulated_links_measurements_arrive_in_order_as_the_page_sees_them) {
  Broker broker;
  Subscriber all(broker, "plant/demo/#", "demo-reader");
  write_settings(R"({"name": "demo"})", 0600);
  pid_t tool = start_tool({"--demo", "--mqtt", broker.url()});
  ASSERT_TRUE(eventually([&] { return http_get("/api/mqtt/status").find("\"connected\":true") != std::string::npos; }))
      << read_text(output);

  ASSERT_NE(http_post("/api/connect?port=demo:text&mode=usb").find("\"success\":true"), std::string::npos);
  http_post("/api/stream/start?interval=1");
  ASSERT_TRUE(all.wait_for_payloads("plant/demo/text/measurement", 3, 30s));
  http_post("/api/stream/stop");
  const qv::Json history = qv::Json::parse(http_get("/api/history?limit=0"));
  const auto text_payloads = all.payloads("plant/demo/text/measurement");
  ASSERT_LE(text_payloads.size(), history.size());
  for (std::size_t i = 0; i < text_payloads.size(); ++i) {
    EXPECT_EQ(text_payloads[i].find(R"({"type": "measurement", "received_at": ")"), 0u) << text_payloads[i];
    EXPECT_EQ(without_type(text_payloads[i]), history[i]) << i;
  }
  ASSERT_TRUE(all.wait_for_payloads("plant/demo/status", 2));
  EXPECT_NE(all.payloads("plant/demo/status").back().find(R"("uid": ")"), std::string::npos);

  ASSERT_NE(http_post("/api/connect?port=demo:modbus&mode=modbus").find("\"success\":true"), std::string::npos);
  http_post("/api/modbus/poll/start?interval=0.5");
  ASSERT_TRUE(all.wait_for_payloads("plant/demo/modbus/measurement", 3, 30s));
  http_post("/api/modbus/poll/stop");
  const auto modbus_payloads = all.payloads("plant/demo/modbus/measurement");
  for (std::size_t i = 1; i < modbus_payloads.size(); ++i) {
    EXPECT_LT(without_type(modbus_payloads[i - 1])["received_at"].get<std::string>(),
              without_type(modbus_payloads[i])["received_at"].get<std::string>());
  }
  // A reading made just before the stop may still be on its way through the broker.
  const qv::Json modbus_latest = qv::Json::parse(http_get("/api/state"))["modbus_latest"];
  EXPECT_TRUE(eventually(
      [&] { return without_type(all.payloads("plant/demo/modbus/measurement").back()) == modbus_latest; }))
      << modbus_latest.dump();

  ASSERT_NE(http_post("/api/hart/connect?port=demo:hart").find("\"success\":true"), std::string::npos);
  http_post("/api/hart/cmd/0");
  ASSERT_TRUE(all.wait_for_payloads("plant/demo/hart/data", 1, 30s));
  EXPECT_EQ(without_type(all.payloads("plant/demo/hart/data").back()), qv::Json::parse(http_get("/api/state"))["hart_data"]);
  EXPECT_EQ(all.payloads("plant/demo/hart/connection").back(),
            R"({"type": "hart_connection", "connected": true, "port": "demo:hart"})");
  EXPECT_EQ(all.payloads("plant/demo/primary/connection").back(),
            R"({"type": "connection", "primary_connected": true, "primary_mode": "modbus", "primary_port": "demo:modbus"})");
  end_process(tool);
}

}  // namespace
}  // namespace qv::test
