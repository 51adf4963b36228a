// The address parsers. The control's lenient one: any text either parses or
// raises the overflow error, and what parses makes a 12-byte request header
// exactly when the letter is a device. The strict one: any text parses or
// is refused with a message, and what parses writes back to a text that
// parses to the same device and head. Where both accept a text of the
// control's devices, they agree on the device and the head.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/address.h"
#include "frame/strict_address.h"
#include "ravodur/error.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace ravodur;

// Parses, formats, parses again: the same address.
void CheckRoundTrip(std::string_view text, const frame::AddressRules& rules) {
  const auto strict = frame::ParseStrictAddress(text, rules);
  if (!strict.ok()) return;
  const frame::DeviceAddress a = strict.value;
  FUZZ_CHECK(a.device != nullptr && a.number <= rules.max_number, "%.*s: number %u",
             static_cast<int>(text.size()), text.data(), a.number);
  const std::string formatted = frame::FormatAddress(a, rules.xy);
  const auto again = frame::ParseStrictAddress(formatted, rules);
  FUZZ_CHECK(again.ok() && again.value.device == a.device && again.value.number == a.number,
             "'%s' does not read back: %s", formatted.c_str(), again.error.c_str());

  const auto bit = frame::ParseStrictWordBit(std::string(text) + ".F", rules);
  if (bit.ok()) {
    FUZZ_CHECK(bit.value.bit == 15 && bit.value.word.device == a.device &&
                   bit.value.word.number == a.number,
               "word bit of '%s'", formatted.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view adr(reinterpret_cast<const char*>(data), size);

  bool lenient_ok = true;
  frame::Address lenient;
  try {
    lenient = frame::ParseAddress(adr);
  } catch (const Error& e) {
    FUZZ_CHECK(e.Number() == errc::kOverflow, "raised %d: %s", e.Number(), e.what());
    lenient_ok = false;
  }
  if (lenient_ok) {
    FUZZ_CHECK(adr.substr(0, lenient.letter.size()) == lenient.letter, "letter '%s'",
               lenient.letter.c_str());
    FUZZ_CHECK(lenient.letter.size() <= 4, "letter of %zu bytes", lenient.letter.size());
    int16_t count = static_cast<int16_t>(size);
    const std::vector<uint8_t> header =
        frame::MakeHeader(0x01, lenient.letter, lenient.head, count, 1.0);
    FUZZ_CHECK(header.empty() || header.size() == 12, "header of %zu bytes", header.size());
    FUZZ_CHECK(header.empty() == (frame::DeviceCode(lenient.letter) == 0), "header of %zu bytes",
               header.size());
    FUZZ_CHECK(count >= 0 && count < 256, "count %d", count);
  }

  CheckRoundTrip(adr, {});
  CheckRoundTrip(adr, {.xy = frame::XyNumbering::kOctal});
  frame::AddressRules control;
  control.only = frame::ControlDevices();
  CheckRoundTrip(adr, control);

  const auto strict = frame::ParseStrictAddress(adr, control);
  if (strict.ok() && lenient_ok) {
    const frame::DeviceAddress& a = strict.value;
    FUZZ_CHECK(lenient.letter == a.device->name && lenient.head == static_cast<int16_t>(a.number),
               "'%.*s': strictly %.*s %u, leniently %s %d", static_cast<int>(size), adr.data(),
               static_cast<int>(a.device->name.size()), a.device->name.data(), a.number,
               lenient.letter.c_str(), lenient.head);
  }
  return 0;
}
