#include "collect/mqtt_sink.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "collect/log.h"
#include "collect/outbox.h"
#include "collect/stream_sink.h"

namespace ravodur::collect {

namespace {

constexpr double kLongestPause = 5;
constexpr double kAckPatience = 10;

double Monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Why the broker's CONNACK refused the connection (MQTT 3.1.1 codes).
std::string Refusal(int rc) {
  switch (rc) {
    case 1:
      return "the broker refused the protocol version";
    case 2:
      return "the broker refused the client id";
    case 3:
      return "the broker is unavailable";
    case 4:
      return "the broker refused the login: bad user name or password";
    case 5:
      return "the broker refused the login: not authorised";
    default:
      return std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
  }
}

// A TLS file the library would reject with only "invalid arguments".
void CheckReadable(const char* key, const std::string& name) {
  if (name.empty() || std::ifstream(name)) return;
  throw std::runtime_error(std::string("mqtt: ") + key + " " + name +
                           " cannot be read: " + std::strerror(errno));
}

struct Library {
  Library() { mosquitto_lib_init(); }
};

}  // namespace

MqttSink::MqttSink(Options options) : options_(std::move(options)) {
  static Library library;
  client_ = mosquitto_new(options_.client_id.c_str(), true, this);
  if (client_ == nullptr) throw std::runtime_error("MQTT: cannot make a client");
  mosquitto_connect_callback_set(client_, &OnConnect);
  mosquitto_disconnect_callback_set(client_, &OnDisconnect);
  mosquitto_publish_callback_set(client_, &OnPublish);
  mosquitto_max_inflight_messages_set(client_, static_cast<unsigned>(options_.max_in_flight));
  mosquitto_log_callback_set(client_, &OnLog);
  mosquitto_will_set(client_, options_.status_topic.c_str(), 7, "offline", 1, true);
  if (!options_.username.empty())
    mosquitto_username_pw_set(client_, options_.username.c_str(),
                              options_.password.empty() ? nullptr : options_.password.c_str());
  if (options_.tls) {
    CheckReadable("ca_file", options_.ca_file);
    CheckReadable("cert_file", options_.cert_file);
    CheckReadable("key_file", options_.key_file);
    auto name = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    const char* ca_path = options_.ca_file.empty() ? "/etc/ssl/certs" : nullptr;
    if (mosquitto_tls_set(client_, name(options_.ca_file), ca_path, name(options_.cert_file),
                          name(options_.key_file), nullptr) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error(
          "mqtt: the TLS settings were refused (a client certificate needs "
          "both cert_file and key_file)");
    // The server's certificate is checked, and so is the name it is for.
    mosquitto_tls_opts_set(client_, 1 /* SSL_VERIFY_PEER */, nullptr, nullptr);
    mosquitto_tls_insecure_set(client_, false);
  }
  if (!options_.outbox_path.empty()) outbox_ = std::make_unique<Outbox>(options_.outbox_path);
  Connect(Monotonic());
}

MqttSink::~MqttSink() {
  if (connected_) {
    mosquitto_publish(client_, nullptr, options_.status_topic.c_str(), 7, "offline", 1, true);
    mosquitto_loop(client_, 0, 1);
    mosquitto_disconnect(client_);
  }
  mosquitto_destroy(client_);
}

void MqttSink::OnConnect(mosquitto*, void* self, int rc) {
  auto* s = static_cast<MqttSink*>(self);
  s->connecting_ = false;
  if (rc != 0) {
    s->lost_ = true;
    s->Report(Refusal(rc));
    s->said_away_ = true;
    return;
  }
  if (!s->problem_.empty()) {
    s->problem_.clear();
    if (s->options_.report) s->options_.report("connected");
  }
  if (s->log_ != nullptr)
    s->log_->Info(s->connections_ == 0 ? "mqtt broker connected" : "mqtt broker back",
                  {{"broker", s->options_.host + ":" + std::to_string(s->options_.port)},
                   {"queued", uint64_t(s->queued())}});
  s->said_away_ = false;
  s->connected_ = true;
  s->last_ack_ = s->now_;
  ++s->connections_;
  s->pause_ = 0.1;
  mosquitto_publish(s->client_, nullptr, s->options_.status_topic.c_str(), 6, "online", 1, true);
}

void MqttSink::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR) return;
  auto* s = static_cast<MqttSink*>(self);
  const std::string_view line(text);
  // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify
  // failed": the first of an attempt is the cause, its last field the words.
  if (line.starts_with("OpenSSL Error") && s->tls_error_.empty()) {
    const size_t colon = line.rfind(':');
    s->tls_error_ = std::string(line.substr(colon == line.npos ? 0 : colon + 1));
  }
  if (line.find("host name verification failed") != line.npos) s->name_mismatch_ = true;
}

void MqttSink::Report(const std::string& what) {
  if (what == problem_) return;
  problem_ = what;
  if (options_.report) options_.report(what);
}

void MqttSink::Failed() {
  if (name_mismatch_)
    Report("TLS handshake failed: the server's certificate is not for " + options_.host);
  else if (!tls_error_.empty())
    Report("TLS handshake failed: " + tls_error_);
  tls_error_.clear();
  name_mismatch_ = false;
}

void MqttSink::OnDisconnect(mosquitto*, void* self, int) {
  static_cast<MqttSink*>(self)->lost_ = true;
}

void MqttSink::OnPublish(mosquitto*, void* self, int mid) {
  auto* s = static_cast<MqttSink*>(self);
  const auto it = s->in_flight_.find(mid);
  if (it == s->in_flight_.end()) return;
  const uint64_t seq = it->second;
  s->in_flight_.erase(it);
  s->last_ack_ = s->now_;
  if (seq < s->first_seq_ || seq - s->first_seq_ >= s->queue_.size()) return;
  s->queue_[seq - s->first_seq_].acked = true;
  while (!s->queue_.empty() && s->queue_.front().acked) {
    s->queue_.pop_front();
    ++s->first_seq_;
    ++s->delivered_;
    if (s->sent_ > 0) --s->sent_;
  }
}

void MqttSink::Enqueue(std::string topic, std::string payload) {
  if (queue_.size() + queued_in_file() + spill_.size() >= options_.max_queued) {
    ++dropped_;
    // The oldest makes room unless it is on the wire; then the newest goes.
    if (sent_ > 0) return;
    if (!queue_.empty()) {
      queue_.pop_front();
      ++first_seq_;
    } else if (queued_in_file() > 0) {
      try {
        outbox_->DropOldest();
      } catch (const std::exception& e) {
        OutboxFailed(e);
        return;  // the newest goes instead
      }
    } else if (!spill_.empty()) {
      spill_.erase(spill_.begin());
    }
  }
  // Past what memory holds, messages wait in the file; once they do, every
  // newer one follows them there, so that the order holds.
  if (outbox_ &&
      (outbox_->size() > 0 || !spill_.empty() || queue_.size() >= options_.memory_queued)) {
    spill_.emplace_back(std::move(topic), std::move(payload));
    return;
  }
  queue_.push_back({std::move(topic), std::move(payload), false});
}

void MqttSink::Spill() {
  if (spill_.empty()) return;
  try {
    outbox_->Append(spill_);
    spill_.clear();
  } catch (const std::exception& e) {
    OutboxFailed(e);
  }
}

void MqttSink::OutboxFailed(const std::exception& e) {
  outbox_error_ = e.what();
}

void MqttSink::RaiseOutboxFailure() const {
  if (!outbox_error_.empty())
    throw std::runtime_error("mqtt: the outbox could not be written: " + outbox_error_);
}

size_t MqttSink::KeepQueued() {
  if (!outbox_) return 0;
  size_t moved = 0;
  std::vector<Outbox::Message> ahead;
  for (const Message& m : queue_)
    if (!m.acked) ahead.emplace_back(m.topic, m.payload);
  try {
    outbox_->PushAhead(ahead);
    moved += ahead.size();
    first_seq_ += queue_.size();
    queue_.clear();
    in_flight_.clear();
    sent_ = 0;
  } catch (const std::exception& e) {
    OutboxFailed(e);
  }
  const size_t behind = spill_.size();
  Spill();
  if (spill_.empty()) moved += behind;
  return moved;
}

void MqttSink::Refill() {
  if (!outbox_ || queue_.size() >= options_.memory_queued / 2) return;
  const size_t room = options_.memory_queued - queue_.size();
  if (outbox_->size() > 0) {
    try {
      for (auto& [topic, payload] : outbox_->Take(room))
        queue_.push_back({std::move(topic), std::move(payload), false});
    } catch (const std::exception& e) {
      OutboxFailed(e);
    }
    return;
  }
  // What the file could not take follows what it held.
  const size_t n = std::min(room, spill_.size());
  for (size_t i = 0; i < n; ++i)
    queue_.push_back({std::move(spill_[i].first), std::move(spill_[i].second), false});
  spill_.erase(spill_.begin(), spill_.begin() + static_cast<long>(n));
}

void MqttSink::Write(std::span<const Sample> samples) {
  for (size_t i = 0; i < samples.size();) {
    const Sample& s = samples[i];
    // An array tag is one message with all its values.
    if (s.elements > 1 && s.element == 0 && s.base != nullptr && i + s.elements <= samples.size()) {
      Enqueue("ravodur/" + *s.plc + "/" + *s.base, TagJson(samples.subspan(i, s.elements)));
      i += s.elements;
      continue;
    }
    Enqueue("ravodur/" + *s.plc + "/" + *s.tag, SampleJson(s));
    ++i;
  }
  Spill();
  Send();
  RaiseOutboxFailure();
}

void MqttSink::PlcStatus(const std::string& plc, bool online) {
  Enqueue("ravodur/" + plc + "/status", online ? "online" : "offline");
  Spill();
  Send();
  RaiseOutboxFailure();
}

void MqttSink::Connect(double now) {
  ++attempts_;
  tls_error_.clear();
  name_mismatch_ = false;
  const int rc = connections_ == 0 && !lost_
                     ? mosquitto_connect_async(client_, options_.host.c_str(), options_.port, 10)
                     : mosquitto_reconnect_async(client_);
  lost_ = false;
  if (rc == MOSQ_ERR_SUCCESS) {
    connecting_ = true;
    retry_at_ = now + std::max(pause_, 2.0);  // no CONNACK by then: try again
  } else {
    Failed();
    retry_at_ = now + pause_;
  }
  pause_ = std::min(kLongestPause, pause_ * 2);
}

void MqttSink::Lost(double now) {
  if (log_ != nullptr && !said_away_)
    log_->Warning(connected_ ? "mqtt broker lost" : "mqtt broker unreachable",
                  {{"broker", options_.host + ":" + std::to_string(options_.port)}});
  said_away_ = true;
  connected_ = false;
  connecting_ = false;
  lost_ = false;
  in_flight_.clear();
  sent_ = 0;  // whatever was not acknowledged goes again, in order
  retry_at_ = now + pause_;
  pause_ = std::min(kLongestPause, pause_ * 2);
}

void MqttSink::Send() {
  if (!connected_) return;
  Refill();
  while (sent_ < queue_.size() && in_flight_.size() < size_t(options_.max_in_flight)) {
    Message& m = queue_[sent_];
    int mid = 0;
    const int rc = mosquitto_publish(client_, &mid, m.topic.c_str(),
                                     static_cast<int>(m.payload.size()), m.payload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
      lost_ = true;
      return;
    }
    in_flight_[mid] = first_seq_ + sent_;
    ++sent_;
  }
}

void MqttSink::Tick(double now) {
  Turn(now);
  RaiseOutboxFailure();
}

void MqttSink::Turn(double now) {
  now_ = now;
  // The library's loop costs several system calls a turn: acknowledgements
  // are taken in bunches, every 2 ms at most.
  if ((connected_ || connecting_) && now - last_loop_ >= 0.002) {
    last_loop_ = now;
    const int rc = mosquitto_loop(client_, 0, 1);
    // Any failure, and a socket the library closed without saying so
    // (MOSQ_ERR_NO_CONN), ends this connection.
    if (rc != MOSQ_ERR_SUCCESS) {
      lost_ = true;
      Failed();
    }
    // A broker that takes messages and never acknowledges them is as good
    // as gone.
    if (connected_ && !in_flight_.empty() && now - last_ack_ > kAckPatience) lost_ = true;
    if (connecting_ && !connected_ && now >= retry_at_) lost_ = true;
  }
  if (lost_) Lost(now);
  if (!connected_ && !connecting_ && now >= retry_at_) Connect(now);
  Send();
}

int MqttSink::MaxSleepMs() const {
  if (connected_ && (sent_ < queue_.size() || !in_flight_.empty() || queued_in_file() > 0))
    return 2;
  if (connected_) return 100;
  return 20;
}

SinkCounters MqttSink::Counters() const {
  SinkCounters c;
  c.name = "mqtt";
  c.queued = queued();
  c.written = delivered_;
  c.dropped = dropped_;
  c.connected = connected_;
  c.outbox = true;
  if (!outbox_error_.empty()) c.behind = "the outbox could not be written: " + outbox_error_;
  return c;
}

size_t MqttSink::queued() const {
  return queue_.size() + spill_.size() + queued_in_file();
}

size_t MqttSink::queued_in_file() const {
  return outbox_ ? static_cast<size_t>(outbox_->size()) : 0;
}

size_t MqttSink::queued_in_memory() const {
  return static_cast<size_t>(std::count_if(queue_.begin(), queue_.end(),
                                           [](const Message& m) { return !m.acked; })) +
         spill_.size();
}

void MqttSink::Flush() {
  const double end = Monotonic() + flush_seconds;
  while (queued() > 0 && Monotonic() < end) {
    Turn(Monotonic());
    std::this_thread::sleep_for(std::chrono::milliseconds(connected_ ? 1 : 20));
  }
  RaiseOutboxFailure();
}

}  // namespace ravodur::collect
