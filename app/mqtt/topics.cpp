/*
 * Looks up topics in the TOPICS table and builds the topic names and status texts from it and the
 * caller's values.
 */
#include "mqtt/topics.hpp"

namespace qv::mqtt {

// The enum value is the index, so TOPICS must keep the order of Topic.
const TopicEntry& entry_of(Topic topic) { return TOPICS[static_cast<std::size_t>(topic)]; }

std::optional<Topic> topic_for_event(std::string_view type) {
  for (const TopicEntry& entry : TOPICS) {
    // The status entry has an empty event type; without the first test an empty `type` would match
    // it.
    if (!entry.event_type.empty() && entry.event_type == type) return entry.topic;
  }
  return std::nullopt;
}

// Prefix "a", name "b" and hart_data give "a/b/hart/data".
std::string topic_name(std::string_view prefix, std::string_view name, Topic topic) {
  std::string out(prefix);
  out += '/';
  out += name;
  out += '/';
  out += entry_of(topic).suffix;
  return out;
}

std::string online_status(std::string_view version, const std::optional<Json>& device_info) {
  Json status = Json::object();
  status["status"] = "online";
  status["version"] = version;
  status["device_info"] = device_info ? *device_info : Json(nullptr);
  return to_event_json(status);
}

std::string offline_status(std::string_view version) {
  Json status = Json::object();
  status["status"] = "offline";
  status["version"] = version;
  return to_event_json(status);
}

}  // namespace qv::mqtt
