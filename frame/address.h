// The control's device addresses (D100, X1F), read leniently, and the
// 12-byte request header of the A-compatible 1E frame it sends.
#ifndef RAVODUR_FRAME_ADDRESS_H_
#define RAVODUR_FRAME_ADDRESS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravodur::frame {

struct Address {
  std::string letter;  // the first character of the address (UTF-8), or ""
  int16_t head = 0;    // the head number's 16-bit value
};

// Splits adr into its device letter and head number. The head is decimal for
// D, R and M and hexadecimal for every other letter (a hexadecimal head is a
// 16-bit pattern: 8000..FFFF are negative). Raises Error kOverflow when the
// head leaves the 16-bit range.
Address ParseAddress(std::string_view adr);

// The 1E device code of letter (0x4420 for D, sent 20 44), or 0 when the
// letter is not one of the control's devices: B, D, M, R, W, X, Y.
uint16_t DeviceCode(std::string_view letter);

// Normalises a point count in place: negative becomes 1, 256 and more become
// 0 (the count byte 00 announces 256 points).
void NormaliseCount(int16_t& count);

// PLC monitoring timer ticks (250 ms) for acpu_wait seconds, rounded half to
// even; raises Error kOverflow outside the 16-bit range.
int16_t TicksFor(double acpu_wait);

// Builds the 12-byte request header: request code, PC No. FF, the ticks of
// acpu_wait, head, the device code and count, little-endian. count is
// normalised in place first; the result is empty when letter is not a
// device.
std::vector<uint8_t> MakeHeader(uint8_t code, std::string_view letter, int16_t head, int16_t& count,
                                double acpu_wait);

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_ADDRESS_H_
