// The single-byte character set of strings stored in PLC words.
//
// ASCII stays as is; bytes A1..DF are the half-width katakana U+FF61..U+FF9F,
// as in the Japanese code page; the other bytes 80..FF map to the code point
// of the same value (U+0080..U+00A0, U+00E0..U+00FF), so that every byte a
// read gives back is written back unchanged. Characters with no byte are "?".
#ifndef RAVODUR_FRAME_CHARSET_H_
#define RAVODUR_FRAME_CHARSET_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravodur::frame {

// The code points of UTF-8 text; an invalid sequence gives one U+FFFD per byte.
std::vector<char32_t> DecodeUtf8(std::string_view text);

// The PLC byte for a character (0x3F "?" when it has none).
uint8_t CharToByte(char32_t c);

// Appends the character of a non-zero PLC byte to out as UTF-8.
void AppendByteChar(std::string& out, uint8_t byte);

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_CHARSET_H_
