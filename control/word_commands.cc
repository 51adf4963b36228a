// The word buffer and the word commands.
#include "control/kerrow_state.h"
#include "frame/e1_frame.h"
#include "ravodur/messages.h"

namespace ravodur {

void Kerrow::ResizeWordData(int16_t siz) {
  s_->WordData.Resize(siz);
}

int16_t Kerrow::ReadWord(int16_t index) const {
  return s_->WordData.Read(index);
}

void Kerrow::WriteWord(int16_t index, int16_t dt) {
  s_->WordData.Write(index, dt);
}

int16_t Kerrow::WordCount() const {
  return s_->WordData.count();
}

Variant Kerrow::ReadWordCmd(const std::string& adr, int16_t& siz) {
  State::CommandScope scope(*s_);
  auto request = s_->Header(adr, frame::e1::kWordRead, siz);
  if (!request) return int16_t{0};
  const auto data = s_->Transact(std::move(*request), frame::e1::kWordRead);
  if (!data) return int16_t{0};
  // The buffer follows the reply, not the count asked for. A reply holds at
  // most 32765 data bytes, so the word count always fits.
  s_->WordData.Assign(frame::e1::ReadWords(*data));
  return int16_t{1};
}

Variant Kerrow::ReadWordCmd(const std::string& adr, const int16_t& siz) {
  int16_t count = siz;
  return ReadWordCmd(adr, count);
}

Variant Kerrow::WriteWordCmd(const std::string& adr, int16_t& siz) {
  State::CommandScope scope(*s_);
  const int16_t requested = siz;
  auto request = s_->Header(adr, frame::e1::kWordWrite, siz);
  if (!request) return int16_t{0};
  // A frame never announces more words than it carries: a request for none
  // has no frame, one for 256 or more carries 256 (count byte 00).
  if (requested == 0) {
    s_->Fail(messages::kWriteCountOutOfRange);
    return int16_t{0};
  }
  const int points = siz == 0 ? frame::e1::kMaxPoints : siz;
  request->reserve(request->size() + 2 * static_cast<size_t>(points));
  for (int i = 1; i <= points; ++i) {
    const auto v = static_cast<uint16_t>(s_->WordData.Read(static_cast<int16_t>(i)));
    request->push_back(static_cast<uint8_t>(v));
    request->push_back(static_cast<uint8_t>(v >> 8));
  }
  return s_->Transact(std::move(*request), frame::e1::kWordWrite) ? int16_t{1} : int16_t{0};
}

Variant Kerrow::WriteWordCmd(const std::string& adr, const int16_t& siz) {
  int16_t count = siz;
  return WriteWordCmd(adr, count);
}

}  // namespace ravodur
