// How a group's tags are covered by as few requests as the frame allows:
// 3E and 4E read up to 120 blocks (960 words in all) with one multi-block
// read, a block per tag; 1E has no such command, so each tag is a batch read.
// Beside them, 3E and 4E read the iQ-R double-word devices (LTN, LSTN, LCN,
// LZ), which no block can hold, with random reads of double words, and each
// buffer memory tag with a module buffer read.
#ifndef RAVODUR_COLLECT_PLAN_H_
#define RAVODUR_COLLECT_PLAN_H_

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "collect/config.h"
#include "collect/sample.h"
#include "frame/mc_types.h"

namespace ravodur::collect {

// What a request is: a multi-block read (1E: a batch read), a random read
// of double-word points, one tag's module buffer read, or one tag of long
// timer contacts or coils read as its timers' status words (a batch read
// of LTN or LSTN, since CPUs refuse those devices in the other reads).
enum class ReadKind : uint8_t { kBlocks, kDwords, kBuffer, kTimerStatus };

// A request's tags (indices into the group's), in the order of the reply's data.
struct PlannedRead {
  std::vector<size_t> tags;
  ReadKind kind = ReadKind::kBlocks;
};

// The most word points one monitor registration holds.
inline constexpr size_t kMaxMonitorWords = 192;

// Whether a group planned as reads can have its multi-block read done
// through monitor registration: TCP or 4E (a link that keeps its port, for
// which the PLC keeps the registration), one such read, at most
// kMaxMonitorWords words. Its other reads stay as they are.
bool MonitorFits(const PlcConfig& plc, const GroupConfig& group,
                 const std::vector<PlannedRead>& reads);

// The monitor registration of read's words (a word entry each, in the
// order of the reply's data), and the monitor request that reads them back
// as a random read's words.
frame::Result<frame::EncodedRequest> EncodeMonitorRegistration(const frame::FrameOptions& options,
                                                               const GroupConfig& group,
                                                               const PlannedRead& read);
frame::Result<frame::EncodedRequest> EncodeMonitorRead(const frame::FrameOptions& options,
                                                       const GroupConfig& group,
                                                       const PlannedRead& read);

// Why one request of plc's frame cannot read tag, or nullopt when it can.
std::optional<std::string> CheckTagFits(const PlcConfig& plc, const TagConfig& tag);

std::vector<PlannedRead> PlanGroup(const PlcConfig& plc, const GroupConfig& group);

frame::FrameOptions CodecOptions(const PlcConfig& plc);

frame::Result<frame::EncodedRequest> EncodeRead(const frame::FrameOptions& options,
                                                const GroupConfig& group, const PlannedRead& read);

// Appends the values of the read's tags (an element each) from the reply's
// data; gives why when the data cannot be read.
std::optional<std::string> DecodeRead(const frame::Expectation& expect,
                                      std::span<const uint8_t> data, const GroupConfig& group,
                                      const PlannedRead& read, std::vector<Value>& out);

// The values held in a tag's words; numbers as engineering values.
void TagValues(const TagConfig& tag, std::span<const uint16_t> words, std::vector<Value>& out);

// The names of a tag's elements: "speed", or "temp[0]", "temp[1]"...
std::vector<std::string> ElementNames(const TagConfig& tag);

// How many values a tag gives.
inline size_t Elements(const TagConfig& tag) {
  return tag.type == ValueType::kText ? 1 : tag.count;
}

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_PLAN_H_
