// The publisher against a real Mosquitto broker, read with mosquitto_sub: the
// manager's event messages on their topics, the retained status, a broker
// that goes away or never reads, a refused password and TLS.
#include "broker.hpp"
#include "manager/analyzer_peer.hpp"
#include "manager/device_manager.hpp"
#include "manager/events.hpp"
#include "mqtt/mqtt_publisher.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <set>

namespace qv::mqtt {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::eventually;
using test::Subscriber;

constexpr std::string_view VERSION = "9.9.9";

MqttSettings settings_for(const std::string& url, std::size_t queue_limit = DEFAULT_QUEUE_LIMIT) {
  MqttSettings settings;
  settings.broker = *parse_broker_url(url);
  settings.name = "rig";
  settings.queue_limit = queue_limit;
  return settings;
}

std::unique_ptr<MqttPublisher> start_publisher(MqttSettings settings) {
  auto started = MqttPublisher::start(std::move(settings), std::string(VERSION));
  if (!started) throw std::runtime_error(started.error().text);
  return std::move(*started);
}

// The history objects as the live channel's measurement messages.
std::vector<std::string> expected_measurements(const DeviceManager& manager) {
  std::vector<std::string> out;
  for (const Json& m : manager.get_history(0)) {
    Json message = Json::object();
    message["type"] = "measurement";
    for (const auto& [key, value] : m.items()) message[key] = value;
    out.push_back(to_event_json(message));
  }
  return out;
}

// The payloads with repeats left out (QoS 1 may deliver one twice).
std::vector<std::string> without_repeats(const std::vector<std::string>& payloads) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& p : payloads) {
    if (seen.insert(p).second) out.push_back(p);
  }
  return out;
}

// The tool's manager handing every event message to a publisher on the
// broker, the analyzer on a pseudo-terminal. The publisher is destroyed last:
// the manager's reader may still report when the peer goes.
struct PublishingTool {
  explicit PublishingTool(const Broker& broker) : publisher(start_publisher(settings_for(broker.url()))) {
    manager.set_event_observer([this](const Json& message, const std::shared_ptr<const std::string>& text) {
      publisher->offer(message, text);
    });
  }
  std::unique_ptr<MqttPublisher> publisher;
  test::TempDir dir{"qv_mqtt_tool"};
  DeviceManager manager{dir.path()};
  test::AnalyzerPeer peer;
};

TEST(MqttBrokerTest, event_messages_arrive_on_their_topics_in_order_with_the_live_channel_text) {
  Broker broker;
  Subscriber all(broker, "plant/rig/#", "reader");
  PublishingTool tool(broker);
  auto& publisher = tool.publisher;
  DeviceManager& manager = tool.manager;
  test::AnalyzerPeer& peer = tool.peer;
  ASSERT_TRUE(eventually([&] { return publisher->status().connected; }));

  ASSERT_TRUE(manager.connect_primary(peer.port(), "usb"));
  ASSERT_TRUE(manager.get_device_info());
  for (int i = 1; i <= 200; ++i) {
    manager._on_line(std::to_string(1000 * i) + ",12.34567,45.6789,30.0,35.5,28.0");
  }
  ModbusMeasurement modbus;
  modbus.received_at = Clock::now();
  modbus.water_cut_pct = 12.345678;
  modbus.device_online = true;
  manager._on_modbus_measurement(modbus);
  manager.connect_hart("/dev/qv-no-such-port");

  ASSERT_TRUE(all.wait_for_payloads("plant/rig/text/measurement", 200));
  EXPECT_EQ(all.payloads("plant/rig/text/measurement"), expected_measurements(manager));
  ASSERT_TRUE(all.wait_for_payloads("plant/rig/modbus/measurement", 1));
  EXPECT_EQ(all.payloads("plant/rig/modbus/measurement").front(),
            to_event_json(events::modbus_measurement(modbus.to_dict())));
  ASSERT_TRUE(all.wait_for_payloads("plant/rig/hart/connection", 1));
  EXPECT_EQ(all.payloads("plant/rig/hart/connection").front(),
            R"({"type": "hart_connection", "connected": false, "port": ""})");
  EXPECT_EQ(all.payloads("plant/rig/primary/connection").back(),
            to_event_json(events::connection(true, "usb", peer.port())));
  // Nothing the page alone needs: no terminal, log or streaming messages.
  for (const std::string& line : all.lines()) {
    EXPECT_TRUE(line.starts_with("plant/rig/text/measurement ") || line.starts_with("plant/rig/modbus/") ||
                line.starts_with("plant/rig/hart/") || line.starts_with("plant/rig/primary/connection ") ||
                line.starts_with("plant/rig/status "))
        << line;
  }

  // The retained status reaches a reader that comes later, with the identity.
  Subscriber later(broker, "plant/rig/status", "later");
  ASSERT_TRUE(later.wait_for_payloads("plant/rig/status", 1));
  const Json status = Json::parse(later.payloads("plant/rig/status").back());
  EXPECT_EQ(status["status"], "online");
  EXPECT_EQ(status["version"], VERSION);
  EXPECT_EQ(status["device_info"]["uid"], "0042-ABCD");
  EXPECT_EQ(status["device_info"]["product_name"], "QV-270-K");
  const MqttStatus shown = publisher->status();
  EXPECT_TRUE(shown.enabled);
  EXPECT_EQ(shown.broker, "mqtt://localhost:" + std::to_string(broker.port()) + "/plant");
  EXPECT_TRUE(eventually([&] { return publisher->status().queued == 0; }));
  EXPECT_EQ(publisher->status().dropped, 0u);
}

TEST(MqttBrokerTest, a_broker_down_for_30_s_loses_nothing_within_the_bound_and_the_links_keep_their_pace) {
  Broker broker;
  auto keeper = std::make_unique<Subscriber>(broker, "plant/rig/text/measurement", "keeper", true);
  PublishingTool tool(broker);
  auto& publisher = tool.publisher;
  DeviceManager& manager = tool.manager;
  test::AnalyzerPeer& peer = tool.peer;
  ASSERT_TRUE(eventually([&] { return publisher->status().connected; }));
  ASSERT_TRUE(manager.connect_primary(peer.port(), "usb"));
  manager.start_streaming(1);
  ASSERT_TRUE(keeper->wait_for_payloads("plant/rig/text/measurement", 2));

  broker.stop();
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !publisher->status().connected; }));
  const std::size_t polls_before = peer.count("log csv");
  std::this_thread::sleep_until(stopped_at + 30s);
  const MqttStatus during = publisher->status();
  EXPECT_FALSE(during.connected);
  EXPECT_GE(during.queued, 20u);
  EXPECT_FALSE(during.last_error.empty());
  broker.start();

  ASSERT_TRUE(eventually([&] { return publisher->status().connected; }, 60s));
  manager.stop_streaming();
  const std::vector<std::string> expected = expected_measurements(manager);
  ASSERT_TRUE(eventually(
      [&] { return without_repeats(keeper->payloads("plant/rig/text/measurement")).size() >= expected.size(); },
      30s));
  EXPECT_EQ(without_repeats(keeper->payloads("plant/rig/text/measurement")), expected);
  EXPECT_EQ(publisher->status().dropped, 0u);

  // The streaming poller kept sending once a second while the broker was
  // away: no poll waited on the publisher's reconnects (each gap has room
  // for a stall of a loaded machine, not for the reconnects' pauses of 2 s on).
  const auto polls = peer.received();
  EXPECT_GE(peer.count("log csv") - polls_before, 25u);
  for (std::size_t i = 1; i < polls.size(); ++i) {
    if (polls[i].command != "log csv" || polls[i - 1].command != "log csv") continue;
    EXPECT_LT(polls[i].at - polls[i - 1].at, 2500ms) << "poll " << i;
  }
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime has it; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
// The sanitizer's quarantine keeps freed memory resident: count what is allocated.
std::size_t memory_in_use() { return __sanitizer_get_current_allocated_bytes(); }
#else
// Resident memory of this process, in bytes.
std::size_t memory_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
#endif

void offer_measurements(MqttPublisher& publisher, int count, std::size_t size) {
  for (int i = 0; i < count; ++i) {
    Json message = Json::object();
    message["type"] = "measurement";
    message["status"] = std::string(size, 'x') + std::to_string(i);
    publisher.offer(message, std::make_shared<const std::string>(to_event_json(message)));
  }
}

TEST(MqttBrokerTest, a_broker_that_stops_reading_keeps_the_queue_and_the_memory_bounded) {
  // One that accepts the connection and never reads a byte of it ...
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  const int silent_port = test::free_port();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(silent_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  {
    auto publisher = start_publisher(settings_for("mqtt://127.0.0.1:" + std::to_string(silent_port) + "/p", 100));
    offer_measurements(*publisher, 10000, 100);
    const MqttStatus status = publisher->status();
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.queued, 100u);
    EXPECT_EQ(status.dropped, 9900u);
  }
  ::close(silent);

  // ... and a broker that stops reading once connected: its socket fills,
  // no acknowledgement comes back, and the rest waits in the bounded queue.
  Broker broker;
  auto publisher = start_publisher(settings_for(broker.url(), 1000));
  ASSERT_TRUE(eventually([&] { return publisher->status().connected; }));
  ::kill(broker.pid(), SIGSTOP);
  const std::size_t before = memory_in_use();
  constexpr int COUNT = 100000;
  offer_measurements(*publisher, COUNT, 1000);  // 100 MB if nothing were dropped
  const std::size_t after = memory_in_use();
  const std::size_t grown = after - std::min(before, after);
  ASSERT_TRUE(eventually([&] { return publisher->status().dropped >= COUNT - 1000; }));
  const MqttStatus status = publisher->status();
  EXPECT_EQ(status.queued, 1000u);
  EXPECT_EQ(status.dropped, static_cast<std::uint64_t>(COUNT - 1000));
  EXPECT_LT(grown, 30u << 20) << "memory grew by " << grown;
  ::kill(broker.pid(), SIGCONT);
}

TEST(MqttBrokerTest, a_refused_password_is_reported_and_retried_with_back_off) {
  const test::TempDir dir{"qv_mqtt_pw"};
  const std::filesystem::path passwords = dir.path() / "passwords";
  ASSERT_EQ(std::system(("mosquitto_passwd -c -b " + passwords.string() + " tool right-secret").c_str()), 0);
  Broker broker({"allow_anonymous false", "password_file " + passwords.string()});

  MqttSettings wrong = settings_for(broker.url());
  wrong.username = "tool";
  wrong.password = "wrong-secret";
  auto refused = start_publisher(wrong);
  ASSERT_TRUE(eventually([&] { return !refused->status().last_error.empty(); }));
  const auto first_refusal = std::chrono::steady_clock::now();
  EXPECT_NE(refused->status().last_error.find("not authorised"), std::string::npos) << refused->status().last_error;
  EXPECT_EQ(refused->status().last_error.find("wrong-secret"), std::string::npos);
  // Attempts 1 s, 2 s and 4 s apart: three more within 7.5 s, not a storm.
  std::this_thread::sleep_until(first_refusal + 7500ms);
  const auto connections = [&] {
    const std::string log = broker.log();
    std::size_t count = 0;
    for (auto at = log.find("New connection from"); at != std::string::npos; at = log.find("New connection from", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_GE(connections(), 3u);
  EXPECT_LE(connections(), 5u);
  EXPECT_FALSE(refused->status().connected);
  refused.reset();

  MqttSettings right = wrong;
  right.password = "right-secret";
  auto accepted = start_publisher(right);
  EXPECT_TRUE(eventually([&] { return accepted->status().connected; }));
  EXPECT_EQ(accepted->status().last_error, "");
}

// Certificate authorities of the test's own, broker certificates for
// "localhost" and client certificates, each signed by one of them.
struct Certificates {
  test::TempDir temp{"qv_mqtt_tls"};
  std::filesystem::path dir = temp.path();
  std::filesystem::path ca(const std::string& name) const { return dir / (name + "_ca.pem"); }
  std::filesystem::path cert(const std::string& name) const { return dir / (name + "_broker.pem"); }
  std::filesystem::path key(const std::string& name) const { return dir / (name + "_broker.key"); }
  std::filesystem::path client_cert(const std::string& name) const { return dir / (name + "_client.pem"); }
  std::filesystem::path client_key(const std::string& name) const { return dir / (name + "_client.key"); }
  std::filesystem::path encrypted_client_key(const std::string& name) const {
    return dir / (name + "_client_encrypted.key");
  }

  void make(const std::string& name) const {
    const std::string d = dir.string() + "/" + name;
    const std::string script =
        "set -e; cd " + dir.string() + "; " +
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + "-ca -keyout " + d +
        "_ca.key -out " + d + "_ca.pem 2>/dev/null; " +
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "_broker.key -out " + d +
        "_broker.csr 2>/dev/null; " +
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > " + d + "_ext.cnf; " +
        "openssl x509 -req -days 2 -in " + d + "_broker.csr -CA " + d + "_ca.pem -CAkey " + d +
        "_ca.key -CAcreateserial -extfile " + d + "_ext.cnf -out " + d + "_broker.pem 2>/dev/null; " +
        "openssl req -newkey rsa:2048 -nodes -subj /CN=tool -keyout " + d + "_client.key -out " + d +
        "_client.csr 2>/dev/null; " +
        "openssl x509 -req -days 2 -in " + d + "_client.csr -CA " + d + "_ca.pem -CAkey " + d +
        "_ca.key -CAcreateserial -out " + d + "_client.pem 2>/dev/null; " +
        "openssl pkey -in " + d + "_client.key -aes256 -passout pass:secret -out " + d + "_client_encrypted.key";
    if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl failed");
  }
};

TEST(MqttBrokerTest, tls_verifies_the_broker_against_the_given_authority) {
  Certificates certs;
  certs.make("plant");
  certs.make("stranger");
  const auto tls_broker = [&](const std::string& signer) {
    return std::make_unique<Broker>(std::vector<std::string>{"allow_anonymous true"},
                                    std::vector<std::string>{"certfile " + certs.cert(signer).string(),
                                                             "keyfile " + certs.key(signer).string()});
  };
  auto trusted = tls_broker("plant");
  MqttSettings settings = settings_for(trusted->url("plant", true));
  settings.ca_file = certs.ca("plant").string();
  auto publisher = start_publisher(settings);
  ASSERT_TRUE(eventually([&] { return publisher->status().connected; })) << publisher->status().last_error;
  offer_measurements(*publisher, 5, 10);
  EXPECT_TRUE(eventually([&] { return publisher->status().queued == 0; }));
  publisher.reset();

  auto impostor = tls_broker("stranger");
  settings.broker = *parse_broker_url(impostor->url("plant", true));
  publisher = start_publisher(settings);
  ASSERT_TRUE(eventually([&] { return !publisher->status().last_error.empty(); }));
  EXPECT_FALSE(publisher->status().connected);
  EXPECT_NE(publisher->status().last_error.find("certificate verify failed"), std::string::npos)
      << publisher->status().last_error;
}

// A broker that takes only clients with a certificate of its authority. The
// tool's own certificate gets it in; without ca_file the broker is checked
// against the system's authorities, which do not know the test's own, so that
// attempt gets as far as the broker's certificate and fails there.
TEST(MqttBrokerTest, a_client_certificate_is_presented_with_or_without_ca_file) {
  Certificates certs;
  certs.make("plant");
  Broker broker(std::vector<std::string>{"allow_anonymous true"},
                std::vector<std::string>{"certfile " + certs.cert("plant").string(),
                                         "keyfile " + certs.key("plant").string(),
                                         "cafile " + certs.ca("plant").string(), "require_certificate true"});
  MqttSettings settings = settings_for(broker.url("plant", true));
  settings.ca_file = certs.ca("plant").string();
  auto without_certificate = start_publisher(settings);
  ASSERT_TRUE(eventually([&] { return !without_certificate->status().last_error.empty(); }));
  EXPECT_FALSE(without_certificate->status().connected);
  without_certificate.reset();

  settings.cert_file = certs.client_cert("plant").string();
  settings.key_file = certs.client_key("plant").string();
  auto publisher = start_publisher(settings);
  EXPECT_TRUE(eventually([&] { return publisher->status().connected; })) << publisher->status().last_error;
  publisher.reset();

  // No terminal prompt for a pass phrase: the key is refused, and said to be.
  settings.key_file = certs.encrypted_client_key("plant").string();
  publisher = start_publisher(settings);
  ASSERT_TRUE(eventually([&] { return !publisher->status().last_error.empty(); }));
  EXPECT_FALSE(publisher->status().connected);
  EXPECT_NE(publisher->status().last_error.find("the client key file is encrypted"), std::string::npos)
      << publisher->status().last_error;
  publisher.reset();

  settings.key_file = certs.client_key("plant").string();
  settings.ca_file.clear();
  publisher = start_publisher(settings);
  ASSERT_TRUE(eventually([&] { return !publisher->status().last_error.empty(); }));
  EXPECT_FALSE(publisher->status().connected);
  EXPECT_NE(publisher->status().last_error.find("certificate verify failed"), std::string::npos)
      << publisher->status().last_error;
}

}  // namespace
}  // namespace qv::mqtt
