// Typed values over consecutive 16-bit PLC words: 32-bit and 64-bit values
// low word first, floats as IEEE 754, text two characters per word low byte
// first. Pure conversions, shared by the client and the collector.
#ifndef RAVODUR_CLIENT_VALUES_H_
#define RAVODUR_CLIENT_VALUES_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravodur::values {

// Words per value of each type.
template <typename T>
constexpr size_t WordsPer() {
  return sizeof(T) / 2;
}

// Values of T read from words (words.size() must be a multiple of
// WordsPer<T>()).
template <typename T>
std::vector<T> FromWords(std::span<const uint16_t> words) {
  constexpr size_t n = WordsPer<T>();
  std::vector<T> out(words.size() / n);
  for (size_t i = 0; i < out.size(); ++i) {
    uint64_t bits = 0;
    for (size_t w = 0; w < n; ++w) bits |= uint64_t{words[i * n + w]} << (16 * w);
    std::memcpy(&out[i], &bits, sizeof(T));
  }
  return out;
}

// The words that hold values, low word first.
template <typename T>
std::vector<uint16_t> ToWords(std::span<const T> values) {
  constexpr size_t n = WordsPer<T>();
  std::vector<uint16_t> out(values.size() * n);
  for (size_t i = 0; i < values.size(); ++i) {
    uint64_t bits = 0;
    std::memcpy(&bits, &values[i], sizeof(T));
    for (size_t w = 0; w < n; ++w) out[i * n + w] = static_cast<uint16_t>(bits >> (16 * w));
  }
  return out;
}

// The text held in words: low byte first, up to the first zero byte, at
// most max_chars characters, each byte mapped as the control maps it.
std::string TextFromWords(std::span<const uint16_t> words, size_t max_chars);

// The words holding text padded with zero bytes to size bytes (and a whole
// word), or nullopt with why (too long, or a character with no byte).
std::optional<std::vector<uint16_t>> TextToWords(std::string_view text, size_t size,
                                                 std::string* why);

}  // namespace ravodur::values

#endif  // RAVODUR_CLIENT_VALUES_H_
