// What the collector records: a value of a tag at a time, with its quality.
#ifndef RAVODUR_COLLECT_SAMPLE_H_
#define RAVODUR_COLLECT_SAMPLE_H_

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace ravodur::collect {

struct TagConfig;

// Numbers (bool as 0 and 1) are doubles, text is text; no value when the
// read failed (for an end code, the end code as a number).
using Value = std::variant<std::monostate, double, std::string>;

enum class Quality : uint8_t { kGood, kTimeout, kEndCode, kBadReply };

// "good", "timeout", "end_code", "bad_reply".
const char* QualityName(Quality quality);

struct Sample {
  int64_t time_us = 0;  // UTC microseconds since 1970: when the reply arrived
  const std::string* plc = nullptr;
  const std::string* tag = nullptr;  // "speed", or "temp[2]" for an array's element
  Value value;
  Quality quality = Quality::kGood;
  // The tag as configured ("temp") and this element's place in it: the
  // elements of an array come together, in order, and whole.
  const std::string* base = nullptr;
  uint32_t element = 0;
  uint32_t elements = 1;
  // The tag's settings (its unit, scale and offset); null when unknown.
  const TagConfig* config = nullptr;
};

// What a sink reports of itself, for metrics and health.
struct SinkCounters {
  std::string name;      // "sqlite", "mqtt", "stdout"
  uint64_t queued = 0;   // samples or messages accepted and not yet written
  uint64_t written = 0;  // committed, acknowledged or printed
  uint64_t dropped = 0;  // lost (a full queue)
  // Whether the sink can deliver now (its broker connected); false with
  // queued growing is a sink that does not keep up.
  bool connected = true;
  // Its queue is an outbox (messages waiting for a peer), whose growth and
  // draining are logged.
  bool outbox = false;
  // Not keeping up whatever the bounds: a writer backlog at its limit (the
  // loop is about to be held back) or a failed write; why, else empty.
  std::string behind;
};

// Where samples go. Calls come from the collector's one thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::span<const Sample> samples) = 0;
  // A PLC started or stopped answering.
  virtual void PlcStatus(const std::string& /*plc*/, bool /*online*/) {}
  // Why a PLC went offline ("timeout: no reply in 1000 ms", "connection:
  // Connection refused"); just before its PlcStatus(plc, false).
  virtual void PlcFailure(const std::string& /*plc*/, const std::string& /*why*/) {}
  // Called on every turn of the loop, with the monotonic time in seconds.
  virtual void Tick(double /*now*/) {}
  // At most how long the loop may sleep before the next Tick, in ms.
  virtual int MaxSleepMs() const { return 1000; }
  // Everything written so far is made durable or delivered where it can be.
  virtual void Flush() {}
  // Called from the collector's thread, a few times a second.
  virtual SinkCounters Counters() const { return {}; }
};

// "2026-12-13T02:00:00.123456Z".
std::string FormatTime(int64_t time_us);

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_SAMPLE_H_
