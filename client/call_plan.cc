/*
 * Turns each client operation into a Call, a queue of steps that the clients send one after
 * another, where a step holds an encoder run with the frame options at send time, an optional take
 * that decodes the reply, whether it is a read, and how many values it writes. Operations larger
 * than one request are split at the frame's limit into several steps whose takes append to one
 * shared output in step order, so the output is whole only once every step has run. Writes and
 * some reads encode each request once while planning, so a refused request raises
 * std::invalid_argument before anything is sent. A take may push steps to the front of the call's
 * queue, which is how a read-modify-write puts its write right after its read. Failed exchanges
 * become the library's exception types through ThrowFailure and ThrowEndCode.
 */
#include "client/call_plan.h"

#include <algorithm>
#include <stdexcept>

#include "client/module_buffer.h"
#include "client/values.h"
#include "frame/end_codes.h"
#include "frame/mc_commands.h"
#include "frame/mc_data.h"
#include "frame/mc_reply.h"
#include "frame/mc_request.h"
#include "frame/strict_address.h"

namespace ravodur {

// Every refusal while planning is std::invalid_argument, raised before the call exists, so nothing
// has been sent when it is thrown.
void RefuseCall(const std::string& why) {
  throw std::invalid_argument(why);
}

namespace {

using frame::DeviceRef;

// Unwraps a decoder's result. A decode failure inside a take becomes ProtocolError, which a
// client's Settle ends the call with, after setting on it the values written by earlier steps.
template <typename T>
T Decoded(frame::Result<T>&& r) {
  if (!r.ok()) throw ProtocolError("malformed reply data: " + r.error());
  return std::move(r).value();
}

// Maps the public frame enum to the codec's. The return after the switch covers a value outside
// the three enumerators, which falls back to 3E.
frame::FrameType ToFrame(Frame f) {
  switch (f) {
    case Frame::k1E:
      return frame::FrameType::k1E;
    case Frame::k3E:
      return frame::FrameType::k3E;
    case Frame::k4E:
      return frame::FrameType::k4E;
  }
  // Only reached for a Frame value the switch does not name.
  return frame::FrameType::k3E;
}

// A call of one request whose reply carries nothing to keep.
template <typename Encode>
Call Single(Encode encode, bool is_read = false) {
  // The step has no take and writes 0 values, so a client's written count does not grow from it.
  Call call;
  call.steps.push_back({std::move(encode), {}, is_read, 0});
  return call;
}

// Steps that read count words from at, split at limit, appended to out.
void AddWordReads(std::deque<CallStep>& steps, DeviceRef at, size_t count, uint32_t limit,
                  const std::shared_ptr<std::vector<uint16_t>>& out) {
  // A bit device is read by word here, and one word carries 16 points, so each word moves the head
  // 16 points on; a word device moves one. Example: 2000 words of a bit device at 0 with limit 960
  // give steps at 0, 15360 and 30720 of 960, 960 and 80 words.
  const uint32_t step = at.device->kind == frame::DeviceKind::kBit ? 16 : 1;
  // The output is shared by every step; reserving here means the appends in the takes do not
  // reallocate for the planned count.
  out->reserve(count);
  for (size_t done = 0; done < count;) {
    // n never exceeds limit and never exceeds what is left, so the last step takes the remainder.
    const auto n = static_cast<uint32_t>(std::min<size_t>(limit, count - done));
    const DeviceRef head{at.device, at.head + static_cast<uint32_t>(done) * step};
    steps.push_back(
        {[head, n](const frame::FrameOptions& o) {
           return frame::EncodeBatchRead(o, head, frame::Unit::kWord, n);
         },
         [out](std::span<const uint8_t> data, const frame::Expectation& e, std::deque<CallStep>&) {
           // A client retries a timed-out read before calling take, so each step's words are
           // appended once and in step order.
           const auto words = Decoded(frame::DecodeWords(e, data));
           out->insert(out->end(), words.begin(), words.end());
         },
         true, 0});
    done += n;
  }
}

// Steps that write words from at, split at limit; every request is encoded
// once first, so that a refusal sends nothing.
void AddWordWrites(std::deque<CallStep>& steps, const frame::FrameOptions& codec, DeviceRef at,
                   const std::vector<uint16_t>& words, uint32_t limit, size_t words_per_value) {
  // Same 16-point stride as AddWordReads: one written word covers 16 points of a bit device.
  const uint32_t step = at.device->kind == frame::DeviceKind::kBit ? 16 : 1;
  for (size_t done = 0; done < words.size();) {
    const size_t n = std::min<size_t>(limit, words.size() - done);
    const DeviceRef head{at.device, at.head + static_cast<uint32_t>(done) * step};
    std::vector<uint16_t> part(words.begin() + static_cast<ptrdiff_t>(done),
                               words.begin() + static_cast<ptrdiff_t>(done + n));
    // Checked with the planner's own codec options; at send time the step encodes again with that
    // call's options, which carry a new serial.
    TakeOrRefuse(frame::EncodeBatchWriteWords(codec, head, part));
    steps.push_back({[head, part = std::move(part)](const frame::FrameOptions& o) {
                       return frame::EncodeBatchWriteWords(o, head, part);
                     },
                     {},
                     false,
                     n / words_per_value});
    done += n;
  }
}

// Module buffer memory: words from at, split at the command's limit.
void AddBufferReads(std::deque<CallStep>& steps, frame::ModuleBuffer at, size_t count,
                    const std::shared_ptr<std::vector<uint16_t>>& out) {
  // Module buffer addresses advance by one per word, with no bit-device stride.
  out->reserve(count);
  for (size_t done = 0; done < count;) {
    const auto n =
        static_cast<uint32_t>(std::min<size_t>(frame::kMaxModuleBufferWords, count - done));
    const frame::ModuleBuffer head{at.module, at.address + static_cast<uint32_t>(done)};
    steps.push_back(
        {[head, n](const frame::FrameOptions& o) {
           return frame::EncodeModuleBufferRead(o, head, n);
         },
         [out](std::span<const uint8_t> data, const frame::Expectation& e, std::deque<CallStep>&) {
           const auto words = Decoded(frame::DecodeWords(e, data));
           out->insert(out->end(), words.begin(), words.end());
         },
         true, 0});
    done += n;
  }
}

// Same pattern as AddWordWrites, but split at the module buffer limit and with addresses one per
// word.
void AddBufferWrites(std::deque<CallStep>& steps, const frame::FrameOptions& codec,
                     frame::ModuleBuffer at, const std::vector<uint16_t>& words,
                     size_t words_per_value) {
  for (size_t done = 0; done < words.size();) {
    const size_t n = std::min<size_t>(frame::kMaxModuleBufferWords, words.size() - done);
    const frame::ModuleBuffer head{at.module, at.address + static_cast<uint32_t>(done)};
    std::vector<uint16_t> part(words.begin() + static_cast<ptrdiff_t>(done),
                               words.begin() + static_cast<ptrdiff_t>(done + n));
    // A refusal of any part throws before the call is returned, so none of its steps are sent.
    TakeOrRefuse(frame::EncodeModuleBufferWrite(codec, head, part));
    steps.push_back({[head, part = std::move(part)](const frame::FrameOptions& o) {
                       return frame::EncodeModuleBufferWrite(o, head, part);
                     },
                     {},
                     false,
                     n / words_per_value});
    done += n;
  }
}

// The points from at on, one per value.
std::vector<DeviceRef> Points(DeviceRef at, size_t from, size_t n) {
  // Example: at D10 with from 4 and n 3 gives D14, D15, D16.
  std::vector<DeviceRef> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back({at.device, at.head + static_cast<uint32_t>(from + i)});
  return out;
}

// A long timer's contacts or coils from at: CPUs refuse them in batch
// read, so each is its timer's status bit in 4-word batch reads of LTN or
// LSTN, split at the batch limit.
void AddTimerStatusReads(std::deque<CallStep>& steps, const frame::FrameOptions& codec,
                         DeviceRef at, frame::StatusBit status, size_t count,
                         const std::shared_ptr<std::vector<bool>>& out) {
  // Each long timer takes kLongTimerWords words in a batch read, so one request holds this many
  // timers. Example: with 960 words and 4 words a timer, 240 timers a step.
  const uint32_t limit = frame::kMaxBatchWords / frame::kLongTimerWords;
  for (size_t done = 0; done < count;) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(limit, count - done));
    // Contact or coil number k is read through timer k of the status's timer device, so the head
    // keeps the contact's number.
    const DeviceRef head{status.timer, at.head + static_cast<uint32_t>(done)};
    TakeOrRefuse(frame::EncodeLongTimerRead(codec, head, n));
    steps.push_back(
        {[head, n](const frame::FrameOptions& o) { return frame::EncodeLongTimerRead(o, head, n); },
         [out, bit = status.bit](std::span<const uint8_t> data, const frame::Expectation& e,
                                 std::deque<CallStep>&) {
           // Picks the status bit out of each timer's words, one bool per timer.
           const auto bits = Decoded(frame::DecodeTimerStatus(e, data, bit));
           out->insert(out->end(), bits.begin(), bits.end());
         },
         true, 0});
    done += n;
  }
}

// Bit points from at written by random bit write (the way in for a long
// timer's contacts and coils), split at its limit.
void AddRandomBitWrites(std::deque<CallStep>& steps, const frame::FrameOptions& codec, DeviceRef at,
                        const std::vector<bool>& values) {
  for (size_t done = 0; done < values.size();) {
    // Each point is its own entry in a random write, so the limit is on points, not words.
    const size_t n = std::min<size_t>(frame::kMaxRandomPoints, values.size() - done);
    std::vector<frame::BitValue> part;
    for (size_t i = 0; i < n; ++i)
      part.push_back({{at.device, at.head + static_cast<uint32_t>(done + i)}, values[done + i]});
    TakeOrRefuse(frame::EncodeRandomWriteBits(codec, part));
    steps.push_back({[part = std::move(part)](const frame::FrameOptions& o) {
                       return frame::EncodeRandomWriteBits(o, part);
                     },
                     {},
                     false,
                     n});
    done += n;
  }
}

}  // namespace

// 1E has one limit for both units; other frames allow 960 words or 7168 bit points per batch
// request.
uint32_t BatchLimit(Frame f, frame::Unit unit) {
  if (f == Frame::k1E) return frame::kMax1EPoints;
  return unit == frame::Unit::kWord ? 960 : 7168;
}

void ThrowEndCode(frame::FrameType frame, const frame::Expectation& e,
                  std::span<const uint8_t> reply) {
  // The reply is judged again with the request's expectation, to pull the end code, message and
  // error information out of its bytes.
  const frame::Judgement j = frame::JudgeReply(e, reply);
  const auto* failure = std::get_if<frame::EndCodeFailure>(&j);
  // The exchange said end code but the reply does not judge so: raised as a protocol fault.
  if (failure == nullptr) throw ProtocolError("an end code the reply does not hold");
  std::optional<ErrorInfo> info;
  if (failure->info) {
    const frame::ErrorInfo& i = *failure->info;
    // Copies the codec's error information into the public type carried by the exception.
    info = ErrorInfo{i.network, i.pc, i.module_io, i.station, i.command, i.subcommand};
  }
  std::string meaning(frame::EndCodeMeaning(frame, failure->end_code));
  // Password end codes are only recognised outside 1E; a 1E end code always becomes a plain
  // EndCodeError.
  if (frame != frame::FrameType::k1E) {
    // The optional value holds what the end code says about the lock; it is passed on as
    // PasswordError's last argument.
    if (const auto locked = frame::IsPasswordEndCode(failure->end_code)) {
      throw PasswordError(failure->message, failure->end_code, std::move(meaning), info, *locked);
    }
  }
  throw EndCodeError(failure->message, failure->end_code, std::move(meaning), info);
}

// Always throws: each outcome maps to one exception type, and kReply or kPending, which are not
// failures, end as ProtocolError.
void ThrowFailure(const exchange::Result& result, const frame::Expectation& expect,
                  frame::FrameType frame, const ClientOptions& options) {
  const std::string peer = options.host + ":" + std::to_string(options.port);
  switch (result.outcome) {
    case exchange::Outcome::kNoReply:
      // A datagram longer than any reply came during the wait: reported as a malformed reply
      // rather than a plain timeout.
      if (result.oversized != 0) {
        throw ProtocolError("malformed reply: a datagram of " + std::to_string(result.oversized) +
                            " bytes came from " + peer +
                            ", longer than any reply, and no reply within " +
                            std::to_string(options.timeout.count()) + " ms");
      }
      throw ReplyTimeout("no reply from " + peer + " within " +
                         std::to_string(options.timeout.count()) + " ms");
    case exchange::Outcome::kEndCode:
      // ThrowEndCode always throws, so control never runs on into the next case.
      ThrowEndCode(frame, expect, result.reply);
    case exchange::Outcome::kBadReply:
      throw ProtocolError("malformed reply: " + result.judgement.detail);
    case exchange::Outcome::kSocketError:
      throw ConnectionError(result.error_text, result.error_number);
    case exchange::Outcome::kReply:
    case exchange::Outcome::kPending:
      break;
  }
  throw ProtocolError("the exchange ended without an outcome");
}

// Translates the public options into the codec's once; every encoder here and in the clients works
// from codec_, and clients copy it and set a serial per request.
CallPlanner::CallPlanner(const ClientOptions& options) : frame_(options.frame) {
  codec_.frame = ToFrame(options.frame);
  codec_.code = options.code == Code::kAscii ? frame::Code::kAscii : frame::Code::kBinary;
  codec_.route = {options.network, options.pc, options.module_io, options.station};
  codec_.timer = options.monitoring_timer;
  codec_.xy = options.octal_xy ? frame::XyNumbering::kOctal : frame::XyNumbering::kHex;
  codec_.series = options.series == Series::kIQR ? frame::Series::kIQR : frame::Series::kQL;
}

// Module buffer addresses are not handled here: callers that accept them try ParseModuleBuffer
// first.
DeviceRef CallPlanner::Parse(std::string_view address) const {
  frame::AddressRules rules;
  rules.xy = codec_.xy;
  // The iQ-R form carries 4-byte numbers; the codecs check each frame's field.
  if (codec_.series == frame::Series::kIQR) rules.max_number = 0xFFFFFFFF;
  const auto parsed = frame::ParseStrictAddress(address, rules);
  // RefuseCall throws, so the return below is reached only on success.
  if (!parsed.ok()) RefuseCall(parsed.error);
  return {parsed.value.device, parsed.value.number};
}

Call CallPlanner::ReadWords(std::string_view address, size_t count,
                            std::shared_ptr<std::vector<uint16_t>> out) const {
  // Module buffer addresses take their own path and never reach Parse.
  if (const auto buffer = ParseModuleBuffer(address)) {
    if (count == 0) RefuseCall("a read of 0 words");
    Call call;
    AddBufferReads(call.steps, *buffer, count, out);
    return call;
  }
  // The address is parsed before the count is checked, so a bad address is reported even when the
  // count is also 0.
  const DeviceRef at = Parse(address);
  if (count == 0) RefuseCall("a read of 0 words");
  Call call;
  AddWordReads(call.steps, at, count, BatchLimit(frame_, frame::Unit::kWord), out);
  return call;
}

// For callers that need one request: a count above the batch limit is refused instead of split, so
// exactly one step is planned.
Call CallPlanner::ReadWordsOnce(std::string_view address, size_t count,
                                std::shared_ptr<std::vector<uint16_t>> out) const {
  const DeviceRef at = Parse(address);
  const uint32_t limit = BatchLimit(frame_, frame::Unit::kWord);
  // Example on 3E: 960 words fit, 961 are refused with the range 1..960 in the message.
  if (count == 0 || count > limit) {
    RefuseCall(std::string(address) + ": " + std::to_string(count) +
               " words do not fit one request (1.." + std::to_string(limit) + ")");
  }
  Call call;
  AddWordReads(call.steps, at, count, limit, out);
  return call;
}

Call CallPlanner::WriteWords(std::string_view address, std::vector<uint16_t> words,
                             size_t words_per_value) const {
  // Module buffer writes are split at the module buffer limit; other words at the batch limit for
  // words.
  if (const auto buffer = ParseModuleBuffer(address)) {
    if (words.empty()) RefuseCall("a write of 0 words");
    Call call;
    AddBufferWrites(call.steps, codec_, *buffer, words, words_per_value);
    return call;
  }
  const DeviceRef at = Parse(address);
  if (words.empty()) RefuseCall("a write of 0 words");
  Call call;
  AddWordWrites(call.steps, codec_, at, words, BatchLimit(frame_, frame::Unit::kWord),
                words_per_value);
  return call;
}

// Bit points are one per value here, so heads advance by one point per bool, unlike the word reads
// of a bit device.
Call CallPlanner::ReadBits(std::string_view address, size_t count,
                           std::shared_ptr<std::vector<bool>> out) const {
  const DeviceRef at = Parse(address);
  if (count == 0) RefuseCall("a read of 0 bit points");
  out->reserve(count);
  Call call;
  // On the ql series the batch read's encoder refuses the iQ-R device.
  const auto status = frame::TimerStatusBit(*at.device);
  // Long-timer contacts and coils on iQ-R go through timer status reads; on the QL series they
  // fall to the batch read below, whose encoder refuses them when the step is sent.
  if (status && codec_.series == frame::Series::kIQR) {
    AddTimerStatusReads(call.steps, codec_, at, *status, count, out);
    return call;
  }
  const uint32_t limit = BatchLimit(frame_, frame::Unit::kBit);
  for (size_t done = 0; done < count;) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(limit, count - done));
    const DeviceRef head{at.device, at.head + static_cast<uint32_t>(done)};
    call.steps.push_back({[head, n](const frame::FrameOptions& o) {
                            return frame::EncodeBatchRead(o, head, frame::Unit::kBit, n);
                          },
                          [out, n](std::span<const uint8_t> data, const frame::Expectation& e,
                                   std::deque<CallStep>&) {
                            auto bits = Decoded(frame::DecodeBits(e, data));
                            // The decoder can return one point more than asked; resizing to n
                            // keeps each step's appended bits equal to its count.
                            bits.resize(n);  // a 1E odd count brings its pad point
                            out->insert(out->end(), bits.begin(), bits.end());
                          },
                          true, 0});
    done += n;
  }
  return call;
}

Call CallPlanner::WriteBits(std::string_view address, const std::vector<bool>& values) const {
  const DeviceRef at = Parse(address);
  if (values.empty()) RefuseCall("a write of 0 bit points");
  Call call;
  // Same split as ReadBits: long-timer status points on iQ-R are written point by point through
  // random bit write.
  if (frame::TimerStatusBit(*at.device) && codec_.series == frame::Series::kIQR) {
    AddRandomBitWrites(call.steps, codec_, at, values);
    return call;
  }
  const uint32_t limit = BatchLimit(frame_, frame::Unit::kBit);
  for (size_t done = 0; done < values.size();) {
    const size_t n = std::min<size_t>(limit, values.size() - done);
    const DeviceRef head{at.device, at.head + static_cast<uint32_t>(done)};
    std::vector<bool> part(values.begin() + static_cast<ptrdiff_t>(done),
                           values.begin() + static_cast<ptrdiff_t>(done + n));
    // Every part is checked before any step exists, so a refusal leaves nothing sent.
    TakeOrRefuse(frame::EncodeBatchWriteBits(codec_, head, part));
    call.steps.push_back({[head, part = std::move(part)](const frame::FrameOptions& o) {
                            return frame::EncodeBatchWriteBits(o, head, part);
                          },
                          {},
                          false,
                          n});
    done += n;
  }
  return call;
}

Call CallPlanner::ReadWordBit(std::string_view address, std::shared_ptr<bool> out) const {
  frame::AddressRules rules;
  rules.xy = codec_.xy;
  // The address names a word and a bit in it; the rules here set no iQ-R number range, unlike
  // Parse.
  const auto parsed = frame::ParseStrictWordBit(address, rules);
  if (!parsed.ok()) RefuseCall(parsed.error);
  const DeviceRef at{parsed.value.word.device, parsed.value.word.number};
  const uint8_t bit = parsed.value.bit;
  Call call;
  // A single one-word read; the bit is taken from the decoded word, with no bit-unit request.
  call.steps.push_back({[at](const frame::FrameOptions& o) {
                          return frame::EncodeBatchRead(o, at, frame::Unit::kWord, 1);
                        },
                        [out, bit](std::span<const uint8_t> data, const frame::Expectation& e,
                                   std::deque<CallStep>&) {
                          *out = (Decoded(frame::DecodeWords(e, data)).at(0) >> bit) & 1;
                        },
                        true, 0});
  return call;
}

Call CallPlanner::ReadModifyWriteWordBit(std::string_view address, bool on) const {
  frame::AddressRules rules;
  rules.xy = codec_.xy;
  const auto parsed = frame::ParseStrictWordBit(address, rules);
  if (!parsed.ok()) RefuseCall(parsed.error);
  const DeviceRef at{parsed.value.word.device, parsed.value.word.number};
  // Example: bit 3 gives mask 0x0008; with on, word 0x00F0 becomes 0x00F8; with off, 0x00F8
  // becomes 0x00F0.
  const auto mask = static_cast<uint16_t>(1u << parsed.value.bit);
  Call call;
  // The read step carries the write: the word to write is known only once the reply is decoded.
  call.steps.push_back({[at](const frame::FrameOptions& o) {
                          return frame::EncodeBatchRead(o, at, frame::Unit::kWord, 1);
                        },
                        [at, mask, on](std::span<const uint8_t> data, const frame::Expectation& e,
                                       std::deque<CallStep>& more) {
                          uint16_t word = Decoded(frame::DecodeWords(e, data)).at(0);
                          word = on ? static_cast<uint16_t>(word | mask)
                                    : static_cast<uint16_t>(word & ~mask);
                          // Pushed to the front of the call's remaining steps, so the write is the
                          // very next request, sent with the word just computed and counting 0
                          // written values.
                          more.push_front({[at, word](const frame::FrameOptions& o) {
                                             return frame::EncodeBatchWriteWords(
                                                 o, at, std::span<const uint16_t>(&word, 1));
                                           },
                                           {},
                                           false,
                                           0});
                        },
                        true, 0});
  return call;
}

// Addresses are parsed now, but the request is not encoded until sent, so a limit the encoder
// refuses ends the call at send time instead of here.
Call CallPlanner::ReadRandom(const std::vector<std::string>& words,
                             const std::vector<std::string>& dwords,
                             std::shared_ptr<RandomReadResult> out) const {
  std::vector<DeviceRef> w, d;
  for (const auto& a : words) w.push_back(Parse(a));
  for (const auto& a : dwords) d.push_back(Parse(a));
  Call call;
  call.steps.push_back(
      {[w, d](const frame::FrameOptions& o) { return frame::EncodeRandomRead(o, w, d); },
       [out](std::span<const uint8_t> data, const frame::Expectation& e, std::deque<CallStep>&) {
         // The output is replaced, not appended: one step carries every point.
         auto values = Decoded(frame::DecodeRandomRead(e, data));
         *out = {std::move(values.words), std::move(values.dwords)};
       },
       true, 0});
  return call;
}

Call CallPlanner::WriteRandomWords(
    const std::vector<std::pair<std::string, uint16_t>>& words,
    const std::vector<std::pair<std::string, uint32_t>>& dwords) const {
  std::vector<frame::WordValue> w;
  std::vector<frame::DwordValue> d;
  for (const auto& [a, v] : words) w.push_back({Parse(a), v});
  for (const auto& [a, v] : dwords) d.push_back({Parse(a), v});
  // Checked with both lists together, as one request; nothing splits it, so too many points are
  // refused here.
  TakeOrRefuse(frame::EncodeRandomWriteWords(codec_, w, d));
  return Single(
      [w, d](const frame::FrameOptions& o) { return frame::EncodeRandomWriteWords(o, w, d); });
}

Call CallPlanner::WriteRandomBits(const std::vector<std::pair<std::string, bool>>& bits) const {
  std::vector<frame::BitValue> b;
  for (const auto& [a, v] : bits) b.push_back({Parse(a), v});
  TakeOrRefuse(frame::EncodeRandomWriteBits(codec_, b));
  return Single([b](const frame::FrameOptions& o) { return frame::EncodeRandomWriteBits(o, b); });
}

// All blocks in one request; the take replaces out with every word of the reply in one vector.
Call CallPlanner::ReadBlocks(const std::vector<BlockSpec>& word_blocks,
                             const std::vector<BlockSpec>& bit_blocks,
                             std::shared_ptr<std::vector<uint16_t>> out) const {
  std::vector<frame::Block> w, b;
  for (const auto& s : word_blocks) w.push_back({Parse(s.address), s.points});
  for (const auto& s : bit_blocks) b.push_back({Parse(s.address), s.points});
  Call call;
  call.steps.push_back(
      {[w, b](const frame::FrameOptions& o) { return frame::EncodeMultiBlockRead(o, w, b); },
       [out](std::span<const uint8_t> data, const frame::Expectation& e, std::deque<CallStep>&) {
         *out = Decoded(frame::DecodeWords(e, data));
       },
       true, 0});
  return call;
}

Call CallPlanner::RemoteRun(bool force, ClearMode clear) const {
  return Single([force, clear](const frame::FrameOptions& o) {
    // The public ClearMode is cast straight to the codec's, so the two enums must keep the same
    // values.
    return frame::EncodeRemoteRun(o, force, static_cast<frame::ClearMode>(clear));
  });
}

Call CallPlanner::RemoteStop() const {
  return Single([](const frame::FrameOptions& o) { return frame::EncodeRemoteStop(o); });
}

Call CallPlanner::RemotePause(bool force) const {
  return Single(
      [force](const frame::FrameOptions& o) { return frame::EncodeRemotePause(o, force); });
}

Call CallPlanner::RemoteReset() const {
  return Single([](const frame::FrameOptions& o) { return frame::EncodeRemoteReset(o); });
}

Call CallPlanner::ReadCpuModel(std::shared_ptr<CpuModel> out) const {
  Call call;
  call.steps.push_back(
      {[](const frame::FrameOptions& o) { return frame::EncodeReadCpuModel(o); },
       [out](std::span<const uint8_t> data, const frame::Expectation& e, std::deque<CallStep>&) {
         auto model = Decoded(frame::DecodeCpuModel(e, data));
         *out = {std::move(model.name), model.code};
       },
       true, 0});
  return call;
}

// An address starting with 'U' answers false without parsing, so it never raises; any other
// address is parsed and a bad one raises std::invalid_argument.
bool CallPlanner::IsDwordDevice(std::string_view address) const {
  if (address.starts_with('U')) return false;
  return Parse(address).device->dword;
}

// Dwords are read through random read, one dword point per value, split at the random read limit
// instead of the batch limit.
Call CallPlanner::ReadDwords(std::string_view address, size_t count,
                             std::shared_ptr<std::vector<uint32_t>> out) const {
  const DeviceRef at = Parse(address);
  if (count == 0) RefuseCall("a read of 0 values");
  out->reserve(count);
  Call call;
  for (size_t done = 0; done < count;) {
    const size_t n = std::min<size_t>(frame::kMaxRandomPoints, count - done);
    // Consecutive point numbers from the head, offset by the values already planned.
    std::vector<DeviceRef> points = Points(at, done, n);
    TakeOrRefuse(frame::EncodeRandomRead(codec_, {}, points));
    call.steps.push_back(
        {[points](const frame::FrameOptions& o) { return frame::EncodeRandomRead(o, {}, points); },
         [out](std::span<const uint8_t> data, const frame::Expectation& e, std::deque<CallStep>&) {
           const auto values = Decoded(frame::DecodeRandomRead(e, data));
           // Only the dword list of the reply is kept; no word points were asked for.
           out->insert(out->end(), values.dwords.begin(), values.dwords.end());
         },
         true, 0});
    done += n;
  }
  return call;
}

Call CallPlanner::WriteDwords(std::string_view address, const std::vector<uint32_t>& values) const {
  const DeviceRef at = Parse(address);
  if (values.empty()) RefuseCall("a write of 0 values");
  Call call;
  for (size_t done = 0; done < values.size();) {
    const size_t n = std::min<size_t>(frame::kMaxRandomPoints, values.size() - done);
    std::vector<frame::DwordValue> part;
    for (size_t i = 0; i < n; ++i)
      part.push_back({{at.device, at.head + static_cast<uint32_t>(done + i)}, values[done + i]});
    // Each part is a random write with dword points only, checked before its step is kept.
    TakeOrRefuse(frame::EncodeRandomWriteWords(codec_, {}, part));
    call.steps.push_back({[part = std::move(part)](const frame::FrameOptions& o) {
                            return frame::EncodeRandomWriteWords(o, {}, part);
                          },
                          {},
                          false,
                          n});
    done += n;
  }
  return call;
}

Call CallPlanner::Unlock(std::string_view password) const {
  // Checked now, so a password the encoder refuses raises before the call exists; the async client
  // plans this once, at the first unlock it needs.
  TakeOrRefuse(frame::EncodeRemoteUnlock(codec_, password));
  // The password is copied into the step, so the caller's string need not outlive the call.
  return Single([p = std::string(password)](const frame::FrameOptions& o) {
    return frame::EncodeRemoteUnlock(o, p);
  });
}

Call CallPlanner::Lock(std::string_view password) const {
  // Same as Unlock, with the lock command.
  TakeOrRefuse(frame::EncodeRemoteLock(codec_, password));
  return Single([p = std::string(password)](const frame::FrameOptions& o) {
    return frame::EncodeRemoteLock(o, p);
  });
}

Call CallPlanner::Loopback(std::string_view data, std::shared_ptr<std::string> out) const {
  // The data is copied twice: once for the request and once for the comparison in the take.
  TakeOrRefuse(frame::EncodeLoopback(codec_, data));
  Call call;
  call.steps.push_back(
      {[d = std::string(data)](const frame::FrameOptions& o) {
         return frame::EncodeLoopback(o, d);
       },
       [out, sent = std::string(data)](std::span<const uint8_t> reply, const frame::Expectation& e,
                                       std::deque<CallStep>&) {
         *out = Decoded(frame::DecodeLoopback(e, reply));
         // out already holds what came back when this throws, so a caller can see the data that
         // differed.
         if (*out != sent) throw ProtocolError("the loopback test came back with other data");
       },
       true, 0});
  return call;
}

Call CallPlanner::ClearError() const {
  TakeOrRefuse(frame::EncodeErrorClear(codec_));
  return Single([](const frame::FrameOptions& o) { return frame::EncodeErrorClear(o); });
}

// Plans one request with every point; the async client keeps the planned call so a new socket or
// connection can register again.
Call CallPlanner::RegisterMonitor(const std::vector<std::string>& words,
                                  const std::vector<std::string>& dwords) const {
  std::vector<DeviceRef> w, d;
  for (const auto& a : words) w.push_back(Parse(a));
  for (const auto& a : dwords) d.push_back(Parse(a));
  TakeOrRefuse(frame::EncodeMonitorRegister(codec_, w, d));
  return Single(
      [w, d](const frame::FrameOptions& o) { return frame::EncodeMonitorRegister(o, w, d); });
}

// Only counts are sent: the points are those of the registration in force, so a read planned for
// one registration and sent after another reads the other's points.
Call CallPlanner::ReadMonitor(uint32_t words, uint32_t dwords,
                              std::shared_ptr<RandomReadResult> out) const {
  TakeOrRefuse(frame::EncodeMonitor(codec_, words, dwords));
  Call call;
  call.steps.push_back(
      {[words, dwords](const frame::FrameOptions& o) {
         return frame::EncodeMonitor(o, words, dwords);
       },
       [out](std::span<const uint8_t> data, const frame::Expectation& e, std::deque<CallStep>&) {
         // The monitor reply has the random read's layout, so the same decoder serves both.
         auto values = Decoded(frame::DecodeRandomRead(e, data));
         *out = {std::move(values.words), std::move(values.dwords)};
       },
       true, 0});
  return call;
}

}  // namespace ravodur
