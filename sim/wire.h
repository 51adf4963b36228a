// The simulator's own reading and writing of frame fields, in either code:
// binary code sends a field of n bytes little-endian; ASCII code sends it as
// 2n upper-case hex digits, most significant first. Reading never runs past
// the end of its input.
#ifndef RAVODUR_SIM_WIRE_H_
#define RAVODUR_SIM_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ravodur::sim {

enum class Frame { k1E, k3E, k4E };
enum class Code { kBinary, kAscii };

// The value of an upper-case hex digit, or -1.
int HexValue(uint8_t c);

// Characters (ASCII code) or bytes (binary code) a field of n bytes takes.
inline size_t Width(Code code, size_t bytes) {
  return code == Code::kAscii ? 2 * bytes : bytes;
}

// Reads fields one after the other. The first fault sticks: later reads
// return 0 and the caller checks fault() once at the end of a group.
class FieldReader {
 public:
  enum class Fault { kNone, kShort, kText };  // ran out; not a digit (ASCII)

  FieldReader(const uint8_t* data, size_t size, Code code) : p_(data), left_(size), code_(code) {}

  // A number field of n bytes (1 to 4).
  uint32_t Number(size_t bytes);
  // A number of n digits in base 8 or 10 (ASCII code only).
  uint32_t Digits(size_t digits, uint32_t base);
  // n bytes or characters as they are.
  std::string_view Raw(size_t n);
  void Skip(size_t n) { Raw(n); }

  Code code() const { return code_; }
  size_t left() const { return left_; }
  Fault fault() const { return fault_; }
  bool ok() const { return fault_ == Fault::kNone; }

 private:
  bool Take(size_t n, const uint8_t*& at);

  const uint8_t* p_;
  size_t left_;
  Code code_;
  Fault fault_ = Fault::kNone;
};

class FieldWriter {
 public:
  explicit FieldWriter(Code code) : code_(code) {}

  void Number(size_t bytes, uint32_t value);
  void Raw(std::string_view text);
  // Rewrites the number field of n bytes that starts at offset.
  void NumberAt(size_t offset, size_t bytes, uint32_t value);

  Code code() const { return code_; }
  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  Code code_;
  std::vector<uint8_t> bytes_;
};

}  // namespace ravodur::sim

#endif  // RAVODUR_SIM_WIRE_H_
