// Strings stored in PLC words, one character per byte, low byte first.
#include "control/kerrow_state.h"
#include "frame/charset.h"
#include "frame/e1_frame.h"
#include "frame/number.h"
#include "ravodur/error.h"
#include "ravodur/messages.h"

namespace ravodur {

namespace {

// 256 words, the most one frame carries.
constexpr int16_t kMaxStringBytes = 2 * frame::e1::kMaxPoints;

}  // namespace

std::string Kerrow::ReadString(const std::string& adr, int16_t siz) {
  State::CommandScope scope(*s_);
  // Words for siz bytes, rounded up; 16-bit arithmetic, so siz 32767 (16384
  // words, 32768 bytes) overflows before anything is sent.
  int16_t words = frame::RoundToInteger(siz / 2.0);
  if (siz - frame::RoundToInteger(2.0 * words) > 0) ++words;
  auto request = s_->Header(adr, frame::e1::kWordRead, words);
  if (!request) return {};
  const auto data = s_->Transact(std::move(*request), frame::e1::kWordRead);
  if (!data) return {};
  if (siz < 0) throw Error(errc::kInvalidArgument, "Invalid procedure call or argument");

  // The text ends at the first zero byte; siz limits what is returned.
  std::string text;
  const size_t n = std::min(data->size(), static_cast<size_t>(siz));
  for (size_t i = 0; i < n && (*data)[i] != 0; ++i) frame::AppendByteChar(text, (*data)[i]);
  return text;
}

Variant Kerrow::WriteString(const std::string& adr, int16_t siz, const std::string& dt) {
  State::CommandScope scope(*s_);
  int16_t words = static_cast<int16_t>(siz / 2 + (siz % 2 != 0 ? 1 : 0));
  auto request = s_->Header(adr, frame::e1::kWordWrite, words);
  if (!request) return int16_t{0};
  // The frame's count byte must match the bytes it carries: 1 to 512.
  if (siz <= 0 || siz > kMaxStringBytes) {
    s_->Fail(messages::kWriteCountOutOfRange);
    return int16_t{0};
  }

  const std::vector<char32_t> chars = frame::DecodeUtf8(dt);
  const size_t n = std::min(chars.size(), static_cast<size_t>(siz));
  for (size_t i = 0; i < n; ++i) request->push_back(frame::CharToByte(chars[i]));
  // Zero bytes up to siz, and one more to fill the last word of an odd size.
  const size_t padded = static_cast<size_t>(siz) + (siz % 2);
  request->resize(request->size() + (padded - n), 0);
  return s_->Transact(std::move(*request), frame::e1::kWordWrite) ? int16_t{1} : int16_t{0};
}

}  // namespace ravodur
