// What the publisher sends where: the topics under <prefix>/<name>/, the
// event messages each carries, and the status texts.
#pragma once

#include "common/json.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::mqtt {

enum class Topic : std::size_t {
  text_measurement,
  modbus_measurement,
  hart_data,
  primary_connection,
  hart_connection,
  status,
};
inline constexpr std::size_t TOPIC_COUNT = 6;

struct TopicEntry {
  Topic topic;
  std::string_view suffix;      // after <prefix>/<name>/
  std::string_view event_type;  // the live channel's message it carries; empty for status
  bool retained;                // a state a new subscriber wants at once
};

inline constexpr std::array<TopicEntry, TOPIC_COUNT> TOPICS = {{
    {Topic::text_measurement, "text/measurement", "measurement", false},
    {Topic::modbus_measurement, "modbus/measurement", "modbus_measurement", false},
    {Topic::hart_data, "hart/data", "hart_data", false},
    {Topic::primary_connection, "primary/connection", "connection", true},
    {Topic::hart_connection, "hart/connection", "hart_connection", true},
    {Topic::status, "status", "", true},
}};

const TopicEntry& entry_of(Topic topic);

// The topic that carries event messages of `type`; none for the others.
std::optional<Topic> topic_for_event(std::string_view type);

// <prefix>/<name>/<suffix>
std::string topic_name(std::string_view prefix, std::string_view name, Topic topic);

// The retained status, in the live channel's JSON form: {"status": "online",
// "version": ..., "device_info": {...} or null} while connected; the last
// will {"status": "offline", "version": ...}.
std::string online_status(std::string_view version, const std::optional<Json>& device_info);
std::string offline_status(std::string_view version);

}  // namespace qv::mqtt
