// The latest value of every tag and the status of every PLC, as the loop
// recorded them, for the web view: a sink the loop writes to, and readers
// on the HTTP threads that ask what changed since they last looked.
//
// The loop holds the mutex for one batch at a time and never waits for a
// reader beyond that: a reader holds it only to copy the entries changed
// since its sequence number (a scan of one integer per tag), and turns them
// into JSON after letting go. Nothing is pushed to readers; each asks at
// its own pace, so a page open costs the loop nothing per client.
#ifndef RAVODUR_COLLECT_LIVE_BOARD_H_
#define RAVODUR_COLLECT_LIVE_BOARD_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collect/config.h"
#include "collect/sample.h"

namespace ravodur::collect {

// What the configuration says of a PLC and of a tag's element: fixed for
// the board's life, read without the lock.
struct LivePlcInfo {
  std::string name, host;
  uint16_t port = 0;
};
struct LiveTagInfo {
  uint32_t plc = 0;  // index into plcs()
  std::string tag;   // "speed", "temp[2]"
  std::string unit;
  uint32_t interval_ms = 0;
};

struct LiveValue {
  Value value;
  Quality quality = Quality::kGood;
  int64_t time_us = 0;  // 0: no sample yet
};

struct LivePlcStatus {
  int online = -1;       // -1 not heard yet, 0 offline, 1 online
  int64_t since_us = 0;  // when it last went online or offline
  std::string error;     // the latest failure: "timeout: no reply in 1000 ms", ...
  int64_t error_us = 0;  // when; 0: none yet
};

// What changed after a sequence number; seq is the one to ask with next.
struct LiveChanges {
  uint64_t seq = 0;
  std::vector<std::pair<uint32_t, LiveValue>> values;    // tag index, value
  std::vector<std::pair<uint32_t, LivePlcStatus>> plcs;  // PLC index, status
};

class LiveBoard final : public Sink {
 public:
  // Lists every PLC and every tag element of config.
  explicit LiveBoard(const Config& config);

  void Write(std::span<const Sample> samples) override;
  void PlcStatus(const std::string& plc, bool online) override;
  void PlcFailure(const std::string& plc, const std::string& why) override;
  SinkCounters Counters() const override;

  const std::vector<LivePlcInfo>& plcs() const { return plcs_; }
  const std::vector<LiveTagInfo>& tags() const { return tags_; }
  // Everything changed after since; since 0 gives everything heard of.
  LiveChanges Since(uint64_t since) const;

 private:
  // The tag of a sample, or -1 when the configuration has none such.
  int64_t Find(const Sample& s);
  int64_t FindPlc(const std::string& name) const;
  void Fail(uint32_t plc, std::string why, int64_t at_us);

  std::vector<LivePlcInfo> plcs_;
  std::vector<LiveTagInfo> tags_;
  std::unordered_map<std::string, uint32_t> plc_index_;
  std::unordered_map<std::string, uint32_t> tag_index_;  // "plc\0tag"
  // The loop's: the collector's names are stable for its life, so a
  // sample's tag is found by the address of its name (checked, cheap).
  std::unordered_map<const std::string*, uint32_t> by_name_;
  uint64_t written_ = 0;

  mutable std::mutex mutex_;
  uint64_t seq_ = 0;
  std::vector<LiveValue> values_;
  std::vector<uint64_t> value_seq_;
  std::vector<LivePlcStatus> status_;
  std::vector<uint64_t> status_seq_;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_LIVE_BOARD_H_
