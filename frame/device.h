// The devices of the MC protocol: names, how their numbers are written, and
// their codes in each frame. Pure data, shared by every frame codec and the
// strict address parser.
#ifndef RAVODUR_FRAME_DEVICE_H_
#define RAVODUR_FRAME_DEVICE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ravodur::frame {

// How a device's numbers are written. X and Y are hexadecimal on most CPUs
// and octal on small ones; the caller chooses (XyNumbering).
enum class NumberBase : uint8_t { kDecimal = 10, kHex = 16 };
enum class XyNumbering : uint8_t { kHex, kOctal };

// Bit devices hold points; word devices hold 16-bit words.
enum class DeviceKind : uint8_t { kBit, kWord };

struct Device {
  std::string_view name;  // "D", "ZR", "TN"
  NumberBase base;
  DeviceKind kind;
  uint8_t code;       // 3E/4E binary device code (D: A8); 0: only the iQ-R form names it
  uint16_t code_1e;   // 1E device code as a 16-bit value (D: 4420, sent 20 44); 0: not in 1E
  uint16_t iqr_code;  // 3E/4E binary device code of the iQ-R form (D: 00A8, sent A8 00)
  // Each point holds a 32-bit value (long timer, long counter and long index
  // current values): reached only as double words.
  bool dword;
  // The iQ-R ASCII device field when it is not the name padded with '*'
  // (the retentive timers: "STS*" for SS); empty otherwise.
  std::string_view iqr_ascii = {};
};

// Every device, longer names before shorter ones so that a prefix match
// finds SM before S, ZR before Z and LTN before L.
std::span<const Device> Devices();

// The device named exactly name (case-sensitive), or null.
const Device* FindDevice(std::string_view name);

// The device whose name begins text, longest name first ("ZR10" gives ZR,
// "Z10" gives Z), or null.
const Device* MatchDevicePrefix(std::string_view text);

// The ASCII-code device field: the name padded with '*' to two characters
// ("D*", "ZR", "TN").
std::string AsciiDeviceCode(const Device& device);

// The ASCII-code device field of the iQ-R form: the name padded with '*' to
// four characters ("D***", "LTN*", "LSTN").
std::string AsciiIqrDeviceCode(const Device& device);

// Whether only the iQ-R form of the 3E/4E commands can name the device.
inline bool IsIqrOnly(const Device& device) {
  return device.code == 0;
}

// Where a long timer's contact or coil (LTS, LTC, LSTS, LSTC) is read: CPUs
// refuse these devices in batch, multi-block and random read (4030/4031).
// A batch read of the timer's current value device (LTN, LSTN) in the iQ-R
// form gives 4 words a timer: the value (2 words), a status word (bit 0 the
// coil, bit 1 the contact) and a reserved word. They are written by random
// bit write.
struct StatusBit {
  const Device* timer;  // LTN or LSTN
  uint8_t bit;          // in the status word
};
std::optional<StatusBit> TimerStatusBit(const Device& device);

// The words a batch read of a long timer's current value device gives for
// one timer, and where its status word is among them.
inline constexpr uint32_t kLongTimerWords = 4;
inline constexpr uint32_t kLongTimerStatusWord = 2;

// The base of the device's numbers under the given X/Y numbering: 8 for X
// and Y in octal, else 10 or 16.
int HeadBase(const Device& device, XyNumbering xy);

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_DEVICE_H_
