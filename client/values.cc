/*
 * Converts text to and from PLC words, two bytes per word with the low byte first, mapping each
 * byte through the frame charset helpers.
 */
#include "client/values.h"

#include "frame/charset.h"

namespace ravodur::values {

std::string TextFromWords(std::span<const uint16_t> words, size_t max_chars) {
  std::string text;
  size_t taken = 0;
  for (uint16_t w : words) {
    for (uint8_t byte : {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)}) {
      // A zero byte ends the text even mid-word, and max_chars bounds the characters taken; word
      // 0x4241 yields byte 0x41, then 0x42.
      if (byte == 0 || taken == max_chars) return text;
      frame::AppendByteChar(text, byte);
      ++taken;
    }
  }
  return text;
}

std::optional<std::vector<uint16_t>> TextToWords(std::string_view text, size_t size,
                                                 std::string* why) {
  const std::vector<char32_t> chars = frame::DecodeUtf8(text);
  // The limit counts decoded characters, not UTF-8 bytes.
  if (chars.size() > size) {
    if (why) {
      *why = "the text has " + std::to_string(chars.size()) + " characters; " +
             std::to_string(size) + " fit";
    }
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(size + 1);
  for (size_t i = 0; i < chars.size(); ++i) {
    const uint8_t b = frame::CharToByte(chars[i]);
    // '?' is the byte of characters that have none; a real '?' is fine.
    if (b == '?' && chars[i] != U'?') {
      if (why)
        *why = "character " + std::to_string(i + 1) + " has no byte in the PLC's character set";
      return std::nullopt;
    }
    bytes.push_back(b);
  }
  // Since chars.size() <= size, this only pads: size 5 gives 6 zero-filled bytes, so 3 whole
  // words.
  bytes.resize(size + (size % 2), 0);
  std::vector<uint16_t> words(bytes.size() / 2);
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return words;
}

}  // namespace ravodur::values
