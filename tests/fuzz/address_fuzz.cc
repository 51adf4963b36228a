// The lenient address parser: any text either parses or raises the overflow
// error, and what parses makes a request header of 24 digits or none.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frame/address.h"
#include "ravodur/error.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravodur;
  const std::string_view adr(reinterpret_cast<const char*>(data), size);
  frame::Address address;
  try {
    address = frame::ParseAddress(adr);
  } catch (const Error& e) {
    FUZZ_CHECK(e.Number() == errc::kOverflow, "raised %d: %s", e.Number(), e.what());
    return 0;
  }
  FUZZ_CHECK(adr.substr(0, address.letter.size()) == address.letter, "letter '%s'",
             address.letter.c_str());
  FUZZ_CHECK(address.letter.size() <= 4, "letter of %zu bytes", address.letter.size());
  int16_t count = static_cast<int16_t>(size);
  const std::string header = frame::MakeHeader("01", address.letter, address.head, count, 1.0);
  FUZZ_CHECK(header.empty() || header.size() == 24, "header '%s'", header.c_str());
  FUZZ_CHECK(header.empty() == frame::DeviceCode(address.letter).empty(), "header '%s'",
             header.c_str());
  FUZZ_CHECK(count >= 0 && count < 256, "count %d", count);
  return 0;
}
