/*
 * Turns a PLC group's tag settings into MC protocol read requests, and their replies back into
 * values. PlanGroup splits the tags into reads. Under 1E there is one read per tag. Otherwise
 * there are multi-block reads packed up to the block and word limits, then random reads of
 * double-word points, then one-tag reads for buffer memory and long-timer status. EncodeRead
 * builds each read's request from its kind. DecodeRead walks the reply with the same Cover per
 * tag, so each tag finds its words. CheckTagFits runs one tag through the same encoders ahead of
 * time. The monitor functions register and read the points of the group's single multi-block read.
 */
#include "collect/plan.h"

#include <algorithm>

#include "client/values.h"
#include "frame/mc_commands.h"
#include "frame/mc_data.h"
#include "frame/mc_request.h"
#include "util/number_text.h"

namespace ravodur::collect {

namespace {

bool OnBitDevice(const TagConfig& tag) {
  // A buffer-memory tag is decided before head.device is looked at.
  return !tag.buffer && tag.head.device->kind == frame::DeviceKind::kBit;
}

bool OnDwordDevice(const TagConfig& tag) {
  return !tag.buffer && tag.head.device->dword;
}

// A long timer's contacts or coils (LTS, LTC, LSTS, LSTC).
std::optional<frame::StatusBit> TimerStatus(const TagConfig& tag) {
  if (tag.buffer) return std::nullopt;
  return frame::TimerStatusBit(*tag.head.device);
}

ReadKind KindOf(const TagConfig& tag) {
  // The order of the tests decides the kind: a buffer tag is kBuffer whatever its head, and a
  // double-word device is checked before timer status.
  return tag.buffer           ? ReadKind::kBuffer
         : OnDwordDevice(tag) ? ReadKind::kDwords
         : TimerStatus(tag)   ? ReadKind::kTimerStatus
                              : ReadKind::kBlocks;
}

frame::Result<frame::EncodedRequest> EncodeTimerStatus(const frame::FrameOptions& o,
                                                       const TagConfig& tag) {
  // Called only for tags whose TimerStatus is set, so the dereference has a value.
  return frame::EncodeLongTimerRead(o, {TimerStatus(tag)->timer, tag.head.number}, tag.count);
}

// The points of a double-word tag, a value each.
void DwordPoints(const TagConfig& tag, std::vector<frame::DeviceRef>& out) {
  // One point per element at consecutive numbers: head 100 with count 3 gives 100, 101 and 102.
  for (uint32_t i = 0; i < tag.count; ++i) out.push_back({tag.head.device, tag.head.number + i});
}

frame::DeviceRef Ref(const TagConfig& tag) {
  return {tag.head.device, tag.head.number};
}

// 1E reads bool tags of bit devices in bit units, everything else (a bit
// of a word too) in words.
bool BitUnits1E(const TagConfig& tag) {
  // A bool with a bit index is one bit of a word, so it is read in words.
  return tag.type == ValueType::kBool && !tag.bit;
}

// The words a request reads for a tag. Words of a bit device start at a
// multiple of 16 points, so a tag from another point reads from the one
// before it and its bits are shifted into place.
struct Cover {
  frame::DeviceRef head;
  uint32_t words = 0;
  uint32_t shift = 0;  // bit points before the tag's head
};

// Example: a bool tag at bit-device point 37 with count 5 gives shift 5 and head 32, and (5 + 5 +
// 15) / 16 = 1 word. Word devices and 1E bit-unit reads need no rounding, so their cover is the
// tag itself.
Cover CoverOf(frame::FrameType f, const TagConfig& tag) {
  if (!OnBitDevice(tag) || (f == frame::FrameType::k1E && BitUnits1E(tag)))
    return {Ref(tag), tag.Words(), 0};
  const uint32_t shift = tag.head.number % 16;
  const uint32_t points = tag.type == ValueType::kBool ? tag.count : tag.Words() * 16;
  return {{tag.head.device, tag.head.number - shift}, (shift + points + 15) / 16, shift};
}

frame::Result<frame::EncodedRequest> Encode1E(const frame::FrameOptions& o, const TagConfig& tag) {
  const Cover c = CoverOf(frame::FrameType::k1E, tag);
  // A bit-unit read starts at the tag's own head and asks for count bits; a word read uses the
  // cover, rounded to 16 points.
  return BitUnits1E(tag) ? frame::EncodeBatchRead(o, Ref(tag), frame::Unit::kBit, tag.count)
                         : frame::EncodeBatchRead(o, c.head, frame::Unit::kWord, c.words);
}

// Bit-device tags become bit blocks and the others word blocks, each list in the order of tags.
// PlanGroup lists word tags before bit tags, which is the order the reply returns them in.
frame::Result<frame::EncodedRequest> EncodeBlocks(const frame::FrameOptions& o,
                                                  const GroupConfig& group,
                                                  std::span<const size_t> tags) {
  std::vector<frame::Block> words, bits;
  for (size_t i : tags) {
    const TagConfig& t = group.tags[i];
    const Cover c = CoverOf(o.frame, t);
    (OnBitDevice(t) ? bits : words).push_back({c.head, static_cast<uint16_t>(c.words)});
  }
  return frame::EncodeMultiBlockRead(o, words, bits);
}

template <typename T>
void Numbers(const TagConfig& tag, std::span<const uint16_t> words, std::vector<Value>& out) {
  // Unscaled values stay what the PLC holds (-0.0 included); a float32 as
  // the double its shortest text stands for, so that every face prints the
  // float's digits. Scaled ones without the arithmetic's last-digit noise.
  const bool scaled = tag.scale != 1 || tag.offset != 0;
  for (T v : values::FromWords<T>(words)) {
    double raw = static_cast<double>(v);
    if constexpr (std::is_same_v<T, float>) raw = util::DecimalDouble(v);
    out.emplace_back(scaled ? util::Scaled(raw, tag.scale, tag.offset) : raw);
  }
}

}  // namespace

frame::FrameOptions CodecOptions(const PlcConfig& plc) {
  // Carries the PLC's frame, code, route and series into every encode and decode for that PLC.
  frame::FrameOptions o;
  o.frame = plc.frame;
  o.code = plc.code;
  o.route = plc.route;
  o.series = plc.series;
  return o;
}

namespace {

// The word points a read covers, in the order of its reply's data: a word
// device's words, or 16 points a word of a bit device.
std::vector<frame::DeviceRef> MonitorPoints(frame::FrameType f, const GroupConfig& group,
                                            const PlannedRead& read) {
  std::vector<frame::DeviceRef> out;
  for (size_t i : read.tags) {
    const Cover c = CoverOf(f, group.tags[i]);
    // A word of a bit device holds 16 points, so the registered point numbers step by 16. A cover
    // at 32 of 3 words registers 32, 48 and 64.
    const uint32_t step = OnBitDevice(group.tags[i]) ? 16 : 1;
    for (uint32_t w = 0; w < c.words; ++w) out.push_back({c.head.device, c.head.head + w * step});
  }
  return out;
}

}  // namespace

bool MonitorFits(const PlcConfig& plc, const GroupConfig& group,
                 const std::vector<PlannedRead>& reads) {
  // The multi-block reads come first.
  const auto blocks = std::count_if(
      reads.begin(), reads.end(), [](const PlannedRead& r) { return r.kind == ReadKind::kBlocks; });
  // Only the first read is taken below, because the multi-block read is planned first and exactly
  // one is allowed.
  if (!plc.monitor || plc.frame == frame::FrameType::k1E || blocks != 1) return false;
  // The PLC keeps a registration for the connection or sending port that
  // made it: 3E over UDP sends from a pool of sockets.
  if (plc.transport == LinkKind::kUdp && plc.frame == frame::FrameType::k3E) return false;
  const auto points = MonitorPoints(plc.frame, group, reads[0]);
  if (points.empty() || points.size() > kMaxMonitorWords) return false;
  for (const frame::DeviceRef& p : points)
    if (p.device->dword) return false;
  // The last test is whether the registration itself encodes, so any limit the encoder holds also
  // rules monitoring out.
  return EncodeMonitorRegistration(CodecOptions(plc), group, reads[0]).ok();
}

frame::Result<frame::EncodedRequest> EncodeMonitorRegistration(const frame::FrameOptions& o,
                                                               const GroupConfig& group,
                                                               const PlannedRead& read) {
  // Registers the points in reply order. A monitor reply's words then line up with DecodeRead's
  // walk over the read's tags.
  return frame::EncodeMonitorRegister(o, MonitorPoints(o.frame, group, read), {});
}

frame::Result<frame::EncodedRequest> EncodeMonitorRead(const frame::FrameOptions& o,
                                                       const GroupConfig& group,
                                                       const PlannedRead& read) {
  // The word count is recomputed from the same read, so the registration and the monitor read must
  // be built from the same PlannedRead.
  const auto words = static_cast<uint32_t>(MonitorPoints(o.frame, group, read).size());
  return frame::EncodeMonitor(o, words, 0);
}

// Builds the request that would read this tag alone and returns the encoder's error, or a message
// of its own, or nullopt when the tag can be read.
std::optional<std::string> CheckTagFits(const PlcConfig& plc, const TagConfig& tag) {
  const frame::FrameOptions o = CodecOptions(plc);
  const bool numbers = tag.type != ValueType::kBool && tag.type != ValueType::kText;
  if (tag.buffer) {
    if (plc.frame == frame::FrameType::k1E)
      return "buffer memory is read with a 3E or 4E frame; 1E has no such command";
    if (!numbers)
      return std::string("buffer memory holds words: its type is a number, not ") +
             TypeName(tag.type);
    if (tag.Words() > frame::kMaxModuleBufferWords)
      return "the tag covers " + std::to_string(tag.Words()) +
             " words; one request reads at most " + std::to_string(frame::kMaxModuleBufferWords);
    const auto r = frame::EncodeModuleBufferRead(o, *tag.buffer, tag.Words());
    if (!r.ok()) return r.error();
    return std::nullopt;
  }
  const std::string name(tag.head.device->name);
  // Double-word devices and long-timer status are reached only by a 3E or 4E frame with series
  // iqr.
  if (OnDwordDevice(tag) || TimerStatus(tag)) {
    if (plc.frame == frame::FrameType::k1E)
      return name + " is an iQ-R device: a 3E or 4E frame with series = \"iqr\" reaches it";
    if (plc.series != frame::Series::kIQR)
      return name + " is an iQ-R device: only series = \"iqr\" reaches it";
  }
  if (OnDwordDevice(tag)) {
    if (tag.type != ValueType::kInt32 && tag.type != ValueType::kUInt32)
      return name + " holds a 32-bit value a point: its type is int32 or uint32, not " +
             TypeName(tag.type);
    if (tag.count > frame::kMaxRandomPoints)
      return "the tag covers " + std::to_string(tag.count) + " points; one request reads at most " +
             std::to_string(frame::kMaxRandomPoints);
    std::vector<frame::DeviceRef> points;
    DwordPoints(tag, points);
    const auto r = frame::EncodeRandomRead(o, {}, points);
    if (!r.ok()) return r.error();
    return std::nullopt;
  }
  if (TimerStatus(tag)) {
    if (tag.type != ValueType::kBool || tag.bit)
      return name + " is a long timer's contact or coil: its type is bool, a point each";
    const auto r = EncodeTimerStatus(o, tag);
    if (!r.ok()) return r.error();
    return std::nullopt;
  }
  // Under 1E every tag is its own request, so encoding it alone is the whole check.
  if (plc.frame == frame::FrameType::k1E) {
    const auto r = Encode1E(o, tag);
    if (!r.ok()) return r.error();
    return std::nullopt;
  }
  // The cover is counted, not the tag's words: a bool at point 37 with count 16 needs (5 + 16 +
  // 15) / 16 = 2 words.
  const uint32_t words = CoverOf(plc.frame, tag).words;
  if (words > frame::kMaxBlockWords)
    return "the tag covers " + std::to_string(words) + " words; one request reads at most " +
           std::to_string(frame::kMaxBlockWords);
  GroupConfig one;
  one.tags.push_back(tag);
  const size_t first = 0;
  const auto r = EncodeBlocks(o, one, std::span<const size_t>(&first, 1));
  if (!r.ok()) return r.error();
  return std::nullopt;
}

std::vector<PlannedRead> PlanGroup(const PlcConfig& plc, const GroupConfig& group) {
  std::vector<PlannedRead> reads;
  // 1E reads carry no kind of interest: EncodeRead and DecodeRead decide by the frame and the
  // reply shape.
  if (plc.frame == frame::FrameType::k1E) {
    for (size_t i = 0; i < group.tags.size(); ++i) reads.push_back({{i}});
    return reads;
  }
  // Word blocks come before bit blocks in the reply: fill each request with
  // blocks while they fit, keeping that order within it.
  PlannedRead word_part, bit_part, dwords;
  dwords.kind = ReadKind::kDwords;
  std::vector<PlannedRead> others;  // after the multi-block reads
  uint32_t words = 0;
  size_t points = 0;
  // Closes the current multi-block read with its word tags before its bit tags. An empty read is
  // not kept. The double-word point count is separate and stays as it is.
  auto close = [&] {
    PlannedRead r;
    r.tags = word_part.tags;
    r.tags.insert(r.tags.end(), bit_part.tags.begin(), bit_part.tags.end());
    if (!r.tags.empty()) reads.push_back(std::move(r));
    word_part = {};
    bit_part = {};
    words = 0;
  };
  for (size_t i = 0; i < group.tags.size(); ++i) {
    const TagConfig& t = group.tags[i];
    // Buffer memory and long-timer status use commands of their own, so each such tag is one read.
    if (KindOf(t) == ReadKind::kBuffer || KindOf(t) == ReadKind::kTimerStatus) {
      others.push_back({{i}, KindOf(t)});
      continue;
    }
    if (KindOf(t) == ReadKind::kDwords) {
      // points is 0 for the first tag, so this closes only a non-empty read as long as each tag's
      // count is within kMaxRandomPoints, which CheckTagFits requires. With a limit of 10, tags of
      // 4, 4 and 4 points give reads of 8 and 4.
      if (points + t.count > frame::kMaxRandomPoints) {
        others.push_back(std::move(dwords));
        dwords = {{}, ReadKind::kDwords};
        points = 0;
      }
      dwords.tags.push_back(i);
      points += t.count;
      continue;
    }
    const uint32_t covered = CoverOf(plc.frame, t).words;
    const size_t blocks = word_part.tags.size() + bit_part.tags.size();
    // The read is closed before a tag that would pass the block or word limit; a tag is never
    // split across reads.
    if (blocks + 1 > frame::kMaxBlocks || words + covered > frame::kMaxBlockWords) close();
    (OnBitDevice(t) ? bit_part : word_part).tags.push_back(i);
    words += covered;
  }
  close();
  if (!dwords.tags.empty()) others.push_back(std::move(dwords));
  // Double-word reads before the one-tag reads, each in the group's order.
  std::stable_partition(others.begin(), others.end(),
                        [](const PlannedRead& r) { return r.kind == ReadKind::kDwords; });
  reads.insert(reads.end(), others.begin(), others.end());
  return reads;
}

frame::Result<frame::EncodedRequest> EncodeRead(const frame::FrameOptions& options,
                                                const GroupConfig& group, const PlannedRead& read) {
  // The 1E frame is tested first, whatever the read's kind; a 1E read always has one tag.
  if (options.frame == frame::FrameType::k1E) return Encode1E(options, group.tags[read.tags[0]]);
  if (read.kind == ReadKind::kBuffer) {
    const TagConfig& t = group.tags[read.tags[0]];
    return frame::EncodeModuleBufferRead(options, *t.buffer, t.Words());
  }
  if (read.kind == ReadKind::kTimerStatus)
    return EncodeTimerStatus(options, group.tags[read.tags[0]]);
  if (read.kind == ReadKind::kDwords) {
    std::vector<frame::DeviceRef> points;
    for (size_t i : read.tags) DwordPoints(group.tags[i], points);
    return frame::EncodeRandomRead(options, {}, points);
  }
  return EncodeBlocks(options, group, read.tags);
}

std::optional<std::string> DecodeRead(const frame::Expectation& expect,
                                      std::span<const uint8_t> data, const GroupConfig& group,
                                      const PlannedRead& read, std::vector<Value>& out) {
  if (read.kind == ReadKind::kTimerStatus) {
    const auto status = TimerStatus(group.tags[read.tags[0]]);
    auto bits = frame::DecodeTimerStatus(expect, data, status->bit);
    if (!bits.ok()) return bits.error();
    // Each long-timer status bit is one Value of 1.0 or 0.0, with no word step.
    for (bool b : bits.value()) out.emplace_back(b ? 1.0 : 0.0);
    return std::nullopt;
  }
  std::vector<uint16_t> words;
  if (expect.shape == frame::ReplyShape::kRandom) {  // a monitor read, or double words
    auto decoded = frame::DecodeRandomRead(expect, data);
    if (!decoded.ok()) return decoded.error();
    words = std::move(decoded.value().words);
    // A 32-bit point as the two words an int32 tag takes, low word first.
    for (uint32_t d : decoded.value().dwords) {
      words.push_back(static_cast<uint16_t>(d));
      words.push_back(static_cast<uint16_t>(d >> 16));
    }
  } else if (expect.shape == frame::ReplyShape::kBits) {
    auto bits = frame::DecodeBits(expect, data);
    if (!bits.ok()) return bits.error();
    // Packs bits 16 a word, lowest bit first, as TagValues reads them: bits 1, 0, 1 give the word
    // 5.
    words.assign((bits.value().size() + 15) / 16, 0);
    for (size_t i = 0; i < bits.value().size(); ++i)
      if (bits.value()[i]) words[i / 16] |= static_cast<uint16_t>(1u << (i % 16));
  } else {
    auto decoded = frame::DecodeWords(expect, data);
    if (!decoded.ok()) return decoded.error();
    words = std::move(decoded).value();
  }
  size_t at = 0;
  for (size_t i : read.tags) {
    const TagConfig& t = group.tags[i];
    const Cover c = CoverOf(expect.frame, t);
    // Checked before any word is indexed, so a short reply gives a message, not a read past the
    // end.
    if (at + c.words > words.size()) return "the reply holds fewer words than asked";
    if (c.shift == 0) {
      TagValues(t, std::span<const uint16_t>(words).subspan(at, t.Words()), out);
    } else {
      std::vector<uint16_t> shifted(t.Words());
      for (uint32_t p = 0; p < shifted.size() * 16; ++p) {
        const uint32_t from = c.shift + p;
        if (from / 16 < c.words && (words[at + from / 16] >> (from % 16)) & 1)
          shifted[p / 16] |= static_cast<uint16_t>(1u << (p % 16));
      }
      TagValues(t, shifted, out);
    }
    // Advances by the covered words, not the tag's words, because the reply holds the whole cover.
    at += c.words;
  }
  return std::nullopt;
}

void TagValues(const TagConfig& tag, std::span<const uint16_t> words, std::vector<Value>& out) {
  switch (tag.type) {
    case ValueType::kBool:
      // A bool with a bit takes a single word and yields one value. Without one, it yields count
      // bits, lowest first.
      if (tag.bit) {  // one bit of the one word read
        out.emplace_back(static_cast<double>((words[0] >> *tag.bit) & 1));
        return;
      }
      for (uint32_t i = 0; i < tag.count; ++i)
        out.emplace_back(static_cast<double>((words[i / 16] >> (i % 16)) & 1));
      return;
    case ValueType::kInt16:
      return Numbers<int16_t>(tag, words, out);
    case ValueType::kUInt16:
      return Numbers<uint16_t>(tag, words, out);
    case ValueType::kInt32:
      return Numbers<int32_t>(tag, words, out);
    case ValueType::kUInt32:
      return Numbers<uint32_t>(tag, words, out);
    case ValueType::kFloat:
      return Numbers<float>(tag, words, out);
    case ValueType::kDouble:
      return Numbers<double>(tag, words, out);
    case ValueType::kText:
      // The whole text is one Value, however many words it covers.
      out.emplace_back(values::TextFromWords(words, tag.count));
      return;
  }
}

std::vector<std::string> ElementNames(const TagConfig& tag) {
  // A single value, or a text (one Value from TagValues), has the tag's own name. Otherwise there
  // is one name per element: count 3 gives t[0], t[1] and t[2].
  if (Elements(tag) == 1 && tag.count == 1) return {tag.name};
  if (tag.type == ValueType::kText) return {tag.name};
  std::vector<std::string> names;
  for (uint32_t i = 0; i < tag.count; ++i)
    names.push_back(tag.name + "[" + std::to_string(i) + "]");
  return names;
}

}  // namespace ravodur::collect
