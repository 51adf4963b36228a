// The word buffer and the word commands.
#include "control/state.h"
#include "frame/hex.h"
#include "ravodur/error.h"
#include "ravodur/messages.h"

namespace ravodur {

namespace {

// The PLC's point count byte 00 stands for this many points.
constexpr int16_t kMaxPoints = 256;

}  // namespace

void Kerrow::ResizeWordData(int16_t siz) {
  s_->WordCount = siz;
  if (siz < 0) throw Error(errc::kSubscriptOutOfRange, "Subscript out of range");
  s_->WordData.assign(static_cast<size_t>(siz) + 1, 0);
}

int16_t Kerrow::ReadWord(int16_t index) const {
  return index >= 1 && index <= s_->WordCount ? s_->WordData[index] : 0;
}

void Kerrow::WriteWord(int16_t index, int16_t dt) {
  if (index >= 1 && index <= s_->WordCount) s_->WordData[index] = dt;
}

int16_t Kerrow::WordCount() const {
  return s_->WordCount;
}

Variant Kerrow::ReadWordCmd(const std::string& adr, int16_t& siz) {
  State::CommandScope scope(*s_);
  const auto header = s_->Header(adr, "01", siz);
  if (!header) return int16_t{0};
  const auto data = s_->Transact(*header, "81");
  if (!data) return int16_t{0};

  // The buffer follows the reply, not the count asked for.
  const size_t n = data->size() / 4;
  s_->WordCount = static_cast<int16_t>(n);
  s_->WordData.assign(n + 1, 0);
  for (size_t i = 1; i <= n; ++i) {
    const std::string digits = frame::SwapHex(std::string_view(*data).substr(4 * (i - 1), 4));
    uint16_t value = 0;
    for (char c : digits) value = static_cast<uint16_t>(value * 16 + frame::HexDigitValue(c));
    s_->WordData[i] = static_cast<int16_t>(value);
  }
  return int16_t{1};
}

Variant Kerrow::ReadWordCmd(const std::string& adr, const int16_t& siz) {
  int16_t count = siz;
  return ReadWordCmd(adr, count);
}

Variant Kerrow::WriteWordCmd(const std::string& adr, int16_t& siz) {
  State::CommandScope scope(*s_);
  const int16_t requested = siz;
  const auto header = s_->Header(adr, "03", siz);
  if (!header) return int16_t{0};
  // A frame never announces more words than it carries: a request for none
  // has no frame, one for 256 or more carries 256 (count byte 00).
  if (requested == 0) {
    s_->Fail(messages::kWriteCountOutOfRange);
    return int16_t{0};
  }
  const int points = siz == 0 ? kMaxPoints : siz;

  std::string frame = *header;
  frame.reserve(frame.size() + 4 * static_cast<size_t>(points));
  for (int i = 1; i <= points; ++i) {
    const int16_t v = i <= s_->WordCount ? s_->WordData[i] : 0;
    frame += frame::SwapHex(frame::HexDigits(static_cast<uint16_t>(v), 4));
  }
  return s_->Transact(frame, "83") ? int16_t{1} : int16_t{0};
}

Variant Kerrow::WriteWordCmd(const std::string& adr, const int16_t& siz) {
  int16_t count = siz;
  return WriteWordCmd(adr, count);
}

}  // namespace ravodur
