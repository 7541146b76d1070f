// The publisher on libmosquitto. Its one network thread owns the library's
// client object: it connects, polls the socket together with a wake-up pipe,
// hands queued messages over while connected and keeps the reconnection
// back-off. The links only append to the outbox under a short lock and write
// one byte to the pipe, so a slow or absent broker never holds them.
#include "mqtt/mqtt_publisher.hpp"

#include "mqtt/outbox.hpp"
#include "mqtt/topics.hpp"

#include <mosquitto.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qv::mqtt {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int KEEPALIVE_S = 20;
// A connection the broker has not accepted by then is given up.
constexpr auto CONNECT_TIMEOUT = 10s;
// Messages handed to the library and not yet acknowledged: the library's own
// queue has no bound, so ours keeps it short.
constexpr std::size_t MAX_IN_FLIGHT = 64;
constexpr int PACKETS_PER_TURN = 64;
constexpr int QOS = 1;
constexpr auto IDLE_TURN = 1000ms;  // keep-alive pings are sent between turns
// Debian's folder of trusted authorities, by hashed name as OpenSSL looks them up.
constexpr const char* SYSTEM_AUTHORITIES = "/etc/ssl/certs";

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

class MosquittoPublisher final : public MqttPublisher {
 public:
  MosquittoPublisher(MqttSettings settings, std::string version)
      : settings_(std::move(settings)), version_(std::move(version)), outbox_(settings_.queue_limit) {
    for (const TopicEntry& entry : TOPICS) {
      topics_[static_cast<std::size_t>(entry.topic)] = topic_name(settings_.broker.prefix, settings_.name, entry.topic);
    }
    client_id_ = "qv270k-" + settings_.name + "-" + std::to_string(::getpid());
  }

  ~MosquittoPublisher() override {
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    // No DISCONNECT: the broker sees the connection end and publishes the
    // last will, "offline".
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    for (int fd : wake_pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }

  Status begin() {
    if (::pipe2(wake_pipe_.data(), O_NONBLOCK | O_CLOEXEC) != 0) {
      return Error{std::string("cannot start the MQTT publisher: ") + std::strerror(errno)};
    }
    init_library_once();
    thread_ = std::thread([this] { run(); });
    return ok_status();
  }

  void offer(const Json& message, const std::shared_ptr<const std::string>& text) override {
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return;
    const auto& type_text = type->get_ref<const std::string&>();
    if (type_text == "device_info") {
      Json identity = Json::object();
      for (const auto& [key, value] : message.items()) {
        if (key != "type") identity[key] = value;
      }
      std::lock_guard lock(mutex_);
      device_info_ = std::move(identity);
      status_due_ = true;
    } else if (const auto topic = topic_for_event(type_text)) {
      std::lock_guard lock(mutex_);
      outbox_.push({*topic, text});
    } else {
      return;
    }
    wake();
  }

  MqttStatus status() const override {
    MqttStatus out;
    out.enabled = true;
    out.broker = settings_.broker.text();
    std::lock_guard lock(mutex_);
    out.connected = connected_;
    out.queued = outbox_.size();
    out.dropped = outbox_.dropped();
    out.last_error = last_error_;
    return out;
  }

 private:
  // ---- the network thread ----

  void run() {
    auto retry_wait = FIRST_RETRY;
    while (!stopping_) {
      if (open_session()) serve_session(retry_wait);
      if (stopping_) break;
      sleep_for(retry_wait);
      retry_wait = std::min(retry_wait * 2, std::chrono::seconds(LAST_RETRY));
    }
  }

  // A new client object for each attempt, so nothing of a lost connection's
  // library state (its unacknowledged messages) is sent twice by the library;
  // our outbox sends them again instead, in order.
  bool open_session() {
    refusal_.clear();
    library_error_.clear();
    mosq_ = mosquitto_new(client_id_.c_str(), true, this);
    if (mosq_ == nullptr) return fail_session("cannot create the MQTT client: out of memory");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq_, &on_connect);
    mosquitto_publish_callback_set(mosq_, &on_publish);
    mosquitto_log_callback_set(mosq_, &on_log);
    const std::string will = offline_status(version_);
    const std::string& status_topic = topics_[static_cast<std::size_t>(Topic::status)];
    int rc = mosquitto_will_set(mosq_, status_topic.c_str(), static_cast<int>(will.size()), will.data(), QOS, true);
    if (rc == MOSQ_ERR_SUCCESS && !settings_.username.empty()) {
      rc = mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                                     settings_.password.empty() ? nullptr : settings_.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && settings_.broker.tls) rc = set_tls();
    if (rc != MOSQ_ERR_SUCCESS) return fail_session(describe(rc));
    rc = mosquitto_connect_async(mosq_, settings_.broker.host.c_str(), settings_.broker.port, KEEPALIVE_S);
    if (rc != MOSQ_ERR_SUCCESS) return fail_session(describe(rc));
    return true;
  }

  // The broker's certificate is verified (chain and host name) against the
  // given authority, else against the system's. libmosquitto takes a client
  // certificate only together with a file or folder of authorities: without
  // ca_file, that is the system's folder.
  int set_tls() {
    const auto optional_path = [](const std::string& path) { return path.empty() ? nullptr : path.c_str(); };
    if (settings_.ca_file.empty()) mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    if (!settings_.ca_file.empty() || !settings_.cert_file.empty()) {
      const char* ca_file = optional_path(settings_.ca_file);
      const int rc = mosquitto_tls_set(mosq_, ca_file, ca_file ? nullptr : SYSTEM_AUTHORITIES,
                                       optional_path(settings_.cert_file), optional_path(settings_.key_file),
                                       &on_key_pass_phrase);
      if (rc != MOSQ_ERR_SUCCESS) return rc;
    }
    mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
    return mosquitto_tls_insecure_set(mosq_, false);
  }

  // Runs one connection until it ends or the publisher stops.
  void serve_session(std::chrono::seconds& retry_wait) {
    const auto give_up_at = SteadyClock::now() + CONNECT_TIMEOUT;
    while (!stopping_) {
      const int sock = mosquitto_socket(mosq_);
      if (sock < 0) {
        end_session("the connection to the MQTT broker was lost");
        return;
      }
      std::array<pollfd, 2> fds{{{sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                                 {wake_pipe_[0], POLLIN, 0}}};
      auto turn = IDLE_TURN;
      if (!session_connected_) {
        turn = std::min<std::chrono::milliseconds>(
            turn, std::chrono::duration_cast<std::chrono::milliseconds>(give_up_at - SteadyClock::now()) + 1ms);
      }
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(turn.count(), 0)));
      if (fds[1].revents != 0) drain_wake_pipe();
      int rc = MOSQ_ERR_SUCCESS;
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) rc = mosquitto_loop_read(mosq_, PACKETS_PER_TURN);
      if (rc == MOSQ_ERR_SUCCESS && (fds[0].revents & POLLOUT) != 0) {
        rc = mosquitto_loop_write(mosq_, PACKETS_PER_TURN);
      }
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
      if (rc == MOSQ_ERR_SUCCESS && session_connected_) {
        retry_wait = FIRST_RETRY;
        rc = hand_over();
        // Written now rather than after the next poll.
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, PACKETS_PER_TURN);
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        end_session(describe(rc));
        return;
      }
      if (!session_connected_ && SteadyClock::now() >= give_up_at) {
        end_session("the MQTT broker did not accept the connection within 10 s");
        return;
      }
    }
  }

  // The status when due, then queued messages while the window has room.
  int hand_over() {
    std::optional<std::string> status;
    {
      std::lock_guard lock(mutex_);
      if (status_due_) status = online_status(version_, device_info_);
      status_due_ = false;
    }
    if (status) {
      const std::string& topic = topics_[static_cast<std::size_t>(Topic::status)];
      const int rc =
          mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(status->size()), status->data(), QOS, true);
      if (rc != MOSQ_ERR_SUCCESS) return rc;
    }
    while (in_flight_.size() < MAX_IN_FLIGHT) {
      std::optional<Outbox::Handed> next;
      {
        std::lock_guard lock(mutex_);
        next = outbox_.hand_next();
      }
      if (!next) break;
      const std::string& topic = topics_[static_cast<std::size_t>(next->message.topic)];
      const std::string& payload = *next->message.payload;
      int mid = 0;
      const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                       QOS, entry_of(next->message.topic).retained);
      if (rc != MOSQ_ERR_SUCCESS) return rc;
      in_flight_[mid] = next->seq;
    }
    return MOSQ_ERR_SUCCESS;
  }

  bool fail_session(std::string error) {
    end_session(std::move(error));
    return false;
  }

  void end_session(std::string error) {
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    in_flight_.clear();
    session_connected_ = false;
    // The broker's own refusal or the library's report says more than the
    // return code that followed it.
    if (!refusal_.empty()) {
      error = refusal_;
    } else if (!library_error_.empty()) {
      error += ": " + library_error_;
    }
    std::lock_guard lock(mutex_);
    connected_ = false;
    last_error_ = std::move(error);
    outbox_.rewind();
  }

  // Waits out a reconnection pause; ends early only when stopping.
  void sleep_for(std::chrono::seconds pause) {
    const auto until = SteadyClock::now() + pause;
    while (!stopping_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left <= 0ms) return;
      pollfd fd{wake_pipe_[0], POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count()) + 1) > 0) drain_wake_pipe();
    }
  }

  void wake() {
    const char byte = 0;
    // A full pipe already wakes the thread.
    [[maybe_unused]] const ssize_t n = ::write(wake_pipe_[1], &byte, 1);
  }

  void drain_wake_pipe() {
    char buffer[256];
    while (::read(wake_pipe_[0], buffer, sizeof buffer) > 0) {
    }
  }

  static std::string describe(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
  }

  // ---- library callbacks, on the network thread ----

  static void on_connect(mosquitto*, void* self, int rc) {
    auto* publisher = static_cast<MosquittoPublisher*>(self);
    if (rc != 0) {
      publisher->refusal_ = std::string("the MQTT broker refused the connection: ") + mosquitto_connack_string(rc);
      return;
    }
    publisher->session_connected_ = true;
    std::lock_guard lock(publisher->mutex_);
    publisher->connected_ = true;
    publisher->last_error_.clear();
    publisher->status_due_ = true;
  }

  static void on_publish(mosquitto*, void* self, int mid) {
    auto* publisher = static_cast<MosquittoPublisher*>(self);
    const auto found = publisher->in_flight_.find(mid);
    if (found == publisher->in_flight_.end()) return;  // the status
    const std::uint64_t seq = found->second;
    publisher->in_flight_.erase(found);
    std::lock_guard lock(publisher->mutex_);
    publisher->outbox_.acknowledge(seq);
  }

  // Without this, OpenSSL asks for an encrypted key's pass phrase on the
  // terminal, and the network thread, and with it the tool's end, waits
  // there for good. The key is refused instead, and the status says why.
  static int on_key_pass_phrase(char*, int, int, void* client) {
    auto* publisher = static_cast<MosquittoPublisher*>(mosquitto_userdata(static_cast<mosquitto*>(client)));
    publisher->library_error_ = "the client key file is encrypted; give it without a pass phrase";
    return 0;
  }

  // Only the library's errors are kept (TLS failures say why here); its
  // messages never carry the password.
  static void on_log(mosquitto*, void* self, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || text == nullptr) return;
    auto* publisher = static_cast<MosquittoPublisher*>(self);
    if (publisher->library_error_.empty()) publisher->library_error_ = text;
  }

  const MqttSettings settings_;
  const std::string version_;
  std::array<std::string, TOPIC_COUNT> topics_;
  std::string client_id_;
  std::array<int, 2> wake_pipe_{-1, -1};
  std::atomic<bool> stopping_{false};

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  Outbox outbox_;
  std::optional<Json> device_info_;
  bool status_due_ = false;
  bool connected_ = false;
  std::string last_error_;

  // The network thread's own.
  mosquitto* mosq_ = nullptr;
  std::unordered_map<int, std::uint64_t> in_flight_;  // message id -> outbox number
  bool session_connected_ = false;
  std::string refusal_;
  std::string library_error_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<MqttPublisher>> MqttPublisher::start(MqttSettings settings, std::string tool_version) {
  auto publisher = std::make_unique<MosquittoPublisher>(std::move(settings), std::move(tool_version));
  if (auto started = publisher->begin(); !started) return started.error();
  return std::unique_ptr<MqttPublisher>(std::move(publisher));
}

}  // namespace qv::mqtt
