// Samples onto an MQTT broker: topic ravodur/<plc>/<tag>, a JSON payload
// {"time":"...Z","plc":...,"tag":...,"value":...,"quality":"good"}, QoS 1,
// retained (so a new subscriber gets the last value at once); the prefix,
// the QoS and the retain flag are settings. An array tag is one message
// whose value is the array. Each PLC's reachability goes to
// ravodur/<plc>/status ("online" or "offline", always retained); the
// collector's own goes to ravodur/status ("online", and "offline" as the
// connection's last will, sent by the broker when the collector vanishes).
//
// A broker restarted without its store has forgotten the retained messages.
// Most come back with the next poll, but a PLC's status and the value of a
// tag recorded only on change may not for hours, so on every connection
// after the first the sink asks for the retained status of one of its
// PLCs, delivered before: when the broker no longer has it, each PLC's status and each on-change or
// deadband tag's last message are published again (those still waiting to go are not: they will
// arrive anyway).
//
// The network work runs on a thread of the sink's own, so that a broker
// that is slow, far or away (its name being looked up, a TLS handshake, a
// full socket) never holds up a poll: the loop only turns samples into
// messages and queues them. Messages are queued in order and leave the queue only once the broker
// acknowledges them: while the broker is away they wait (at most max_queued; past that the oldest
// are dropped and counted; past memory_queued or one second away, in the outbox table of the
// collector's SQLite file when there is one, so that a crash loses at most that second), the
// connection is retried with a growing pause (one that drops soon after it was made counts as a
// failed attempt), and on return every unacknowledged message is sent again in order.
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

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collect/sample.h"

struct mosquitto;
struct mosquitto_message;

namespace ravodur::collect {

class Log;
class Outbox;

class MqttSink final : public Sink {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string client_id = "ravodur-collect";
    // Topics are <topic_prefix>/<plc>/<tag>; samples are sent at qos (0, 1
    // or 2) and retained when retain is set. Statuses are always retained.
    std::string topic_prefix = "ravodur";
    int qos = 1;
    bool retain = true;
    // The collector's own online/offline topic (empty: <topic_prefix>/status);
    // one of several collectors on a broker has its own
    // (<topic_prefix>/collector/NAME/status).
    std::string status_topic;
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
  // Throws ravodur::Error when a TLS file cannot be read.
  explicit MqttSink(Options options);
  ~MqttSink() override;
  MqttSink(const MqttSink&) = delete;
  MqttSink& operator=(const MqttSink&) = delete;

  // These raise ravodur::Error ("mqtt: the outbox could not be
  // written: database or disk is full") once the outbox file failed.
  void Write(std::span<const Sample> samples) override;
  void PlcStatus(const std::string& plc, bool online) override;
  void Tick(double now) override;
  // Waits up to flush_seconds for the broker to take everything queued.
  void Flush() override;

  // Moves what waits in memory (sent or not, but not acknowledged) into the
  // outbox file, in order around what is there, for the next run to send
  // first; returns how many moved (none without a file). What the file
  // does not take stays in memory (outbox_error() says why). For when the
  // collector stops with the broker away. Nothing is sent after it.
  size_t KeepQueued();

  SinkCounters Counters() const override;
  // Where the broker's comings and goings are said (from the sink's
  // thread); not owned.
  void SetLog(Log* log);

  bool connected() const;
  // Messages waiting, in memory and in the outbox file.
  size_t queued() const;
  size_t queued_in_file() const;
  // Messages that only memory holds (not acknowledged, not in the file):
  // those lost if the process ends now.
  size_t queued_in_memory() const;
  // SQLite's message for the last failed write of the outbox file, or "".
  std::string outbox_error() const;
  uint64_t delivered() const;
  uint64_t dropped() const;
  uint64_t connections() const;
  // Messages published again because the broker had lost them.
  uint64_t republished() const;
  // Attempts to connect, successful or not.
  uint64_t attempts() const;
  // CPU time of the sink's thread so far, in seconds.
  double thread_cpu_seconds() const;
  double flush_seconds = 5;

 private:
  struct Message {
    std::string topic;
    std::string payload;
    bool acked = false;
  };
  // The last message of a topic whose retained copy only this sink can give
  // back, and its sequence number among all messages queued.
  struct Kept {
    std::string payload;
    uint64_t seq = 0;
  };
  // Whether the broker still holds the retained messages, asked on a
  // connection after the first: subscribing to a PLC's status delivered
  // before, then publishing it again and seeing which comes first, the
  // broker's retained copy or our own message.
  enum class Probe : uint8_t { kNone, kSubscribing, kAwaiting };

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnLog(mosquitto*, void* self, int level, const char* text);

  // Tells report of what, unless it was the last problem told.
  void Report(const std::string& what);
  // A connection that failed: says why when the library told (TLS).
  void Failed();

  // keep: the topic's last message is kept for publishing again.
  void Enqueue(std::string topic, std::string payload, bool keep = false);
  bool Retained(const std::string& topic) const;
  void PublishOnline();
  void StartProbe();
  // What the library's callbacks noted, acted on after its loop returns:
  // calling it back from inside a callback would take its locks in another
  // order.
  void AfterCallbacks();
  // The broker told (or did not tell in time) whether it kept its state.
  void ProbeDone(bool lost);
  void Republish();
  // Starts a connection, with the lock released while the library looks
  // the host up.
  void Connect(double now, std::unique_lock<std::mutex>& lock);
  // The message of sequence number seq was taken by the broker.
  void Acked(uint64_t seq);
  void Lost(double now);
  // Moves what waits only in memory into the outbox file, ahead of what
  // is there; false when the file failed.
  bool MoveToFile();
  void Send();
  void Refill();
  // Writes what waits for the file (spill_) to it.
  void Spill();
  void OutboxFailed(const std::exception& e);
  void RaiseOutboxFailure() const;
  // One turn of the sink's thread: the library's network work, reconnects
  // and sending.
  void Turn(double now, std::unique_lock<std::mutex>& lock);
  // How long the thread may sleep before its next turn, in ms.
  int SleepMs() const;
  void Work();
  void StopWorker();
  // What queued(), queued_in_file() and queued_in_memory() say, with the
  // lock held.
  size_t Queued() const;
  size_t InFile() const;
  size_t InMemory() const;

  Options options_;
  mosquitto* client_ = nullptr;
  std::unique_ptr<Outbox> outbox_;
  bool connecting_ = false;
  bool connected_ = false;
  bool lost_ = false;
  double retry_at_ = 0;
  double pause_ = 0.1;
  // When the broker was last seen away (its connection lost or not yet
  // made), -1 while connected; and when the connection was made.
  double away_since_ = -1;
  double connected_at_ = 0;
  // Why the connection ended, as the library says.
  std::string lost_reason_;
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
  std::string problem_;             // the last problem told, until a connection
  const std::string status_topic_;  // <prefix>/status
  std::unordered_map<std::string, Kept> kept_;
  uint64_t enqueued_ = 0;  // messages ever queued: the next one's sequence number
  Probe probe_ = Probe::kNone;
  bool announce_ = false;  // connected: "online", or the probe, to be sent
  int probe_granted_ = 0;  // the subscription: 1 granted, -1 refused, 0 not yet
  int probe_answer_ = 0;   // our status came back: 1 retained, -1 not, 0 not yet
  int probe_mid_ = 0;
  std::string probe_topic_;  // a PLC's status topic, and what it last said
  std::string probe_payload_;
  double probe_until_ = 0;
  uint64_t republished_ = 0;
  // What the library logged about TLS during this attempt.
  std::string tls_error_;
  bool name_mismatch_ = false;
  Log* log_ = nullptr;
  bool said_away_ = false;  // the broker's absence is in the log
  // Everything above is the thread's and the callers', under mutex_.
  mutable std::mutex mutex_;
  std::condition_variable wake_;    // messages to send, or stop
  std::condition_variable turned_;  // a turn is over (for Flush)
  bool stop_ = false;
  double thread_cpu_ = 0;
  std::thread worker_;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_MQTT_SINK_H_
