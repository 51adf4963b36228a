// The typed client: addresses parsed strictly, requests encoded by the frame
// codecs, one exchange per request over a UDP or TCP link, failures raised
// as typed exceptions.
#include "ravodur/client.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "client/reply_rule.h"
#include "client/values.h"
#include "exchange/exchange.h"
#include "exchange/pipeline.h"
#include "frame/end_codes.h"
#include "frame/mc_data.h"
#include "frame/mc_reply.h"
#include "frame/mc_request.h"
#include "frame/strict_address.h"
#include "host/interruptible_pump.h"
#include "ravodur/endpoint.h"
#include "ravodur/error.h"
#include "ravodur/host.h"
#include "transport/tcp_endpoint.h"

namespace ravodur {

namespace {

using frame::DeviceRef;

[[noreturn]] void Refuse(const std::string& why) {
  throw std::invalid_argument(why);
}

template <typename T>
T Take(frame::Result<T>&& r) {
  if (!r.ok()) Refuse(r.error());
  return std::move(r).value();
}

frame::FrameType ToFrame(Frame f) {
  switch (f) {
    case Frame::k1E:
      return frame::FrameType::k1E;
    case Frame::k3E:
      return frame::FrameType::k3E;
    case Frame::k4E:
      return frame::FrameType::k4E;
  }
  return frame::FrameType::k3E;
}

// The most points one batch request carries.
uint32_t BatchLimit(Frame f, frame::Unit unit) {
  if (f == Frame::k1E) return frame::kMax1EPoints;
  return unit == frame::Unit::kWord ? 960 : 7168;
}

// Hands what the exchange sends and receives to the options' frame trace.
class TraceObserver final : public exchange::Observer {
 public:
  explicit TraceObserver(const FrameTrace& trace) : trace_(trace) {}
  void OnSent(std::span<const uint8_t> bytes) override { trace_(true, bytes, false); }
  void OnArrival(std::span<const uint8_t> bytes, bool stale) override {
    trace_(false, bytes, stale);
  }

 private:
  const FrameTrace& trace_;
};

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions o)
      : options(std::move(o)),
        clock(MakeMonotonicClock()),
        poll_pump(options.interrupted ? MakePollEventPump() : nullptr),
        pump(WaitingPump()),
        link(options.transport == Transport::kTcp ? MakeTcpEndpoint(*pump, options.timeout)
                                                  : MakeUdpEndpoint(*pump)),
        observer(options.frame_trace),
        exchange(*link, *clock) {
    if (options.frame_trace) exchange.SetObserver(&observer);
    link->LocalPort(options.local_port);
    link->RemotePort(options.port);
    link->RemoteHost(options.host);
    link->Protocol(options.transport == Transport::kTcp ? Endpoint::kTcp : Endpoint::kUdp);
    codec.frame = ToFrame(options.frame);
    codec.code = options.code == Code::kAscii ? frame::Code::kAscii : frame::Code::kBinary;
    codec.route = {options.network, options.pc, options.module_io, options.station};
    codec.timer = options.monitoring_timer;
    codec.xy = options.octal_xy ? frame::XyNumbering::kOctal : frame::XyNumbering::kHex;
  }

  ~Impl() { link->Close(); }

  // The pump a call waits through: a poll pump, or with an interrupted
  // hook one that asks the hook between slices of the poll pump's wait.
  std::unique_ptr<EventPump> WaitingPump() {
    if (!options.interrupted) return MakePollEventPump();
    return std::make_unique<InterruptiblePump>(*poll_pump, [this] {
      if (!options.interrupted()) return;
      // Whatever of the abandoned request is still on its way must find
      // the socket or connection gone.
      DropLink();
      throw Interrupted("the call to " + options.host + ":" + std::to_string(options.port) +
                        " was interrupted");
    });
  }

  DeviceRef Parse(std::string_view address) const {
    frame::AddressRules rules;
    rules.xy = codec.xy;
    const auto parsed = frame::ParseStrictAddress(address, rules);
    if (!parsed.ok()) Refuse(parsed.error);
    return {parsed.value.device, parsed.value.number};
  }

  // Runs one request made by encode (given the frame options with a fresh
  // serial number) and gives the reply's data, still in the frame's code.
  template <typename Encode>
  std::pair<std::vector<uint8_t>, frame::Expectation> Transact(Encode&& encode, bool is_read) {
    const int tries = is_read ? 1 + std::max(0, options.retries) : 1;
    for (int attempt = 0;; ++attempt) {
      frame::FrameOptions o = codec;
      o.serial = next_serial++;
      frame::EncodedRequest request = Take(encode(o));
      const CodecReplyRule rule(request.expect);
      ++stats.requests;
      const exchange::Result* result = nullptr;
      try {
        // Without a serial number a late or duplicated reply cannot be told
        // from this one's: the exchange sends from a fresh socket (when the
        // local port is ours to choose), so such traffic lands on a closed
        // port.
        exchange.Drain(*pump, rule);
        exchange.Start(request.bytes, rule, static_cast<double>(options.timeout.count()) / 1000);
        result = &exchange.Wait(*pump);
      } catch (const Error& e) {
        DropLink();
        throw ConnectionError(e.what(), e.IsSystemError() ? e.Number() : 0);
      }
      switch (result->outcome) {
        case exchange::Outcome::kReply: {
          const auto data = result->data();
          return {std::vector<uint8_t>(data.begin(), data.end()), request.expect};
        }
        case exchange::Outcome::kNoReply:
          if (attempt + 1 < tries) {
            ++stats.retries;
            continue;
          }
          if (result->oversized != 0) {
            throw ProtocolError("malformed reply: a datagram of " +
                                std::to_string(result->oversized) + " bytes came from " +
                                options.host + ":" + std::to_string(options.port) +
                                ", longer than any reply, and no reply within " +
                                std::to_string(options.timeout.count()) + " ms");
          }
          throw ReplyTimeout("no reply from " + options.host + ":" + std::to_string(options.port) +
                             " within " + std::to_string(options.timeout.count()) + " ms");
        case exchange::Outcome::kEndCode:
          ThrowEndCode(request.expect, result->reply);
        case exchange::Outcome::kBadReply:
          throw ProtocolError("malformed reply: " + result->judgement.detail);
        case exchange::Outcome::kSocketError:
          DropLink();
          throw ConnectionError(result->error_text, result->error_number);
        case exchange::Outcome::kPending:
          break;
      }
      throw ProtocolError("the exchange ended without an outcome");
    }
  }

  // After a failure of the link: the next call opens a new socket or
  // connection.
  void DropLink() {
    link->Close();
    if (options.transport == Transport::kTcp) ++links_dropped;
  }

  [[noreturn]] void ThrowEndCode(const frame::Expectation& e, const std::vector<uint8_t>& reply) {
    const frame::Judgement j = frame::JudgeReply(e, reply);
    const auto* failure = std::get_if<frame::EndCodeFailure>(&j);
    if (failure == nullptr) throw ProtocolError("an end code the reply does not hold");
    std::optional<ErrorInfo> info;
    if (failure->info) {
      const frame::ErrorInfo& i = *failure->info;
      info = ErrorInfo{i.network, i.pc, i.module_io, i.station, i.command, i.subcommand};
    }
    throw EndCodeError(failure->message, failure->end_code,
                       std::string(frame::EndCodeMeaning(codec.frame, failure->end_code)), info);
  }

  template <typename T>
  static T Decoded(frame::Result<T>&& r) {
    if (!r.ok()) throw ProtocolError("malformed reply data: " + r.error());
    return std::move(r).value();
  }

  // Batch reads and writes, split at the frame's limit.
  std::vector<uint16_t> ReadWords(DeviceRef at, size_t count) {
    if (count == 0) Refuse("a read of 0 words");
    std::vector<uint16_t> out;
    out.reserve(count);
    const uint32_t limit = BatchLimit(options.frame, frame::Unit::kWord);
    const uint32_t step = at.device->kind == frame::DeviceKind::kBit ? 16 : 1;
    for (size_t done = 0; done < count;) {
      const auto n = static_cast<uint32_t>(std::min<size_t>(limit, count - done));
      const DeviceRef head{at.device, at.head + static_cast<uint32_t>(done) * step};
      auto [data, e] = Transact(
          [&](const frame::FrameOptions& o) {
            return frame::EncodeBatchRead(o, head, frame::Unit::kWord, n);
          },
          true);
      const auto words = Decoded(frame::DecodeWords(e, data));
      out.insert(out.end(), words.begin(), words.end());
      done += n;
    }
    return out;
  }

  void WriteWords(DeviceRef at, std::span<const uint16_t> values) {
    if (values.empty()) Refuse("a write of 0 words");
    const uint32_t limit = BatchLimit(options.frame, frame::Unit::kWord);
    const uint32_t step = at.device->kind == frame::DeviceKind::kBit ? 16 : 1;
    // Every request is encoded before the first is sent: a refusal sends
    // nothing.
    std::vector<std::pair<DeviceRef, std::span<const uint16_t>>> parts;
    for (size_t done = 0; done < values.size();) {
      const size_t n = std::min<size_t>(limit, values.size() - done);
      parts.push_back(
          {{at.device, at.head + static_cast<uint32_t>(done) * step}, values.subspan(done, n)});
      Take(frame::EncodeBatchWriteWords(codec, parts.back().first, parts.back().second));
      done += n;
    }
    SendParts(parts, [](const frame::FrameOptions& o, DeviceRef head, std::span<const uint16_t> v) {
      return frame::EncodeBatchWriteWords(o, head, v);
    });
  }

  std::vector<bool> ReadBits(DeviceRef at, size_t count) {
    if (count == 0) Refuse("a read of 0 bit points");
    std::vector<bool> out;
    out.reserve(count);
    const uint32_t limit = BatchLimit(options.frame, frame::Unit::kBit);
    for (size_t done = 0; done < count;) {
      const auto n = static_cast<uint32_t>(std::min<size_t>(limit, count - done));
      const DeviceRef head{at.device, at.head + static_cast<uint32_t>(done)};
      auto [data, e] = Transact(
          [&](const frame::FrameOptions& o) {
            return frame::EncodeBatchRead(o, head, frame::Unit::kBit, n);
          },
          true);
      auto bits = Decoded(frame::DecodeBits(e, data));
      bits.resize(n);  // a 1E odd count brings its pad point
      out.insert(out.end(), bits.begin(), bits.end());
      done += n;
    }
    return out;
  }

  void WriteBits(DeviceRef at, const std::vector<bool>& values) {
    if (values.empty()) Refuse("a write of 0 bit points");
    const uint32_t limit = BatchLimit(options.frame, frame::Unit::kBit);
    std::vector<std::pair<DeviceRef, std::vector<bool>>> parts;
    for (size_t done = 0; done < values.size();) {
      const size_t n = std::min<size_t>(limit, values.size() - done);
      parts.push_back({{at.device, at.head + static_cast<uint32_t>(done)},
                       std::vector<bool>(values.begin() + static_cast<ptrdiff_t>(done),
                                         values.begin() + static_cast<ptrdiff_t>(done + n))});
      Take(frame::EncodeBatchWriteBits(codec, parts.back().first, parts.back().second));
      done += n;
    }
    SendParts(parts, [](const frame::FrameOptions& o, DeviceRef head, const std::vector<bool>& v) {
      return frame::EncodeBatchWriteBits(o, head, v);
    });
  }

  // Sends the parts of a split write in order. A failure says how many of
  // the values the parts before it wrote (PlcError::written): the write is
  // not atomic.
  template <typename Part, typename Encode>
  void SendParts(const std::vector<Part>& parts, Encode encode) {
    size_t written = 0;
    // A named pair, not a structured binding: clang 14 cannot capture those.
    for (const Part& p : parts) {
      try {
        Transact([&](const frame::FrameOptions& o) { return encode(o, p.first, p.second); }, false);
      } catch (PlcError& e) {
        e.set_written(written);
        throw;
      }
      written += p.second.size();
    }
  }

  ClientOptions options;
  frame::FrameOptions codec;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<EventPump> poll_pump;  // under pump, with an interrupted hook
  std::unique_ptr<EventPump> pump;
  std::unique_ptr<Endpoint> link;
  TraceObserver observer;
  exchange::Exchange exchange;
  std::mutex mutex;
  uint16_t next_serial = 1;
  uint64_t links_dropped = 0;
  uint64_t pipelined_unmatched = 0;
  Statistics stats;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

const ClientOptions& Client::options() const {
  return impl_->options;
}

std::vector<uint16_t> Client::ReadWords(std::string_view address, size_t count) {
  std::lock_guard lock(impl_->mutex);
  return impl_->ReadWords(impl_->Parse(address), count);
}

void Client::WriteWords(std::string_view address, std::span<const uint16_t> values) {
  std::lock_guard lock(impl_->mutex);
  impl_->WriteWords(impl_->Parse(address), values);
}

std::vector<std::vector<uint16_t>> Client::ReadWordsMany(
    const std::vector<std::pair<std::string, size_t>>& areas) {
  std::lock_guard lock(impl_->mutex);
  Impl& m = *impl_;
  const uint32_t limit = BatchLimit(m.options.frame, frame::Unit::kWord);
  std::vector<DeviceRef> heads;
  for (const auto& [address, count] : areas) {
    heads.push_back(m.Parse(address));
    if (count == 0 || count > limit) {
      Refuse(address + ": " + std::to_string(count) + " words do not fit one request (1.." +
             std::to_string(limit) + ")");
    }
  }
  std::vector<std::vector<uint16_t>> out;
  if (m.options.frame != Frame::k4E) {
    for (size_t i = 0; i < areas.size(); ++i) out.push_back(m.ReadWords(heads[i], areas[i].second));
    return out;
  }
  // Everything is encoded (and refused) before the first request leaves.
  std::vector<frame::EncodedRequest> requests;
  for (size_t i = 0; i < areas.size(); ++i) {
    frame::FrameOptions o = m.codec;
    o.serial = m.next_serial++;
    requests.push_back(Take(frame::EncodeBatchRead(o, heads[i], frame::Unit::kWord,
                                                   static_cast<uint32_t>(areas[i].second))));
  }
  std::vector<CodecReplyRule> rules;
  rules.reserve(requests.size());
  for (const auto& r : requests) rules.emplace_back(r.expect);
  // The pipeline borrows the link's notifications for this call; the
  // exchange takes them back once the pipeline is gone (declared first, so
  // destroyed last), whichever way the call ends.
  struct GiveBack {
    exchange::Exchange& exchange;
    ~GiveBack() { exchange.Attach(); }
  } give_back{m.exchange};
  exchange::Pipeline pipeline(*m.link, *m.clock);
  const double timeout = static_cast<double>(m.options.timeout.count()) / 1000;
  try {
    m.pump->RunOnce(std::chrono::milliseconds(0));
    std::vector<std::span<const uint8_t>> bytes;
    std::vector<const exchange::ReplyRule*> rule_of;
    for (size_t i = 0; i < requests.size(); ++i) {
      bytes.emplace_back(requests[i].bytes);
      rule_of.push_back(&rules[i]);
    }
    pipeline.StartAll(bytes, rule_of, timeout);
    m.stats.requests += requests.size();
    pipeline.Wait(*m.pump);
  } catch (const Error& e) {
    m.DropLink();
    throw ConnectionError(e.what(), e.IsSystemError() ? e.Number() : 0);
  } catch (const Interrupted&) {
    m.exchange.Attach();  // the link went with the interruption
    throw;
  }
  m.pipelined_unmatched += pipeline.counters().unmatched_dropped;
  for (size_t i = 0; i < requests.size(); ++i) {
    const exchange::Result& r = pipeline.results()[i];
    switch (r.outcome) {
      case exchange::Outcome::kReply:
        out.push_back(Impl::Decoded(frame::DecodeWords(requests[i].expect, r.data())));
        break;
      case exchange::Outcome::kNoReply:
        throw ReplyTimeout("no reply to request " + std::to_string(i + 1) + " of " +
                           std::to_string(requests.size()) + " within " +
                           std::to_string(m.options.timeout.count()) + " ms");
      case exchange::Outcome::kEndCode:
        m.ThrowEndCode(requests[i].expect, r.reply);
      case exchange::Outcome::kSocketError:
        m.DropLink();
        throw ConnectionError(r.error_text, r.error_number);
      default:
        throw ProtocolError("malformed reply: " + r.judgement.detail);
    }
  }
  return out;
}

std::vector<bool> Client::ReadBits(std::string_view address, size_t count) {
  std::lock_guard lock(impl_->mutex);
  return impl_->ReadBits(impl_->Parse(address), count);
}

void Client::WriteBits(std::string_view address, const std::vector<bool>& values) {
  std::lock_guard lock(impl_->mutex);
  impl_->WriteBits(impl_->Parse(address), values);
}

namespace {

template <typename T>
std::vector<T> ReadTyped(Client& c, std::string_view address, size_t count) {
  if (count == 0) Refuse("a read of 0 values");
  return values::FromWords<T>(c.ReadWords(address, count * values::WordsPer<T>()));
}

template <typename T>
void WriteTyped(Client& c, std::string_view address, std::span<const T> v) {
  const std::vector<uint16_t> words = values::ToWords<T>(v);
  try {
    c.WriteWords(address, words);
  } catch (PlcError& e) {
    // Every request's limit is a whole number of 64-bit values.
    e.set_written(e.written() / values::WordsPer<T>());
    throw;
  }
}

}  // namespace

std::vector<int16_t> Client::ReadInt16(std::string_view a, size_t n) {
  return ReadTyped<int16_t>(*this, a, n);
}
std::vector<uint16_t> Client::ReadUInt16(std::string_view a, size_t n) {
  return ReadWords(a, n);
}
std::vector<int32_t> Client::ReadInt32(std::string_view a, size_t n) {
  return ReadTyped<int32_t>(*this, a, n);
}
std::vector<uint32_t> Client::ReadUInt32(std::string_view a, size_t n) {
  return ReadTyped<uint32_t>(*this, a, n);
}
std::vector<float> Client::ReadFloat(std::string_view a, size_t n) {
  return ReadTyped<float>(*this, a, n);
}
std::vector<double> Client::ReadDouble(std::string_view a, size_t n) {
  return ReadTyped<double>(*this, a, n);
}
void Client::WriteInt16(std::string_view a, std::span<const int16_t> v) {
  WriteTyped(*this, a, v);
}
void Client::WriteUInt16(std::string_view a, std::span<const uint16_t> v) {
  WriteWords(a, v);
}
void Client::WriteInt32(std::string_view a, std::span<const int32_t> v) {
  WriteTyped(*this, a, v);
}
void Client::WriteUInt32(std::string_view a, std::span<const uint32_t> v) {
  WriteTyped(*this, a, v);
}
void Client::WriteFloat(std::string_view a, std::span<const float> v) {
  WriteTyped(*this, a, v);
}
void Client::WriteDouble(std::string_view a, std::span<const double> v) {
  WriteTyped(*this, a, v);
}

std::string Client::ReadText(std::string_view address, size_t chars) {
  if (chars == 0) Refuse("a text of 0 characters");
  return values::TextFromWords(ReadWords(address, (chars + 1) / 2), chars);
}

void Client::WriteText(std::string_view address, std::string_view text, size_t size) {
  if (size == 0) Refuse("a text area of 0 bytes");
  std::string why;
  const auto words = values::TextToWords(text, size, &why);
  if (!words) Refuse(why);
  WriteWords(address, *words);
}

bool Client::ReadWordBit(std::string_view address) {
  std::lock_guard lock(impl_->mutex);
  frame::AddressRules rules;
  rules.xy = impl_->codec.xy;
  const auto parsed = frame::ParseStrictWordBit(address, rules);
  if (!parsed.ok()) Refuse(parsed.error);
  const auto& w = parsed.value.word;
  const uint16_t word = impl_->ReadWords({w.device, w.number}, 1)[0];
  return (word >> parsed.value.bit) & 1;
}

void Client::ReadModifyWriteWordBit(std::string_view address, bool on) {
  std::lock_guard lock(impl_->mutex);
  frame::AddressRules rules;
  rules.xy = impl_->codec.xy;
  const auto parsed = frame::ParseStrictWordBit(address, rules);
  if (!parsed.ok()) Refuse(parsed.error);
  const DeviceRef at{parsed.value.word.device, parsed.value.word.number};
  uint16_t word = impl_->ReadWords(at, 1)[0];
  const auto mask = static_cast<uint16_t>(1u << parsed.value.bit);
  word = on ? static_cast<uint16_t>(word | mask) : static_cast<uint16_t>(word & ~mask);
  impl_->WriteWords(at, std::span<const uint16_t>(&word, 1));
}

RandomReadResult Client::ReadRandom(const std::vector<std::string>& words,
                                    const std::vector<std::string>& dwords) {
  std::lock_guard lock(impl_->mutex);
  std::vector<DeviceRef> w, d;
  for (const auto& a : words) w.push_back(impl_->Parse(a));
  for (const auto& a : dwords) d.push_back(impl_->Parse(a));
  auto [data, e] = impl_->Transact(
      [&](const frame::FrameOptions& o) { return frame::EncodeRandomRead(o, w, d); }, true);
  auto values = Impl::Decoded(frame::DecodeRandomRead(e, data));
  return {std::move(values.words), std::move(values.dwords)};
}

void Client::WriteRandomWords(const std::vector<std::pair<std::string, uint16_t>>& words,
                              const std::vector<std::pair<std::string, uint32_t>>& dwords) {
  std::lock_guard lock(impl_->mutex);
  std::vector<frame::WordValue> w;
  std::vector<frame::DwordValue> d;
  for (const auto& [a, v] : words) w.push_back({impl_->Parse(a), v});
  for (const auto& [a, v] : dwords) d.push_back({impl_->Parse(a), v});
  impl_->Transact(
      [&](const frame::FrameOptions& o) { return frame::EncodeRandomWriteWords(o, w, d); }, false);
}

void Client::WriteRandomBits(const std::vector<std::pair<std::string, bool>>& bits) {
  std::lock_guard lock(impl_->mutex);
  std::vector<frame::BitValue> b;
  for (const auto& [a, v] : bits) b.push_back({impl_->Parse(a), v});
  impl_->Transact([&](const frame::FrameOptions& o) { return frame::EncodeRandomWriteBits(o, b); },
                  false);
}

std::vector<uint16_t> Client::ReadBlocks(const std::vector<BlockSpec>& word_blocks,
                                         const std::vector<BlockSpec>& bit_blocks) {
  std::lock_guard lock(impl_->mutex);
  std::vector<frame::Block> w, b;
  for (const auto& s : word_blocks) w.push_back({impl_->Parse(s.address), s.points});
  for (const auto& s : bit_blocks) b.push_back({impl_->Parse(s.address), s.points});
  auto [data, e] = impl_->Transact(
      [&](const frame::FrameOptions& o) { return frame::EncodeMultiBlockRead(o, w, b); }, true);
  return Impl::Decoded(frame::DecodeWords(e, data));
}

void Client::RemoteRun(bool force, ClearMode clear) {
  std::lock_guard lock(impl_->mutex);
  impl_->Transact(
      [&](const frame::FrameOptions& o) {
        return frame::EncodeRemoteRun(o, force, static_cast<frame::ClearMode>(clear));
      },
      false);
}

void Client::RemoteStop() {
  std::lock_guard lock(impl_->mutex);
  impl_->Transact([](const frame::FrameOptions& o) { return frame::EncodeRemoteStop(o); }, false);
}

void Client::RemotePause(bool force) {
  std::lock_guard lock(impl_->mutex);
  impl_->Transact([&](const frame::FrameOptions& o) { return frame::EncodeRemotePause(o, force); },
                  false);
}

void Client::RemoteReset() {
  std::lock_guard lock(impl_->mutex);
  impl_->Transact([](const frame::FrameOptions& o) { return frame::EncodeRemoteReset(o); }, false);
}

CpuModel Client::ReadCpuModel() {
  std::lock_guard lock(impl_->mutex);
  auto [data, e] = impl_->Transact(
      [](const frame::FrameOptions& o) { return frame::EncodeReadCpuModel(o); }, true);
  auto model = Impl::Decoded(frame::DecodeCpuModel(e, data));
  return {std::move(model.name), model.code};
}

void Client::Close() {
  std::lock_guard lock(impl_->mutex);
  impl_->link->Close();
}

Client::Statistics Client::statistics() const {
  std::lock_guard lock(impl_->mutex);
  Statistics s = impl_->stats;
  s.strangers_dropped = impl_->link->StrangersDropped();
  s.unmatched_dropped = impl_->exchange.counters().unmatched_dropped + impl_->pipelined_unmatched;
  s.stale_drained = impl_->exchange.counters().stale_drained;
  s.reconnects = impl_->exchange.counters().stream_resets + impl_->links_dropped;
  return s;
}

}  // namespace ravodur
