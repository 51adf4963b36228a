// The bit buffer and the bit commands.
#include <limits>

#include "control/kerrow_state.h"
#include "frame/bit_points.h"
#include "frame/e1_frame.h"
#include "ravodur/error.h"
#include "ravodur/messages.h"

namespace ravodur {

// The new cells are zeroed. A negative size throws after count_ is set, so every index is rejected
// afterwards.
void Kerrow::ResizeBitData(int16_t siz) {
  s_->BitData.Resize(siz);
}

// An index outside 1..count reads as 0.
uint8_t Kerrow::ReadBit(int16_t index) const {
  return s_->BitData.Read(index);
}

// An index outside 1..count is ignored.
void Kerrow::WriteBit(int16_t index, uint8_t dt) {
  s_->BitData.Write(index, dt);
}

int16_t Kerrow::BitCount() const {
  return s_->BitData.count();
}

// Header takes siz by reference and may change it. Returns 0 on failure, with ErrNum and ErrMsg
// set by Fail or by the link, and 1 on success.
Variant Kerrow::ReadBitCmd(const std::string& adr, int16_t& siz, const Variant& /*dt*/) {
  State::CommandScope scope(*s_);
  auto request = s_->Header(adr, frame::e1::kBitRead, siz);
  if (!request) return int16_t{0};
  const auto data = s_->Transact(std::move(*request), frame::e1::kBitRead);
  if (!data) return int16_t{0};
  // Two points per byte; an odd count brings the PLC's pad point along. A
  // reply with more points than the 16-bit count holds is refused whole.
  if (data->size() > std::numeric_limits<int16_t>::max() / 2) {
    throw Error(errc::kOverflow, "Overflow: the reply carries " + std::to_string(2 * data->size()) +
                                     " bit points, more than the bit buffer counts");
  }
  // The buffer's contents and count become the reply's points, the pad point included.
  s_->BitData.Assign(frame::ReadPointsLeniently(*data));
  return int16_t{1};
}

// Copies the count so that Header can change the copy.
Variant Kerrow::ReadBitCmd(const std::string& adr, const int16_t& siz, const Variant& dt) {
  int16_t count = siz;
  return ReadBitCmd(adr, count, dt);
}

Variant Kerrow::WriteBitCmd(const std::string& adr, int16_t& siz) {
  State::CommandScope scope(*s_);
  // Keeps the caller's count: Header may rewrite siz, and only a requested 0 is refused.
  const int16_t requested = siz;
  // Batch write in bit units.
  auto request = s_->Header(adr, frame::e1::kBitWrite, siz);
  if (!request) return int16_t{0};
  if (requested == 0) {
    s_->Fail(messages::kWriteCountOutOfRange);
    return int16_t{0};
  }
  // A siz of 0 after Header means the frame's maximum number of points.
  const int points = siz == 0 ? frame::e1::kMaxPoints : siz;
  std::vector<bool> on(static_cast<size_t>(points));
  // The buffer is 1-based, so point i comes from cell i; cells past the buffer's count read as 0.
  for (int i = 1; i <= points; ++i) on[i - 1] = s_->BitData.Read(static_cast<int16_t>(i)) != 0;
  frame::AppendPoints(*request, on);
  return s_->Transact(std::move(*request), frame::e1::kBitWrite) ? int16_t{1} : int16_t{0};
}

Variant Kerrow::WriteBitCmd(const std::string& adr, const int16_t& siz) {
  int16_t count = siz;
  return WriteBitCmd(adr, count);
}

}  // namespace ravodur
