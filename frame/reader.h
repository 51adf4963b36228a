// A bounds-checked reader over received bytes. Every read checks what is
// left first; a read past the end fails and leaves the reader where it was,
// so a decoder never looks outside the reply.
#ifndef RAVODUR_FRAME_READER_H_
#define RAVODUR_FRAME_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ravodur::frame {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }

  std::optional<uint8_t> U8() {
    if (remaining() < 1) return std::nullopt;
    return bytes_[pos_++];
  }
  // Little-endian fields, as every multi-byte binary field of the MC frames.
  std::optional<uint16_t> U16() {
    if (remaining() < 2) return std::nullopt;
    const auto v = static_cast<uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  std::optional<uint32_t> U24() {
    if (remaining() < 3) return std::nullopt;
    const uint32_t v = bytes_[pos_] | (bytes_[pos_ + 1] << 8) | (uint32_t{bytes_[pos_ + 2]} << 16);
    pos_ += 3;
    return v;
  }
  std::optional<uint32_t> U32() {
    if (remaining() < 4) return std::nullopt;
    const uint32_t v = bytes_[pos_] | (bytes_[pos_ + 1] << 8) | (uint32_t{bytes_[pos_ + 2]} << 16) |
                       (uint32_t{bytes_[pos_ + 3]} << 24);
    pos_ += 4;
    return v;
  }
  // The next n bytes, or nullopt when fewer are left.
  std::optional<std::span<const uint8_t>> Bytes(size_t n) {
    if (remaining() < n) return std::nullopt;
    const auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // Everything left.
  std::span<const uint8_t> Rest() {
    const auto out = bytes_.subspan(pos_);
    pos_ = bytes_.size();
    return out;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_READER_H_
