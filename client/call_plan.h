// A typed client call as the requests it makes: the address parsed, the
// count split at the frame's limit, every request encoded with a fresh
// serial number when it is sent, and each reply's data taken into the
// call's result. Whoever runs the requests (a host's own event loop) owns
// the waiting; the plan owns what the requests are.
#ifndef RAVODUR_CLIENT_CALL_PLAN_H_
#define RAVODUR_CLIENT_CALL_PLAN_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/exchange.h"
#include "frame/mc_types.h"
#include "ravodur/client.h"

namespace ravodur {

// A call refused before anything is sent: std::invalid_argument.
[[noreturn]] void RefuseCall(const std::string& why);

// r's value, or the call refused with r's error.
template <typename T>
T TakeOrRefuse(frame::Result<T>&& r) {
  if (!r.ok()) RefuseCall(r.error());
  return std::move(r).value();
}

struct CallStep {
  // The request, with o's serial number (a new one for every try).
  std::function<frame::Result<frame::EncodedRequest>(const frame::FrameOptions& o)> encode;
  // Takes the reply's data (still in the frame's code); raises
  // ProtocolError for data that does not decode. A step whose request
  // depends on this reply (a read-modify-write) is added to the front of
  // more. Empty: the reply carries nothing to keep.
  std::function<void(std::span<const uint8_t> data, const frame::Expectation& expect,
                     std::deque<CallStep>& more)>
      take;
  // A read: tried again after a time-out (options.retries). Writes never are.
  bool is_read = false;
  // A part of a split write: how many of the caller's values it carries,
  // for PlcError::written.
  size_t values = 0;
};

struct Call {
  std::deque<CallStep> steps;
};

// Plans calls for one client's options. Bad arguments raise
// std::invalid_argument before anything is planned, as the blocking
// client's calls do before anything is sent; a write's every request is
// encoded once here, so that a refusal sends none of them.
class CallPlanner {
 public:
  explicit CallPlanner(const ClientOptions& options);

  const frame::FrameOptions& codec() const { return codec_; }

  Call ReadWords(std::string_view address, size_t count,
                 std::shared_ptr<std::vector<uint16_t>> out) const;
  // words_per_value: the words of each of the caller's values (a write of
  // int32 values counts them in pairs of words).
  Call WriteWords(std::string_view address, std::vector<uint16_t> words,
                  size_t words_per_value = 1) const;
  Call ReadBits(std::string_view address, size_t count,
                std::shared_ptr<std::vector<bool>> out) const;
  Call WriteBits(std::string_view address, const std::vector<bool>& values) const;
  // One request of at most the frame's limit (read_words_many's areas).
  Call ReadWordsOnce(std::string_view address, size_t count,
                     std::shared_ptr<std::vector<uint16_t>> out) const;
  Call ReadWordBit(std::string_view address, std::shared_ptr<bool> out) const;
  Call ReadModifyWriteWordBit(std::string_view address, bool on) const;
  Call ReadRandom(const std::vector<std::string>& words, const std::vector<std::string>& dwords,
                  std::shared_ptr<RandomReadResult> out) const;
  Call WriteRandomWords(const std::vector<std::pair<std::string, uint16_t>>& words,
                        const std::vector<std::pair<std::string, uint32_t>>& dwords) const;
  Call WriteRandomBits(const std::vector<std::pair<std::string, bool>>& bits) const;
  Call ReadBlocks(const std::vector<BlockSpec>& word_blocks,
                  const std::vector<BlockSpec>& bit_blocks,
                  std::shared_ptr<std::vector<uint16_t>> out) const;
  Call RemoteRun(bool force, ClearMode clear) const;
  Call RemoteStop() const;
  Call RemotePause(bool force) const;
  Call RemoteReset() const;
  Call ReadCpuModel(std::shared_ptr<CpuModel> out) const;

  // Whether address names a device of 32-bit values (LTN, LCN, LZ...).
  bool IsDwordDevice(std::string_view address) const;
  // count 32-bit values of such a device, a point each, through random
  // read and write of double words.
  Call ReadDwords(std::string_view address, size_t count,
                  std::shared_ptr<std::vector<uint32_t>> out) const;
  Call WriteDwords(std::string_view address, const std::vector<uint32_t>& values) const;
  // The request secret: the password is copied into the step, never into
  // a message.
  Call Unlock(std::string_view password) const;
  Call Lock(std::string_view password) const;
  Call Loopback(std::string_view data, std::shared_ptr<std::string> out) const;
  Call ClearError() const;
  Call RegisterMonitor(const std::vector<std::string>& words,
                       const std::vector<std::string>& dwords) const;
  Call ReadMonitor(uint32_t words, uint32_t dwords, std::shared_ptr<RandomReadResult> out) const;

 private:
  frame::DeviceRef Parse(std::string_view address) const;

  Frame frame_;
  frame::FrameOptions codec_;
};

// The most points one batch request of frame carries.
uint32_t BatchLimit(Frame frame, frame::Unit unit);

// Raises the EndCodeError of a reply the exchange judged to carry an end
// code.
[[noreturn]] void ThrowEndCode(frame::FrameType frame, const frame::Expectation& expect,
                               std::span<const uint8_t> reply);

// Raises what a request that ended without its data (after its last try)
// means to the caller: ReplyTimeout, EndCodeError, ProtocolError or
// ConnectionError.
[[noreturn]] void ThrowFailure(const exchange::Result& result, const frame::Expectation& expect,
                               frame::FrameType frame, const ClientOptions& options);

}  // namespace ravodur

#endif  // RAVODUR_CLIENT_CALL_PLAN_H_
