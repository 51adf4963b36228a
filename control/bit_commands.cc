// The bit buffer and the bit commands.
#include "control/state.h"
#include "ravodur/error.h"
#include "ravodur/messages.h"

namespace ravodur {

namespace {

constexpr int16_t kMaxPoints = 256;

}  // namespace

void Kerrow::ResizeBitData(int16_t siz) {
  s_->BitCount = siz;
  if (siz < 0) throw Error(errc::kSubscriptOutOfRange, "Subscript out of range");
  s_->BitData.assign(static_cast<size_t>(siz) + 1, 0);
}

uint8_t Kerrow::ReadBit(int16_t index) const {
  return index >= 1 && index <= s_->BitCount ? s_->BitData[index] : 0;
}

void Kerrow::WriteBit(int16_t index, uint8_t dt) {
  if (index >= 1 && index <= s_->BitCount) s_->BitData[index] = dt;
}

int16_t Kerrow::BitCount() const {
  return s_->BitCount;
}

Variant Kerrow::ReadBitCmd(const std::string& adr, int16_t& siz, const Variant& /*dt*/) {
  State::CommandScope scope(*s_);
  const auto header = s_->Header(adr, "00", siz);
  if (!header) return int16_t{0};
  const auto data = s_->Transact(*header, "80");
  if (!data) return int16_t{0};

  // One hex digit per point; an odd count brings the PLC's pad point along.
  const size_t n = data->size();
  s_->BitCount = static_cast<int16_t>(n);
  s_->BitData.assign(n + 1, 0);
  for (size_t i = 1; i <= n; ++i) s_->BitData[i] = (*data)[i - 1] != '0' ? 1 : 0;
  return int16_t{1};
}

Variant Kerrow::ReadBitCmd(const std::string& adr, const int16_t& siz, const Variant& dt) {
  int16_t count = siz;
  return ReadBitCmd(adr, count, dt);
}

Variant Kerrow::WriteBitCmd(const std::string& adr, int16_t& siz) {
  State::CommandScope scope(*s_);
  const int16_t requested = siz;
  // Batch write in bit units: request code 02, reply 82.
  const auto header = s_->Header(adr, "02", siz);
  if (!header) return int16_t{0};
  if (requested == 0) {
    s_->Fail(messages::kWriteCountOutOfRange);
    return int16_t{0};
  }
  const int points = siz == 0 ? kMaxPoints : siz;

  // One digit per point, the first point in the high half of its byte; an
  // odd count is padded with an off point to a whole byte.
  std::string frame = *header;
  for (int i = 1; i <= points; ++i) frame += i <= s_->BitCount && s_->BitData[i] != 0 ? '1' : '0';
  if (points % 2 != 0) frame += '0';
  return s_->Transact(frame, "82") ? int16_t{1} : int16_t{0};
}

Variant Kerrow::WriteBitCmd(const std::string& adr, const int16_t& siz) {
  int16_t count = siz;
  return WriteBitCmd(adr, count);
}

}  // namespace ravodur
