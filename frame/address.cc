/*
 * Reads the control's device addresses and builds the 1E request header from them. ParseAddress
 * splits a leading UTF-8 character from the head number. DeviceCode looks that letter up among the
 * control's seven devices in the device table. MakeHeader normalises the count, converts the wait
 * into timer ticks and writes the fields in binary through e1::AppendHeader.
 */
#include "frame/address.h"

#include <array>

#include "frame/device.h"
#include "frame/e1_frame.h"
#include "frame/number.h"
#include "ravodur/error.h"

namespace ravodur::frame {

namespace {

// The control's devices, in the order it looks them up; their codes come
// from the device table.
constexpr std::array<std::string_view, 7> kControlDevices = {"B", "D", "M", "R", "W", "X", "Y"};

// The length of the UTF-8 sequence that starts with lead (1 for a stray byte).
size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  // Continuation bytes 80..BF count as 1.
  return 1;
}

}  // namespace

Address ParseAddress(std::string_view adr) {
  Address out;
  if (adr.empty()) return out;
  // The clamp keeps a cut-off sequence inside adr: a 3-byte lead in a 2-byte string takes both
  // bytes.
  const size_t lead = std::min(adr.size(), Utf8Length(static_cast<unsigned char>(adr[0])));
  out.letter = std::string(adr.substr(0, lead));
  const std::string_view number = adr.substr(lead);
  const auto overflow = [&] {
    return Error(errc::kOverflow,
                 "Overflow: the head number of '" + std::string(adr) + "' does not fit in 16 bits");
  };
  if (out.letter == "D" || out.letter == "R" || out.letter == "M") {
    try {
      // Any Error from reading or rounding the decimal is raised as this overflow.
      out.head = RoundToInteger(ReadDecimal(number));
    } catch (const Error&) {
      throw overflow();
    }
  } else {
    const uint32_t pattern = ReadHex(number);
    if (pattern > 0xFFFF) throw overflow();
    // The pattern is kept as its bits, so FFFF becomes -1.
    out.head = static_cast<int16_t>(static_cast<uint16_t>(pattern));
  }
  return out;
}

uint16_t DeviceCode(std::string_view letter) {
  for (std::string_view name : kControlDevices)
    if (name == letter) return FindDevice(name)->code_1e;
  return 0;
}

void NormaliseCount(int16_t& count) {
  // For example, -5 becomes 1, 255 stays, and 300 becomes 0.
  if (count < 0) {
    count = 1;
  } else if (count >= 256) {
    count = 0;
  }
}

int16_t TicksFor(double acpu_wait) {
  try {
    // 1.3 s gives 5.2, which rounds to 5 ticks.
    return RoundToInteger(acpu_wait * 4);
  } catch (const Error&) {
    throw Error(errc::kOverflow, "Overflow: AcpuWait " + std::to_string(acpu_wait) +
                                     " s does not fit the 16-bit timer of 250 ms ticks");
  }
}

std::vector<uint8_t> MakeHeader(uint8_t code, std::string_view letter, int16_t head, int16_t& count,
                                double acpu_wait) {
  NormaliseCount(count);
  const int16_t ticks = TicksFor(acpu_wait);
  const uint16_t device = DeviceCode(letter);
  // Count and ticks are handled first, so an unknown letter still normalises count and can still
  // raise kOverflow.
  if (device == 0) return {};

  e1::Header h;
  h.code = code;
  h.timer = static_cast<uint16_t>(ticks);
  // The head's 16-bit pattern; the upper two bytes stay 00.
  h.head = static_cast<uint16_t>(head);
  h.device_code = device;
  // After normalising, count is in 0..255 and fits the byte.
  h.count = static_cast<uint8_t>(count);
  std::vector<uint8_t> header;
  header.reserve(e1::kHeaderSize);
  FieldWriter w(Code::kBinary, header);
  e1::AppendHeader(w, h);
  return header;
}

}  // namespace ravodur::frame
