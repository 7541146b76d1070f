// The publisher's settings (address, file, variables, switch), its topics and
// its bounded outbox, without a broker.
#include "mqtt/mqtt_publisher.hpp"
#include "mqtt/mqtt_settings.hpp"
#include "mqtt/outbox.hpp"
#include "mqtt/settings_file.hpp"
#include "mqtt/topics.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace qv::mqtt {
namespace {

TEST(MqttSettingsTest, broker_addresses_are_read_or_refused) {
  struct Case {
    std::string url;
    bool ok;
    bool tls = false;
    std::string host = "";
    int port = 0;
    std::string prefix = "";
  };
  const std::vector<Case> cases = {
      {"mqtt://broker.plant/site", true, false, "broker.plant", 1883, "site"},
      {"mqtts://broker.plant/site", true, true, "broker.plant", 8883, "site"},
      {"mqtt://10.0.0.5:1884/plant/area1/", true, false, "10.0.0.5", 1884, "plant/area1"},
      {"mqtts://[fd00::1]:9000/p", true, true, "fd00::1", 9000, "p"},
      {"mqtt://[fd00::1]/p", true, false, "fd00::1", 1883, "p"},
      {"http://broker/site", false},
      {"MQTT://broker/site", false},
      {"mqtt://broker", false},
      {"mqtt://broker/", false},
      {"mqtt:///site", false},
      {"mqtt://:1883/site", false},
      {"mqtt://broker:/site", false},
      {"mqtt://broker:0/site", false},
      {"mqtt://broker:65536/site", false},
      {"mqtt://broker:12ab/site", false},
      {"mqtt://[fd00::1/site", false},
      {"mqtt://[fd00::1]x/site", false},
      {"mqtt://broker/site/+", false},
      {"mqtt://broker/si#te", false},
      // The broker refuses control characters, and a NUL would end every topic at the prefix.
      {std::string("mqtt://broker/site\0x", 20), false},
      {std::string("mqtt://bro\0ker/site", 20), false},
      {"mqtt://broker/si\tte", false},
      {"mqtt://broker/si\x7Fte", false},
      {"mqtt://broker/si\xC2\x85te", false},  // C1 control
      {"mqtt://broker/si\xC3(te", false},      // not UTF-8
      {"mqtt://broker/caf\xC3\xA9", true, false, "broker", 1883, "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    auto url = parse_broker_url(c.url);
    ASSERT_EQ(url.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_NE(url.error().text.find("refused"), std::string::npos) << c.url;
      continue;
    }
    EXPECT_EQ(url->tls, c.tls) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->prefix, c.prefix) << c.url;
  }
  EXPECT_EQ(parse_broker_url("mqtts://[fd00::1]/p")->text(), "mqtts://[fd00::1]:8883/p");
  EXPECT_EQ(parse_broker_url("mqtt://b:99/a/b/")->text(), "mqtt://b:99/a/b");
}

TEST(MqttSettingsTest, credentials_in_the_address_are_refused_without_repeating_them) {
  for (const char* url : {"mqtt://user:s3cret@broker/site", "mqtts://s3cret@broker:8883/site", "mqtt://:s3cret@b/p",
                          "mqtt://user:2024/s3cret@broker/site"}) {
    const auto parsed = parse_broker_url(url);
    ASSERT_FALSE(parsed.ok()) << url;
    EXPECT_NE(parsed.error().text.find("credentials"), std::string::npos);
    EXPECT_NE(parsed.error().text.find("QV270K_MQTT_PASSWORD"), std::string::npos);
    EXPECT_EQ(parsed.error().text.find("s3cret"), std::string::npos) << parsed.error().text;
  }
}

TEST(MqttSettingsTest, the_switch_takes_either_form_and_needs_its_address) {
  struct Case {
    std::vector<std::string_view> args;
    bool ok;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {{}, true, std::nullopt},
      {{"--no-browser"}, true, std::nullopt},
      {{"--mqtt=mqtt://b/p"}, true, "mqtt://b/p"},
      {{"--mqtt", "mqtt://b/p", "--no-gui"}, true, "mqtt://b/p"},
      {{"--mqtt=mqtt://a/p", "--mqtt", "mqtt://b/p"}, true, "mqtt://b/p"},
      {{"--mqtt="}, true, ""},
      {{"--mqttx=mqtt://b/p", "--MQTT=mqtt://b/p"}, true, std::nullopt},
      {{"--no-gui", "--mqtt"}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = find_mqtt_switch(c.args);
    ASSERT_EQ(found.ok(), c.ok) << ::testing::PrintToString(c.args);
    if (c.ok) {
      EXPECT_EQ(*found, c.url) << ::testing::PrintToString(c.args);
    }
  }
}

TEST(MqttSettingsTest, the_settings_file_takes_its_keys_and_refuses_others) {
  auto full = parse_settings_file(R"({"url": "mqtts://b/p", "name": "rig 7", "username": "u",
      "password": "pw", "ca_file": "/ca.pem", "cert_file": "/c.pem", "key_file": "/k.pem", "queue_limit": 50})");
  ASSERT_TRUE(full.ok()) << full.error().text;
  EXPECT_EQ(full->url, "mqtts://b/p");
  EXPECT_EQ(full->name, "rig 7");
  EXPECT_EQ(full->password, "pw");
  EXPECT_EQ(full->key_file, "/k.pem");
  EXPECT_EQ(full->queue_limit, 50u);
  EXPECT_TRUE(parse_settings_file("{}").ok());

  struct Refused {
    std::string text;
    std::string says;
  };
  const std::vector<Refused> refused = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"url": "mqtt://b/p",})", "not a JSON object"},
      {R"({"pasword": "x"})", "unknown key: pasword"},
      {R"({"password": 1234})", "password is not a text"},
      {R"({"queue_limit": 0})", "queue_limit"},
      {R"({"queue_limit": -5})", "queue_limit"},
      {R"({"queue_limit": 2.5})", "queue_limit"},
      {R"({"queue_limit": "100"})", "queue_limit"},
  };
  for (const Refused& r : refused) {
    const auto parsed = parse_settings_file(r.text);
    ASSERT_FALSE(parsed.ok()) << r.text;
    EXPECT_NE(parsed.error().text.find(r.says), std::string::npos) << parsed.error().text;
  }
  // A wrongly typed password is not echoed.
  EXPECT_EQ(parse_settings_file(R"({"password": ["s3cret"]})").error().text.find("s3cret"), std::string::npos);
}

TEST(MqttSettingsTest, the_switch_wins_over_the_variables_and_the_variables_over_the_file) {
  SettingsSources sources;
  sources.host_name = "lab/pc+1";
  EXPECT_FALSE(resolve_settings(sources)->has_value()) << "no address: the publisher stays off";

  sources.file.url = "mqtt://file-broker/filep";
  sources.file.username = "file-user";
  sources.file.password = "file-pw";
  auto settings = resolve_settings(sources);
  ASSERT_TRUE(settings.ok() && settings->has_value());
  EXPECT_EQ((*settings)->broker.host, "file-broker");
  EXPECT_EQ((*settings)->name, "lab_pc_1");
  EXPECT_EQ((*settings)->username, "file-user");
  EXPECT_EQ((*settings)->password, "file-pw");
  EXPECT_EQ((*settings)->queue_limit, DEFAULT_QUEUE_LIMIT);

  sources.switch_url = "mqtt://switch-broker/sw";
  sources.env_username = "env-user";
  sources.env_password = "env-pw";
  sources.file.name = "rig#7";
  sources.file.queue_limit = 7;
  settings = resolve_settings(sources);
  ASSERT_TRUE(settings.ok() && settings->has_value());
  EXPECT_EQ((*settings)->broker.host, "switch-broker");
  EXPECT_EQ((*settings)->broker.prefix, "sw");
  EXPECT_EQ((*settings)->name, "rig_7");
  EXPECT_EQ((*settings)->username, "env-user");
  EXPECT_EQ((*settings)->password, "env-pw");
  EXPECT_EQ((*settings)->queue_limit, 7u);

  struct Refused {
    std::function<void(SettingsSources&)> change;
    std::string says;
  };
  const std::vector<Refused> refused = {
      {[](SettingsSources& s) { s.switch_url = "mqtt://u:p@b/p"; }, "credentials"},
      {[](SettingsSources& s) { s.env_username.reset(), s.file.username.reset(); }, "without a user name"},
      {[](SettingsSources& s) { s.file.cert_file = "/c.pem"; }, "both cert_file and key_file"},
      {[](SettingsSources& s) { s.file.ca_file = "/ca.pem"; }, "mqtts://"},
  };
  for (const Refused& r : refused) {
    SettingsSources changed = sources;
    r.change(changed);
    const auto result = resolve_settings(changed);
    ASSERT_FALSE(result.ok()) << r.says;
    EXPECT_NE(result.error().text.find(r.says), std::string::npos) << result.error().text;
  }
}

TEST(MqttSettingsTest, names_become_one_topic_level) {
  EXPECT_EQ(topic_level("rig-7"), "rig-7");
  EXPECT_EQ(topic_level("a/b+c#d"), "a_b_c_d");
  EXPECT_EQ(topic_level(std::string("rig\0x", 5)), "rig_x");
  EXPECT_EQ(topic_level("a\tb\x7F\xC2\x9F"), "a_b__");
  EXPECT_EQ(topic_level("caf\xC3\xA9 \xE6\xB0\xB4"), "caf\xC3\xA9 \xE6\xB0\xB4");
  EXPECT_EQ(topic_level("a\xFF\xC3"), "a__");
  EXPECT_EQ(topic_level(""), "qv270k");
  EXPECT_EQ(topic_name("plant/area", "rig", Topic::text_measurement), "plant/area/rig/text/measurement");
  EXPECT_EQ(topic_name("p", "n", Topic::status), "p/n/status");
}

TEST(MqttSettingsTest, each_event_kind_has_its_topic_or_none) {
  struct Case {
    std::string_view type;
    std::optional<Topic> topic;
  };
  const std::vector<Case> cases = {
      {"measurement", Topic::text_measurement}, {"modbus_measurement", Topic::modbus_measurement},
      {"hart_data", Topic::hart_data},          {"connection", Topic::primary_connection},
      {"hart_connection", Topic::hart_connection}, {"terminal", std::nullopt},
      {"error", std::nullopt},                  {"log_status", std::nullopt},
      {"streaming", std::nullopt},              {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(topic_for_event(c.type), c.topic) << c.type;
  EXPECT_TRUE(entry_of(Topic::status).retained);
  EXPECT_TRUE(entry_of(Topic::hart_connection).retained);
  EXPECT_FALSE(entry_of(Topic::text_measurement).retained);
}

TEST(MqttSettingsTest, status_texts_carry_the_version_and_the_identity) {
  EXPECT_EQ(online_status("1.2.3", std::nullopt), R"({"status": "online", "version": "1.2.3", "device_info": null})");
  Json identity = Json::object();
  identity["uid"] = "0042";
  EXPECT_EQ(online_status("1.2.3", identity),
            R"({"status": "online", "version": "1.2.3", "device_info": {"uid": "0042"}})");
  EXPECT_EQ(offline_status("1.2.3"), R"({"status": "offline", "version": "1.2.3"})");
}

TEST(MqttSettingsTest, the_status_route_shows_no_broker_while_off) {
  EXPECT_EQ(to_compact_json(MqttStatus{}.to_dict()),
            R"({"enabled":false,"connected":false,"broker":null,"queued":0,"dropped":0,"last_error":null})");
  const MqttStatus on{true, false, "mqtt://b:1883/p", 3, 2, "the broker refused"};
  EXPECT_EQ(to_compact_json(on.to_dict()),
            R"({"enabled":true,"connected":false,"broker":"mqtt://b:1883/p","queued":3,"dropped":2,)"
            R"("last_error":"the broker refused"})");
}

OutMessage numbered(int n) {
  return {Topic::text_measurement, std::make_shared<const std::string>(std::to_string(n))};
}

std::string payload_of(const std::optional<Outbox::Handed>& handed) {
  return handed ? *handed->message.payload : "none";
}

TEST(MqttOutboxTest, messages_leave_only_when_acknowledged_and_go_again_in_order_after_a_loss) {
  Outbox outbox(10);
  for (int n = 1; n <= 4; ++n) outbox.push(numbered(n));
  const auto first = outbox.hand_next();
  const auto second = outbox.hand_next();
  EXPECT_EQ(payload_of(first), "1");
  EXPECT_EQ(payload_of(second), "2");
  outbox.acknowledge(second->seq);  // out of order: harmless
  outbox.acknowledge(second->seq);  // twice: harmless
  EXPECT_EQ(outbox.size(), 3u);
  outbox.rewind();
  EXPECT_EQ(payload_of(outbox.hand_next()), "1");
  EXPECT_EQ(payload_of(outbox.hand_next()), "3");
  EXPECT_EQ(payload_of(outbox.hand_next()), "4");
  EXPECT_EQ(payload_of(outbox.hand_next()), "none");
  outbox.push(numbered(5));
  EXPECT_EQ(payload_of(outbox.hand_next()), "5");
  EXPECT_EQ(outbox.dropped(), 0u);
}

TEST(MqttOutboxTest, a_full_outbox_drops_its_oldest_and_counts_them) {
  Outbox outbox(3);
  for (int n = 1; n <= 3; ++n) outbox.push(numbered(n));
  const auto handed = outbox.hand_next();  // "1", with the broker
  outbox.push(numbered(4));                // drops "1"
  outbox.push(numbered(5));                // drops "2"
  EXPECT_EQ(outbox.size(), 3u);
  EXPECT_EQ(outbox.dropped(), 2u);
  outbox.acknowledge(handed->seq);  // already dropped: nothing else goes
  EXPECT_EQ(outbox.size(), 3u);
  EXPECT_EQ(payload_of(outbox.hand_next()), "3");
  for (int n = 6; n <= 1000; ++n) outbox.push(numbered(n));
  EXPECT_EQ(outbox.size(), 3u);
  EXPECT_EQ(outbox.dropped(), 997u);
  outbox.rewind();
  EXPECT_EQ(payload_of(outbox.hand_next()), "998");
}

class SettingsFileTest : public ::testing::Test {
 protected:
  test::TempDir temp{"qv_mqtt_settings"};
  std::filesystem::path dir = temp.path();
  std::filesystem::path file = dir / "mqtt.json";
  void write(mode_t mode) {
    std::ofstream(file) << R"({"url": "mqtt://b/p"})";
    ::chmod(file.c_str(), mode);
  }
};

TEST_F(SettingsFileTest, a_file_others_can_read_or_change_is_refused) {
  struct Case {
    mode_t mode;
    bool ok;
  };
  for (const Case c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false}, Case{0620, false},
                       Case{0602, false}, Case{0644, false}}) {
    write(c.mode);
    const auto text = read_private_file(file);
    ASSERT_EQ(text.ok(), c.ok) << std::oct << c.mode;
    if (c.ok) {
      EXPECT_EQ(**text, R"({"url": "mqtt://b/p"})");
    } else {
      EXPECT_NE(text.error().text.find("chmod 600"), std::string::npos) << text.error().text;
    }
  }
}

TEST_F(SettingsFileTest, a_missing_file_is_no_settings_and_a_folder_is_refused) {
  auto missing = read_private_file(dir / "none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  std::filesystem::create_directory(file);
  ::chmod(file.c_str(), 0700);
  EXPECT_FALSE(read_private_file(file).ok());
}

TEST_F(SettingsFileTest, the_file_lives_under_the_configuration_folder) {
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  EXPECT_EQ(settings_file_path(), dir / "qv270k" / "mqtt.json");
  ::setenv("XDG_CONFIG_HOME", "relative/not/taken", 1);
  ::setenv("HOME", dir.c_str(), 1);
  EXPECT_EQ(settings_file_path(), dir / ".config" / "qv270k" / "mqtt.json");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace qv::mqtt
