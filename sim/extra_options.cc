/*
 * Parses the values of --series and --modules and holds their help text. Both parsers throw
 * std::invalid_argument with a message naming the option. Module entries are read with a strict
 * digit parser that takes no sign, space or prefix.
 */
#include "sim/extra_options.h"

#include <stdexcept>

namespace ravodur::sim {

const char kExtraOptionsHelp[] =
    "  --series S         ql (default) or iqr: the CPU family; iqr takes the\n"
    "                     iQ-R form of the device commands (and refuses the Q/L\n"
    "                     form with C059) and has LTN, LSTN, LCN, LZ, RD...\n"
    "  --password TEXT    remote password: 3E/4E commands are refused (C201)\n"
    "                     until a connection (TCP) or sender (UDP) unlocks\n"
    "  --modules LIST     modules with buffer memory, MODULE:WORDS,... (3E0:4096:\n"
    "                     U3E0\\G0 to U3E0\\G4095)\n";

namespace {

// All of text as a number in base, at most max.
bool Number(std::string_view text, int base, uint64_t max, uint64_t& out) {
  // An empty text is rejected. Both letter cases count as hex digits, and a digit not valid in
  // base fails.
  if (text.empty()) return false;
  out = 0;
  for (char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0 || d >= base) return false;
    out = out * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // The check runs after each digit. Because max stays far below the uint64_t range, out * base
    // cannot wrap before it is caught.
    if (out > max) return false;
  }
  return true;
}

}  // namespace

Series ParseSeries(std::string_view text) {
  // The match is exact and case-sensitive.
  if (text == "ql") return Series::kQL;
  if (text == "iqr") return Series::kIQR;
  throw std::invalid_argument("--series is ql or iqr, not '" + std::string(text) + "'");
}

// Entries are split on commas. For example, "3E0:4096,2:1024" gives {0x3E0, 4096} and {0x2, 1024}.
// A trailing comma ends the loop without error, while an empty entry in the middle has no colon
// and throws. Duplicate modules are kept as given.
std::vector<ModuleSpec> ParseModules(std::string_view text) {
  std::vector<ModuleSpec> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t colon = entry.find(':');
    uint64_t module = 0, words = 0;
    if (colon == std::string_view::npos || !Number(entry.substr(0, colon), 16, 0xFFF, module) ||
        !Number(entry.substr(colon + 1), 10, 0x7FFFFFFF / 2, words) || words == 0) {
      throw std::invalid_argument("--modules takes MODULE:WORDS entries (3E0:4096), not '" +
                                  std::string(entry) + "'");
    }
    out.push_back({static_cast<uint16_t>(module), static_cast<uint32_t>(words)});
  }
  // Empty text, or text that is only a comma, lists no module.
  if (out.empty()) throw std::invalid_argument("--modules lists no module");
  return out;
}

}  // namespace ravodur::sim
