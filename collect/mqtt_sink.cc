#include "collect/mqtt_sink.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <time.h>

#include "collect/clocks.h"
#include "collect/config.h"
#include "collect/log.h"
#include "collect/outbox.h"
#include "collect/stream_sink.h"
#include "ravodur/error.h"

namespace ravodur::collect {

namespace {

constexpr double kFirstPause = 0.1;
constexpr double kLongestPause = 5;
// A connection that held this long was no flap: the next one is tried
// after the first pause again.
constexpr double kSteadyConnection = 10;
// After this long away, what waits in memory goes to the outbox file (and
// what comes after follows it there): the most a crash can lose.
constexpr double kMemoryOnlyOutage = 1;
constexpr double kAckPatience = 10;
// How long a broker may take to say whether it kept its retained messages
// before they are published again anyway.
constexpr double kProbePatience = 5;
// The sequence number of a kept message that was dropped, never sent.
constexpr uint64_t kGone = UINT64_MAX;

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
  const int err = errno;
  throw Error::FromErrno(err, std::string("mqtt: ") + key + " " + name + " cannot be read");
}

struct Library {
  Library() { mosquitto_lib_init(); }
};

}  // namespace

MqttSink::MqttSink(Options options)
    : options_(std::move(options)),
      status_topic_(options_.status_topic.empty() ? options_.topic_prefix + "/status"
                                                  : options_.status_topic) {
  static Library library;
  client_ = mosquitto_new(options_.client_id.c_str(), true, this);
  if (client_ == nullptr) throw Error(errc::kStoreFailed, "MQTT: cannot make a client");
  mosquitto_connect_callback_set(client_, &OnConnect);
  mosquitto_disconnect_callback_set(client_, &OnDisconnect);
  mosquitto_publish_callback_set(client_, &OnPublish);
  mosquitto_subscribe_callback_set(client_, &OnSubscribe);
  mosquitto_message_callback_set(client_, &OnMessage);
  mosquitto_max_inflight_messages_set(client_, static_cast<unsigned>(options_.max_in_flight));
  mosquitto_log_callback_set(client_, &OnLog);
  mosquitto_will_set(client_, status_topic_.c_str(), 7, "offline", 1, true);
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
      throw Error(errc::kInvalidArgument,
                  "mqtt: the TLS settings were refused (a client certificate needs "
                  "both cert_file and key_file)");
    // The server's certificate is checked, and so is the name it is for.
    mosquitto_tls_opts_set(client_, 1 /* SSL_VERIFY_PEER */, nullptr, nullptr);
    mosquitto_tls_insecure_set(client_, false);
  }
  if (!options_.outbox_path.empty()) outbox_ = std::make_unique<Outbox>(options_.outbox_path);
  // What an earlier run left in the file comes first in the sequence.
  enqueued_ = InFile();
  // The first turn connects.
  worker_ = std::thread([this] { Work(); });
}

MqttSink::~MqttSink() {
  StopWorker();
  if (connected_) {
    mosquitto_publish(client_, nullptr, status_topic_.c_str(), 7, "offline", 1, true);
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
                   {"queued", uint64_t(s->Queued())}});
  s->said_away_ = false;
  s->connected_ = true;
  s->connected_at_ = s->now_;
  s->last_ack_ = s->now_;
  ++s->connections_;
  s->announce_ = true;
}

void MqttSink::PublishOnline() {
  mosquitto_publish(client_, nullptr, status_topic_.c_str(), 6, "online", 1, true);
}

void MqttSink::StartProbe() {
  // A PLC's status is this collector's alone (the collector's own status
  // topic may be shared by others of the same prefix), and saying it again
  // is harmless. One still waiting to go tells nothing: it will arrive.
  const uint64_t oldest_waiting = enqueued_ - std::min<uint64_t>(enqueued_, Queued());
  probe_topic_.clear();
  for (const auto& [topic, kept] : kept_) {
    if (topic.ends_with("/status") && kept.seq < oldest_waiting) {
      probe_topic_ = topic;
      probe_payload_ = kept.payload;
      break;
    }
  }
  // Without one, nothing was delivered that the broker could have lost.
  if (probe_topic_.empty()) return;
  probe_until_ = now_ + kProbePatience;
  probe_granted_ = 0;
  probe_answer_ = 0;
  if (mosquitto_subscribe(client_, &probe_mid_, probe_topic_.c_str(), 1) == MOSQ_ERR_SUCCESS)
    probe_ = Probe::kSubscribing;
  else
    Republish();
}

void MqttSink::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* s = static_cast<MqttSink*>(self);
  if (s->probe_ != Probe::kSubscribing || mid != s->probe_mid_) return;
  // A broker that will not let us read our own topic cannot tell.
  s->probe_granted_ = count < 1 || granted[0] > 2 ? -1 : 1;
}

void MqttSink::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* s = static_cast<MqttSink*>(self);
  if (s->probe_ == Probe::kNone || s->probe_topic_ != message->topic) return;
  // Only a copy the broker kept comes with the retain flag; our own
  // "online", passed on to us as a subscriber, comes without it.
  if (s->probe_answer_ == 0) s->probe_answer_ = message->retain ? 1 : -1;
}

void MqttSink::AfterCallbacks() {
  if (announce_) {
    announce_ = false;
    PublishOnline();
    if (connections_ > 1) StartProbe();
  }
  if (probe_ == Probe::kSubscribing && probe_granted_ != 0) {
    // The broker sends a topic's retained message right after the
    // subscription's acknowledgement (maybe read in the same turn), so
    // before anything published later.
    if (probe_granted_ < 0 || probe_answer_ != 0) {
      ProbeDone(probe_granted_ < 0 || probe_answer_ < 0);
    } else {
      mosquitto_publish(client_, nullptr, probe_topic_.c_str(),
                        static_cast<int>(probe_payload_.size()), probe_payload_.data(), 1, true);
      probe_ = Probe::kAwaiting;
    }
  }
  if (probe_ == Probe::kAwaiting && probe_answer_ != 0) ProbeDone(probe_answer_ < 0);
}

void MqttSink::ProbeDone(bool lost) {
  if (probe_ != Probe::kNone) mosquitto_unsubscribe(client_, nullptr, probe_topic_.c_str());
  probe_ = Probe::kNone;
  if (lost) Republish();
}

void MqttSink::Republish() {
  // Those waiting are the newest queued() messages.
  const uint64_t oldest_waiting = enqueued_ - std::min<uint64_t>(enqueued_, Queued());
  std::vector<std::pair<std::string, std::string>> again;
  for (const auto& [topic, kept] : kept_)
    if (kept.seq < oldest_waiting || kept.seq == kGone) again.emplace_back(topic, kept.payload);
  for (auto& [topic, payload] : again) Enqueue(std::move(topic), std::move(payload), true);
  republished_ += again.size();
  if (log_ != nullptr && !again.empty())
    log_->Info("mqtt broker lost its retained messages",
               {{"broker", options_.host + ":" + std::to_string(options_.port)},
                {"published_again", uint64_t(again.size())}});
  Spill();
}

bool MqttSink::Retained(const std::string& topic) const {
  // No tag may be called "status" (the configuration refuses it).
  return options_.retain || topic.ends_with("/status");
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

void MqttSink::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* s = static_cast<MqttSink*>(self);
  s->lost_ = true;
  if (s->lost_reason_.empty()) s->lost_reason_ = mosquitto_strerror(rc);
}

void MqttSink::OnPublish(mosquitto*, void* self, int mid) {
  auto* s = static_cast<MqttSink*>(self);
  const auto it = s->in_flight_.find(mid);
  if (it == s->in_flight_.end()) return;
  const uint64_t seq = it->second;
  s->in_flight_.erase(it);
  s->Acked(seq);
}

void MqttSink::Acked(uint64_t seq) {
  last_ack_ = now_;
  if (seq < first_seq_ || seq - first_seq_ >= queue_.size()) return;
  queue_[seq - first_seq_].acked = true;
  while (!queue_.empty() && queue_.front().acked) {
    queue_.pop_front();
    ++first_seq_;
    ++delivered_;
    if (sent_ > 0) --sent_;
  }
}

void MqttSink::Enqueue(std::string topic, std::string payload, bool keep) {
  if (keep) kept_[topic] = {payload, enqueued_};
  if (queue_.size() + InFile() + spill_.size() >= options_.max_queued) {
    ++dropped_;
    // The oldest makes room unless it is on the wire; then the newest goes
    // (and its kept copy is not waiting: it goes again after a loss).
    if (sent_ > 0) {
      if (keep) kept_[topic].seq = kGone;
      return;
    }
    if (!queue_.empty()) {
      queue_.pop_front();
      ++first_seq_;
    } else if (InFile() > 0) {
      try {
        outbox_->DropOldest();
      } catch (const std::exception& e) {
        OutboxFailed(e);
        if (keep) kept_[topic].seq = kGone;
        return;  // the newest goes instead
      }
    } else if (!spill_.empty()) {
      spill_.erase(spill_.begin());
    }
  }
  // Past what memory holds, messages wait in the file; once they do, every
  // newer one follows them there, so that the order holds.
  ++enqueued_;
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
    throw Error(errc::kStoreFailed, "mqtt: the outbox could not be written: " + outbox_error_);
}

size_t MqttSink::KeepQueued() {
  // Nothing may be taken back out of the file once it holds what waits.
  StopWorker();
  std::lock_guard lock(mutex_);
  if (!outbox_) return 0;
  const size_t before = InMemory();
  MoveToFile();
  return before - InMemory();
}

bool MqttSink::MoveToFile() {
  std::vector<Outbox::Message> ahead;
  for (const Message& m : queue_)
    if (!m.acked) ahead.emplace_back(m.topic, m.payload);
  try {
    outbox_->PushAhead(ahead);
    first_seq_ += queue_.size();
    queue_.clear();
    in_flight_.clear();
    sent_ = 0;
  } catch (const std::exception& e) {
    OutboxFailed(e);
    return false;
  }
  Spill();
  return spill_.empty();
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
  // The messages are made before the lock, which the sink's thread holds
  // while it sends.
  struct Made {
    std::string topic, payload;
    bool keep;
  };
  std::vector<Made> made;
  made.reserve(samples.size());
  const std::string& prefix = options_.topic_prefix;
  for (size_t i = 0; i < samples.size();) {
    const Sample& s = samples[i];
    // A value recorded only when it changes may not come again for hours.
    const bool keep = options_.retain && s.config != nullptr &&
                      (s.config->on_change || s.config->deadband.has_value());
    // An array tag is one message with all its values.
    if (s.elements > 1 && s.element == 0 && s.base != nullptr && i + s.elements <= samples.size()) {
      made.push_back(
          {prefix + "/" + *s.plc + "/" + *s.base, TagJson(samples.subspan(i, s.elements)), keep});
      i += s.elements;
      continue;
    }
    made.push_back({prefix + "/" + *s.plc + "/" + *s.tag, SampleJson(s), keep});
    ++i;
  }
  std::lock_guard lock(mutex_);
  // A thread at work comes round within milliseconds and sends these with
  // whatever else came meanwhile; one idling is woken.
  const bool idle = SleepMs() > 2;
  for (Made& m : made) Enqueue(std::move(m.topic), std::move(m.payload), m.keep);
  Spill();
  if (idle) wake_.notify_one();
  RaiseOutboxFailure();
}

void MqttSink::PlcStatus(const std::string& plc, bool online) {
  std::lock_guard lock(mutex_);
  Enqueue(options_.topic_prefix + "/" + plc + "/status", online ? "online" : "offline", true);
  Spill();
  wake_.notify_one();
  RaiseOutboxFailure();
}

void MqttSink::Connect(double now, std::unique_lock<std::mutex>& lock) {
  ++attempts_;
  tls_error_.clear();
  name_mismatch_ = false;
  const bool first = connections_ == 0 && !lost_;
  lost_ = false;
  // The library looks the host name up here, which may take many seconds;
  // the loop's calls must not wait for it. Only this thread uses the
  // library, and its callbacks come from mosquitto_loop, not from here.
  lock.unlock();
  const int rc = first ? mosquitto_connect_async(client_, options_.host.c_str(), options_.port, 10)
                       : mosquitto_reconnect_async(client_);
  lock.lock();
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
                  {{"broker", options_.host + ":" + std::to_string(options_.port)},
                   {"reason", lost_reason_.empty() ? "unknown" : lost_reason_}});
  lost_reason_.clear();
  // A connection that drops soon after it was made (a broker refusing a
  // publish, another client with the same id) is tried again ever later,
  // as a failed attempt is; only one that held starts from the first pause.
  if (connected_ && now - connected_at_ >= kSteadyConnection) pause_ = kFirstPause;
  said_away_ = true;
  connected_ = false;
  connecting_ = false;
  lost_ = false;
  in_flight_.clear();
  sent_ = 0;  // whatever was not acknowledged goes again, in order
  probe_ = Probe::kNone;
  announce_ = false;
  retry_at_ = now + pause_;
  pause_ = std::min(kLongestPause, pause_ * 2);
}

void MqttSink::Send() {
  if (!connected_) return;
  Refill();
  while (sent_ < queue_.size() && in_flight_.size() < size_t(options_.max_in_flight)) {
    Message& m = queue_[sent_];
    int mid = 0;
    const int rc =
        mosquitto_publish(client_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                          m.payload.data(), options_.qos, Retained(m.topic));
    if (rc != MOSQ_ERR_SUCCESS) {
      lost_ = true;
      if (lost_reason_.empty()) lost_reason_ = mosquitto_strerror(rc);
      return;
    }
    const uint64_t seq = first_seq_ + sent_++;
    // QoS 0 has no acknowledgement: a message handed to the socket is done
    // (the library says so from inside the publish, before its id is known).
    if (options_.qos == 0)
      Acked(seq);
    else
      in_flight_[mid] = seq;
  }
}

void MqttSink::Tick(double) {
  std::lock_guard lock(mutex_);
  RaiseOutboxFailure();
}

void MqttSink::Work() {
  const double cpu0 = ThreadCpuSeconds();
  std::unique_lock lock(mutex_);
  while (!stop_) {
    Turn(Monotonic(), lock);
    thread_cpu_ = ThreadCpuSeconds() - cpu0;
    turned_.notify_all();
    wake_.wait_for(lock, std::chrono::milliseconds(SleepMs()));
  }
  turned_.notify_all();
}

void MqttSink::StopWorker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void MqttSink::Turn(double now, std::unique_lock<std::mutex>& lock) {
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
      if (lost_reason_.empty()) lost_reason_ = mosquitto_strerror(rc);
      Failed();
    }
    // A broker that takes messages and never acknowledges them is as good
    // as gone.
    if (connected_ && !in_flight_.empty() && now - last_ack_ > kAckPatience) {
      lost_ = true;
      if (lost_reason_.empty()) lost_reason_ = "no acknowledgement in 10 s";
    }
    if (connecting_ && !connected_ && now >= retry_at_) {
      lost_ = true;
      if (lost_reason_.empty()) lost_reason_ = "no answer to the connection in time";
    }
  }
  if (connected_ && !lost_) AfterCallbacks();
  if (probe_ != Probe::kNone && connected_ && now >= probe_until_) ProbeDone(true);
  if (lost_) Lost(now);
  if (connected_)
    away_since_ = -1;
  else if (away_since_ < 0)
    away_since_ = now;
  if (!connected_ && outbox_ && now - away_since_ >= kMemoryOnlyOutage && outbox_error_.empty() &&
      !queue_.empty())
    MoveToFile();
  if (!connected_ && !connecting_ && now >= retry_at_ && !stop_) Connect(now, lock);
  Send();
}

int MqttSink::SleepMs() const {
  if (connected_ && (sent_ < queue_.size() || !in_flight_.empty() || InFile() > 0)) return 2;
  if (connected_) return 100;
  return 20;
}

SinkCounters MqttSink::Counters() const {
  std::lock_guard lock(mutex_);
  SinkCounters c;
  c.name = "mqtt";
  c.queued = Queued();
  c.written = delivered_;
  c.dropped = dropped_;
  c.connected = connected_;
  c.outbox = true;
  if (!outbox_error_.empty()) c.behind = "the outbox could not be written: " + outbox_error_;
  return c;
}

size_t MqttSink::Queued() const {
  return queue_.size() + spill_.size() + InFile();
}

size_t MqttSink::InFile() const {
  return outbox_ ? static_cast<size_t>(outbox_->size()) : 0;
}

size_t MqttSink::InMemory() const {
  return static_cast<size_t>(std::count_if(queue_.begin(), queue_.end(),
                                           [](const Message& m) { return !m.acked; })) +
         spill_.size();
}

void MqttSink::Flush() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(flush_seconds);
  std::unique_lock lock(mutex_);
  wake_.notify_one();
  while (Queued() > 0 && !stop_)
    if (turned_.wait_until(lock, end) == std::cv_status::timeout) break;
  RaiseOutboxFailure();
}

bool MqttSink::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

size_t MqttSink::queued() const {
  std::lock_guard lock(mutex_);
  return Queued();
}

size_t MqttSink::queued_in_file() const {
  std::lock_guard lock(mutex_);
  return InFile();
}

size_t MqttSink::queued_in_memory() const {
  std::lock_guard lock(mutex_);
  return InMemory();
}

std::string MqttSink::outbox_error() const {
  std::lock_guard lock(mutex_);
  return outbox_error_;
}

uint64_t MqttSink::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

uint64_t MqttSink::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

uint64_t MqttSink::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

uint64_t MqttSink::republished() const {
  std::lock_guard lock(mutex_);
  return republished_;
}

uint64_t MqttSink::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

double MqttSink::thread_cpu_seconds() const {
  std::lock_guard lock(mutex_);
  return thread_cpu_;
}

void MqttSink::SetLog(Log* log) {
  std::lock_guard lock(mutex_);
  log_ = log;
}

}  // namespace ravodur::collect
