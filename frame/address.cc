#include "frame/address.h"

#include <array>
#include <utility>

#include "frame/hex.h"
#include "frame/number.h"
#include "ravodur/error.h"

namespace ravodur::frame {

namespace {

// Device codes as big-endian hex text; they travel little-endian (D: 20 44).
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDevices = {{
    {"B", "4220"},
    {"D", "4420"},
    {"M", "4D20"},
    {"R", "5220"},
    {"W", "5720"},
    {"X", "5820"},
    {"Y", "5920"},
}};

// The length of the UTF-8 sequence that starts with lead (1 for a stray byte).
size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

Address ParseAddress(std::string_view adr) {
  Address out;
  if (adr.empty()) return out;
  const size_t lead = std::min(adr.size(), Utf8Length(static_cast<unsigned char>(adr[0])));
  out.letter = std::string(adr.substr(0, lead));
  const std::string_view number = adr.substr(lead);
  const auto overflow = [&] {
    return Error(errc::kOverflow,
                 "Overflow: the head number of '" + std::string(adr) + "' does not fit in 16 bits");
  };
  if (out.letter == "D" || out.letter == "R" || out.letter == "M") {
    try {
      out.head = RoundToInteger(ReadDecimal(number));
    } catch (const Error&) {
      throw overflow();
    }
  } else {
    const uint32_t pattern = ReadHex(number);
    if (pattern > 0xFFFF) throw overflow();
    out.head = static_cast<int16_t>(static_cast<uint16_t>(pattern));
  }
  return out;
}

std::string_view DeviceCode(std::string_view letter) {
  for (const auto& [name, code] : kDevices)
    if (name == letter) return code;
  return {};
}

void NormaliseCount(int16_t& count) {
  if (count < 0) {
    count = 1;
  } else if (count >= 256) {
    count = 0;
  }
}

int16_t TicksFor(double acpu_wait) {
  try {
    return RoundToInteger(acpu_wait * 4);
  } catch (const Error&) {
    throw Error(errc::kOverflow, "Overflow: AcpuWait " + std::to_string(acpu_wait) +
                                     " s does not fit the 16-bit timer of 250 ms ticks");
  }
}

std::string MakeHeader(std::string_view code, std::string_view letter, int16_t head, int16_t& count,
                       double acpu_wait) {
  NormaliseCount(count);
  const int16_t ticks = TicksFor(acpu_wait);
  const std::string_view device = DeviceCode(letter);
  if (device.empty()) return {};

  std::string header;
  header.reserve(24);
  header.append(code);
  header.append("FF");
  header.append(SwapHex(HexDigits(static_cast<uint16_t>(ticks), 4)));
  header.append(SwapHex(HexDigits(static_cast<uint16_t>(head), 8)));
  header.append(SwapHex(device));
  header.append(SwapHex(HexDigits(static_cast<uint16_t>(count), 2)));
  header.append("00");
  return header;
}

}  // namespace ravodur::frame
