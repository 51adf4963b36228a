/*
 * Turns a buffer memory address written as U<module>\G<address> into a frame::ModuleBuffer. Text
 * not starting with U gives nullopt, and a malformed address is passed to RefuseCall with the
 * reason.
 */
#include "client/module_buffer.h"

#include <string>

#include "client/call_plan.h"

namespace ravodur {

namespace {

// Only upper-case hex digits count, so 'a' gives -1. In base 10, 'A' gives 10, which the base
// check turns into -1.
int Digit(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// All of text as a number in base, at most max; nullopt otherwise.
std::optional<uint32_t> Number(std::string_view text, int base, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    const int d = Digit(c, base);
    if (d < 0) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // The check runs after every digit, so v stays at most max before each multiply; with max at
    // most 0x7FFFFFFF it cannot wrap.
    if (v > max) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::optional<frame::ModuleBuffer> ParseModuleBuffer(std::string_view address) {
  if (!address.starts_with('U')) return std::nullopt;
  const std::string shown(address);
  const size_t slash = address.find('\\');
  if (slash == std::string_view::npos || address.substr(slash + 1, 1) != "G") {
    RefuseCall(shown + " is not a buffer memory address: write U<module>\\G<address>, like " +
               "U3E0\\G10");
  }
  // For U3E0\G10, "3E0" gives 992, so the result is {992, 10}. "U1000" gives 4096, which is past
  // 0xFFF, and "U\G10" has an empty module; both are refused.
  const auto module = Number(address.substr(1, slash - 1), 16, 0xFFF);
  if (!module) {
    RefuseCall(shown + ": the module after U is 1 to 3 hexadecimal digits (upper case), " +
               "its start I/O number divided by 16");
  }
  const auto at = Number(address.substr(slash + 2), 10, 0x7FFFFFFF);
  if (!at) RefuseCall(shown + ": the buffer address after G is decimal digits");
  return frame::ModuleBuffer{static_cast<uint16_t>(*module), *at};
}

}  // namespace ravodur
