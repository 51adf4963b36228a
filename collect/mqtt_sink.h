// Samples onto an MQTT broker: topic ravodur/<plc>/<tag>, a JSON payload
// {"time":"...Z","plc":...,"tag":...,"value":...,"quality":"good"}, QoS 1,
// retained (so a new subscriber gets the last value at once). An array tag
// is one message whose value is the array. Each PLC's reachability goes to
// ravodur/<plc>/status ("online" or "offline", retained); the collector's
// own goes to ravodur/status ("online", and "offline" as the connection's
// last will, sent by the broker when the collector vanishes).
//
// The network work runs on the collector's thread, from Tick. Messages are
// queued in order and leave the queue only once the broker acknowledges
// them: while the broker is away they wait (at most max_queued; past that
// the oldest are dropped and counted; past memory_queued, in the outbox
// table of the collector's SQLite file when there is one), the connection
// is retried with a growing pause, and on return every unacknowledged
// message is sent again in order.
//
// A broker may want a login and TLS (the server's certificate checked
// against ca_file, or the system's CAs, and against the host name). A
// refused login or a failed handshake is said at once through report, by
// reason, once until the reason changes or a connection succeeds; the
// sink goes on retrying with the same growing pauses, and every message
// waits meanwhile.
//
// A message is never lost without being counted: one the outbox file could
// not take (a full disk) stays in memory, and the sink raises at the end of
// the call (the collector stops, as for its database); when the collector
// stops, KeepQueued tries the file once more, and what is still in memory
// then is what is lost.
#ifndef RAVODUR_COLLECT_MQTT_SINK_H_
#define RAVODUR_COLLECT_MQTT_SINK_H_

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collect/sample.h"

struct mosquitto;

namespace ravodur::collect {

class Log;
class Outbox;

class MqttSink final : public Sink {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string client_id = "ravodur-collect";
    // The collector's own online/offline topic; one of several collectors
    // on a broker has its own (ravodur/collector/NAME/status).
    std::string status_topic = "ravodur/status";
    // A login, when username is not empty (an empty password: none).
    std::string username;
    std::string password;
    // TLS: the server's certificate is checked against ca_file (empty: the
    // system's CAs) and must name host. cert_file and key_file (an
    // unencrypted key) give a client certificate.
    bool tls = false;
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
    // Told of a connection's problem ("the broker refused the login: not
    // authorised", "TLS handshake failed: certificate verify failed") and
    // of the connection that follows one ("connected").
    std::function<void(const std::string&)> report;
    // At most this many messages wait (the oldest are dropped past it); at
    // most memory_queued of them in memory, the rest in the outbox file
    // when there is one.
    size_t max_queued = 1'000'000;
    size_t memory_queued = 100'000;
    // The SQLite file whose table mqtt_outbox holds what memory does not
    // (the collector's database); empty: memory only.
    std::string outbox_path;
    int max_in_flight = 100;
  };
  // Throws std::runtime_error when a TLS file cannot be read.
  explicit MqttSink(Options options);
  ~MqttSink() override;
  MqttSink(const MqttSink&) = delete;
  MqttSink& operator=(const MqttSink&) = delete;

  // These raise std::runtime_error ("mqtt: the outbox could not be
  // written: database or disk is full") once the outbox file failed.
  void Write(std::span<const Sample> samples) override;
  void PlcStatus(const std::string& plc, bool online) override;
  void Tick(double now) override;
  int MaxSleepMs() const override;
  // Waits up to flush_seconds for the broker to take everything queued.
  void Flush() override;

  // Moves what waits in memory (sent or not, but not acknowledged) into the
  // outbox file, in order around what is there, for the next run to send
  // first; returns how many moved (none without a file). What the file
  // does not take stays in memory (outbox_error() says why). For when the
  // collector stops with the broker away.
  size_t KeepQueued();

  SinkCounters Counters() const override;
  // Where the broker's comings and goings are said; not owned.
  void SetLog(Log* log) { log_ = log; }

  bool connected() const { return connected_; }
  // Messages waiting, in memory and in the outbox file.
  size_t queued() const;
  size_t queued_in_file() const;
  // Messages that only memory holds (not acknowledged, not in the file):
  // those lost if the process ends now.
  size_t queued_in_memory() const;
  // SQLite's message for the last failed write of the outbox file, or "".
  const std::string& outbox_error() const { return outbox_error_; }
  uint64_t delivered() const { return delivered_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t connections() const { return connections_; }
  // Attempts to connect, successful or not.
  uint64_t attempts() const { return attempts_; }
  double flush_seconds = 5;

 private:
  struct Message {
    std::string topic;
    std::string payload;
    bool acked = false;
  };
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnLog(mosquitto*, void* self, int level, const char* text);

  // Tells report of what, unless it was the last problem told.
  void Report(const std::string& what);
  // A connection that failed: says why when the library told (TLS).
  void Failed();

  void Enqueue(std::string topic, std::string payload);
  void Connect(double now);
  void Lost(double now);
  void Send();
  void Refill();
  // Writes what waits for the file (spill_) to it.
  void Spill();
  void OutboxFailed(const std::exception& e);
  void RaiseOutboxFailure() const;
  // Tick's work, without raising.
  void Turn(double now);

  Options options_;
  mosquitto* client_ = nullptr;
  std::unique_ptr<Outbox> outbox_;
  bool connecting_ = false;
  bool connected_ = false;
  bool lost_ = false;
  double retry_at_ = 0;
  double pause_ = 0.1;
  double now_ = 0;
  double last_loop_ = -1;
  double last_ack_ = 0;
  std::deque<Message> queue_;
  // Messages bound for the outbox file and not yet in it: gathered during
  // a call and written at its end in one transaction, or left here when
  // the file failed (they follow the file's messages).
  std::vector<std::pair<std::string, std::string>> spill_;
  std::string outbox_error_;
  uint64_t first_seq_ = 0;  // sequence number of queue_.front()
  size_t sent_ = 0;         // queue_[0, sent_) were published on this connection
  std::unordered_map<int, uint64_t> in_flight_;  // message id -> sequence number
  uint64_t delivered_ = 0;
  uint64_t dropped_ = 0;
  uint64_t connections_ = 0;
  uint64_t attempts_ = 0;
  std::string problem_;  // the last problem told, until a connection
  // What the library logged about TLS during this attempt.
  std::string tls_error_;
  bool name_mismatch_ = false;
  Log* log_ = nullptr;
  bool said_away_ = false;  // the broker's absence is in the log
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_MQTT_SINK_H_
