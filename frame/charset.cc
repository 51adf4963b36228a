/*
 * Converts text between UTF-8 and the PLC's single-byte characters. DecodeUtf8 turns text into
 * code points, CharToByte maps each code point to a byte, and AppendByteChar maps a byte back to a
 * code point and appends it as UTF-8. The two maps invert each other for every byte value, so a
 * byte that was read and shown is written back as the same byte.
 */
#include "frame/charset.h"

namespace ravodur::frame {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kKatakanaFirst = 0xFF61;  // byte A1
constexpr char32_t kKatakanaLast = 0xFF9F;   // byte DF

// Writes one to three bytes, so it covers only code points below U+10000; AppendByteChar never
// passes more than U+FF9F.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::vector<char32_t> DecodeUtf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (lead < 0x80) {
      len = 1, c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      len = 2, c = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3, c = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4, c = lead & 0x07, min = 0x10000;
    }
    // A lead byte that is a continuation byte or above F7 leaves len at 0. A sequence cut off by
    // the end of the text is invalid too.
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      valid = (cont & 0xC0) == 0x80;
      c = (c << 6) | (cont & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF and
    // surrogates. On refusal only the lead byte is skipped, so E3 81 'A' gives FFFD FFFD 'A'.
    valid = valid && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    if (valid) {
      out.push_back(c);
      i += len;
    } else {
      out.push_back(kReplacement);
      i += 1;
    }
  }
  return out;
}

uint8_t CharToByte(char32_t c) {
  if (c < 0x80) return static_cast<uint8_t>(c);
  // U+FF76 gives 0xFF76 - 0xFF61 + 0xA1 = 0xB6.
  if (c >= kKatakanaFirst && c <= kKatakanaLast)
    return static_cast<uint8_t>(c - kKatakanaFirst + 0xA1);
  if ((c >= 0x80 && c <= 0xA0) || (c >= 0xE0 && c <= 0xFF)) return static_cast<uint8_t>(c);
  return '?';
}

void AppendByteChar(std::string& out, uint8_t byte) {
  if (byte >= 0xA1 && byte <= 0xDF) {
    AppendUtf8(out, kKatakanaFirst + (byte - 0xA1));
  } else {
    AppendUtf8(out, byte);
  }
}

}  // namespace ravodur::frame
