#include "mqtt/mqtt_settings.hpp"

#include "common/json.hpp"
#include "common/utf8.hpp"

#include <charconv>
#include <utility>

namespace qv::mqtt {
namespace {

constexpr std::string_view SWITCH = "--mqtt";
constexpr std::string_view PLAIN_SCHEME = "mqtt://";
constexpr std::string_view TLS_SCHEME = "mqtts://";

// The address itself is left out of the message; only the reason and the expected form are given.
Error url_error(std::string_view why) {
  return Error{"the MQTT broker address is refused: " + std::string(why) +
               " (expected mqtt://host[:port]/prefix or mqtts://host[:port]/prefix)"};
}

// The broker refuses a topic that is not UTF-8 or holds a control character
// (C0, DEL or C1), and libmosquitto would end a topic at a NUL: six topics
// would become one.
bool unfit_for_topic(char32_t c) { return c == INVALID_CODE_POINT || c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool has_unfit(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (unfit_for_topic(next_code_point(text, i))) return true;
  }
  return false;
}

std::optional<int> parse_port(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is not a digit, so "1884x" yields 1884 with end
  // short of the text's end; the end test refuses it. A number too large for int is caught through
  // ec.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

std::string BrokerUrl::text() const {
  const bool bare_ipv6 = host.find(':') != std::string::npos;
  std::string out(tls ? TLS_SCHEME : PLAIN_SCHEME);
  out += bare_ipv6 ? "[" + host + "]" : host;
  out += ':' + std::to_string(port) + '/' + prefix;
  return out;
}

Result<BrokerUrl> parse_broker_url(std::string_view url) {
  BrokerUrl out;
  if (url.starts_with(TLS_SCHEME)) {
    out.tls = true;
    out.port = 8883;
    url.remove_prefix(TLS_SCHEME.size());
  } else if (url.starts_with(PLAIN_SCHEME)) {
    url.remove_prefix(PLAIN_SCHEME.size());
  } else {
    return url_error("the scheme is not mqtt:// or mqtts://");
  }
  if (has_unfit(url)) {
    return url_error("it holds a control character or text that is not UTF-8");
  }
  // Only the fact is reported: the text before '@' may be a password. It is
  // looked for in the whole address, so that a password holding a '/' does not
  // pass for a host and port with a topic prefix, to be shown as the broker.
  if (url.find('@') != std::string_view::npos) {
    return Error{"the MQTT broker address is refused: it carries credentials; give the user name and password in "
                 "the settings file or in " +
                 std::string(USERNAME_VARIABLE) + " and " + std::string(PASSWORD_VARIABLE)};
  }
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? std::string_view{} : url.substr(slash + 1);
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return url_error("the IPv6 address has no closing bracket");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return url_error("text follows the IPv6 address");
    if (!rest.empty()) port_text = rest.substr(1);
    if (rest == ":") return url_error("the port is not a number from 1 to 65535");
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return url_error("the port is not a number from 1 to 65535");
    }
  }
  if (out.host.empty()) return url_error("the host is missing");
  if (!port_text.empty()) {
    const auto port = parse_port(port_text);
    if (!port) return url_error("the port is not a number from 1 to 65535");
    out.port = *port;
  }
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (prefix.empty()) return url_error("the topic prefix is missing");
  if (prefix.find_first_of("+#?") != std::string_view::npos) {
    return url_error("the topic prefix holds '+', '#' or '?'");
  }
  out.prefix = std::string(prefix);
  return out;
}

Result<FileSettings> parse_settings_file(std::string_view text) {
  // The false turns exceptions off: a syntax error comes back as a discarded value, tested next.
  const Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return Error{"the MQTT settings file is not a JSON object"};
  }
  FileSettings out;
  using Field = std::optional<std::string> FileSettings::*;
  // Maps each text key to the member it fills. A new text setting needs a field in FileSettings
  // and a row here, or its key is refused as unknown.
  static const std::pair<std::string_view, Field> text_keys[] = {
      {"url", &FileSettings::url},           {"name", &FileSettings::name},
      {"username", &FileSettings::username}, {"password", &FileSettings::password},
      {"ca_file", &FileSettings::ca_file},   {"cert_file", &FileSettings::cert_file},
      {"key_file", &FileSettings::key_file},
  };
  for (const auto& [key, value] : json.items()) {
    if (key == "queue_limit") {
      // Negative numbers and fractions are not unsigned in the JSON library's terms, so -5 and
      // 10.0 are both refused.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0) {
        return Error{"the MQTT settings file's queue_limit is not a whole number above 0"};
      }
      out.queue_limit = value.get<std::size_t>();
      continue;
    }
    bool known = false;
    for (const auto& [name, field] : text_keys) {
      if (key != name) continue;
      // The value is never repeated: it may be the password.
      if (!value.is_string()) return Error{"the MQTT settings file's " + key + " is not a text"};
      out.*field = value.get<std::string>();
      known = true;
    }
    if (!known) return Error{"the MQTT settings file has an unknown key: " + key};
  }
  return out;
}

Result<std::optional<std::string>> find_mqtt_switch(std::span<const std::string_view> args) {
  std::optional<std::string> url;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == SWITCH) {
      if (i + 1 == args.size()) return Error{"--mqtt needs the broker address: --mqtt=mqtt://host[:port]/prefix"};
      // Consumes the next argument whatever it looks like. When the switch is repeated, the last
      // address wins.
      url = std::string(args[++i]);
    } else if (arg.starts_with(SWITCH) && arg.size() > SWITCH.size() && arg[SWITCH.size()] == '=') {
      url = std::string(arg.substr(SWITCH.size() + 1));
    }
  }
  return url;
}

Result<std::optional<MqttSettings>> resolve_settings(const SettingsSources& sources) {
  const FileSettings& file = sources.file;
  const std::optional<std::string>& url = sources.switch_url ? sources.switch_url : file.url;
  // An empty optional inside a successful Result means "off", distinct from an error. The file's
  // other keys are not checked against each other in that case.
  if (!url) return std::optional<MqttSettings>{};
  auto broker = parse_broker_url(*url);
  if (!broker) return broker.error();
  MqttSettings out;
  out.broker = std::move(*broker);
  out.name = topic_level(file.name.value_or(sources.host_name));
  // User name and password are chosen separately, so one may come from a variable and the other
  // from the file. A variable present with an empty text still hides the file's value.
  out.username = sources.env_username.value_or(file.username.value_or(""));
  out.password = sources.env_password.value_or(file.password.value_or(""));
  if (out.username.empty() && !out.password.empty()) {
    return Error{"an MQTT password is given without a user name"};
  }
  out.ca_file = file.ca_file.value_or("");
  out.cert_file = file.cert_file.value_or("");
  out.key_file = file.key_file.value_or("");
  if (out.cert_file.empty() != out.key_file.empty()) {
    return Error{"the MQTT client certificate needs both cert_file and key_file"};
  }
  // key_file needs no test of its own: past the check above, it is empty exactly when cert_file
  // is.
  if (!out.broker.tls && (!out.ca_file.empty() || !out.cert_file.empty())) {
    return Error{"ca_file, cert_file and key_file need an mqtts:// broker address"};
  }
  out.queue_limit = file.queue_limit.value_or(DEFAULT_QUEUE_LIMIT);
  return std::optional<MqttSettings>(std::move(out));
}

std::string topic_level(std::string_view name) {
  if (name.empty()) return "qv270k";
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(name, i);
    const bool refused = unfit_for_topic(c) || c == '+' || c == '#' || c == '/';
    if (refused) {
      out += '_';
    } else {
      out.append(name.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace qv::mqtt
