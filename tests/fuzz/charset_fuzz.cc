// The character mapping of strings in PLC words: bytes -> text -> bytes is
// the identity for non-zero bytes, and any text decodes to bytes that
// survive the same round trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/charset.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::vector<uint8_t> BytesOf(std::string_view text) {
  std::vector<uint8_t> out;
  for (char32_t c : ravodur::frame::DecodeUtf8(text)) out.push_back(ravodur::frame::CharToByte(c));
  return out;
}

std::string TextOf(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) ravodur::frame::AppendByteChar(text, b);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < size; ++i)
    if (data[i] != 0) bytes.push_back(data[i]);
  FUZZ_CHECK(BytesOf(TextOf(bytes)) == bytes, "%zu bytes do not come back", bytes.size());

  // The same input read as UTF-8 text, as a host would hand it to WriteString.
  const std::vector<uint8_t> from_text =
      BytesOf(std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(from_text.size() <= size, "%zu characters from %zu bytes", from_text.size(), size);
  std::vector<uint8_t> non_zero;
  for (uint8_t b : from_text)
    if (b != 0) non_zero.push_back(b);
  FUZZ_CHECK(BytesOf(TextOf(non_zero)) == non_zero, "text's bytes do not come back");
  return 0;
}
