// Strings stored in PLC words, one character per byte, low byte first.
#include "control/state.h"
#include "frame/charset.h"
#include "frame/hex.h"
#include "frame/number.h"
#include "ravodur/error.h"
#include "ravodur/messages.h"

namespace ravodur {

namespace {

// 256 words, the most one frame carries.
constexpr int16_t kMaxStringBytes = 512;

}  // namespace

std::string Kerrow::ReadString(const std::string& adr, int16_t siz) {
  State::CommandScope scope(*s_);
  // Words for siz bytes, rounded up; 16-bit arithmetic, so siz 32767 (16384
  // words, 32768 bytes) overflows before anything is sent.
  int16_t words = frame::RoundToInteger(siz / 2.0);
  if (siz - frame::RoundToInteger(2.0 * words) > 0) ++words;
  const auto header = s_->Header(adr, "01", words);
  if (!header) return {};
  const auto data = s_->Transact(*header, "81");
  if (!data) return {};
  if (siz < 0) throw Error(errc::kInvalidArgument, "Invalid procedure call or argument");

  // The text ends at the first zero byte; siz limits what is returned.
  std::string text;
  const size_t n = data->size() / 2;
  for (size_t i = 0, taken = 0; i < n && taken < static_cast<size_t>(siz); ++i, ++taken) {
    const int byte =
        frame::HexDigitValue((*data)[2 * i]) * 16 + frame::HexDigitValue((*data)[2 * i + 1]);
    if (byte == 0) break;
    frame::AppendByteChar(text, static_cast<uint8_t>(byte));
  }
  return text;
}

Variant Kerrow::WriteString(const std::string& adr, int16_t siz, const std::string& dt) {
  State::CommandScope scope(*s_);
  int16_t words = static_cast<int16_t>(siz / 2 + (siz % 2 != 0 ? 1 : 0));
  const auto header = s_->Header(adr, "03", words);
  if (!header) return int16_t{0};
  // The frame's count byte must match the bytes it carries: 1 to 512.
  if (siz <= 0 || siz > kMaxStringBytes) {
    s_->Fail(messages::kWriteCountOutOfRange);
    return int16_t{0};
  }

  const std::vector<char32_t> chars = frame::DecodeUtf8(dt);
  const size_t n = std::min(chars.size(), static_cast<size_t>(siz));
  std::string frame = *header;
  for (size_t i = 0; i < n; ++i) frame += frame::HexDigits(frame::CharToByte(chars[i]), 2);
  // Zero bytes up to siz, and one more to fill the last word of an odd size.
  const size_t padded = static_cast<size_t>(siz) + (siz % 2);
  frame.append(2 * (padded - n), '0');
  return s_->Transact(frame, "83") ? int16_t{1} : int16_t{0};
}

}  // namespace ravodur
