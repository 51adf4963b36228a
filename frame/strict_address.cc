/*
 * Turns address text into a device and head number, or into an English message saying why the text
 * is not one. ParseStrictAddress finds the device with MatchDevicePrefix, narrows the largest
 * number by rules.only, then takes every remaining character as a digit of the base HeadBase
 * gives. ParseStrictWordBit splits at the first dot and runs the word part through
 * ParseStrictAddress. The helpers in the unnamed namespace only build the messages, and
 * FormatAddress writes a parsed address back as text.
 */
#include "frame/strict_address.h"
#include "util/hex.h"

#include <algorithm>
#include <array>

namespace ravodur::frame {

namespace {

// DeviceList prints these names in this order when a device outside the list is refused.
constexpr std::array<DeviceLimit, 7> kControlDevices = {{
    {"B", 0xFFFF},
    {"D", 32767},
    {"M", 32767},
    {"R", 32767},
    {"W", 0xFFFF},
    {"X", 0xFFFF},
    {"Y", 0xFFFF},
}};

bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

bool IsLower(char c) {
  return c >= 'a' && c <= 'z';
}

// The value of c as a digit of base, or -1.
int DigitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  }
  // A digit valid in hex but not in base is refused: '8' in base 8 gives 8, which is not below 8,
  // and 'e' in base 10 gives 14.
  return v < base ? v : -1;
}

// Text as it goes into a message: quoted when a blank or an unusual
// character would otherwise blur where it ends.
std::string Shown(std::string_view text) {
  for (char c : text) {
    const bool plain =
        IsUpper(c) || IsLower(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
    // A single blank or other unusual character quotes the whole text, so "D10 0" is shown as "D10
    // 0" in quotes.
    if (!plain) return "\"" + std::string(text) + "\"";
  }
  return std::string(text);
}

// "a D address", "an M address": the article goes by how the letter sounds.
std::string AddressOf(std::string_view name) {
  const bool vowel_sound = std::string_view("AEFHILMNORSX").find(name[0]) != std::string_view::npos;
  return std::string(vowel_sound ? "an " : "a ") + std::string(name) + " address";
}

std::string_view BaseName(int base) {
  switch (base) {
    case 8:
      return "octal";
    case 16:
      return "hexadecimal";
    default:
      return "decimal";
  }
}

std::string DeviceList(std::span<const DeviceLimit> devices) {
  std::string out;
  for (const DeviceLimit& d : devices) out += (out.empty() ? "" : ", ") + std::string(d.name);
  return out;
}

// Why text names no device, when MatchDevicePrefix found none.
std::string NoDevice(std::string_view text) {
  size_t letters = 0;
  while (letters < text.size() && (IsUpper(text[letters]) || IsLower(text[letters]))) ++letters;
  // Only text that starts with a lower-case letter gets the upper-case hint. Every letter is
  // raised before matching, so "d100" suggests D100.
  if (letters > 0 && IsLower(text[0])) {
    std::string upper(text);
    for (char& c : upper)
      if (IsLower(c)) c = static_cast<char>(c - 'a' + 'A');
    if (MatchDevicePrefix(upper) != nullptr) {
      return Shown(text) + " is not an address: device names are upper case (" + Shown(upper) + ")";
    }
  }
  // letters counts only the leading run of letters, so zero means the text starts with a digit or
  // a sign, as "100" does.
  if (letters == 0) {
    return Shown(text) + " is not an address: it must begin with a device name, like D100";
  }
  // The message names the whole leading run of letters, so "Q5" says there is no device Q.
  return Shown(text) + " is not an address: there is no device " +
         std::string(text.substr(0, letters));
}

}  // namespace

std::span<const DeviceLimit> ControlDevices() {
  return kControlDevices;
}

Parsed<DeviceAddress> ParseStrictAddress(std::string_view text, const AddressRules& rules) {
  Parsed<DeviceAddress> out;
  if (text.empty()) {
    out.error = "the address is empty: give a device and a number, like D100";
    return out;
  }
  const Device* device = MatchDevicePrefix(text);
  if (device == nullptr) {
    out.error = NoDevice(text);
    return out;
  }
  uint32_t max = rules.max_number;
  // When a name appears twice in rules.only, the last entry's limit wins, because the loop keeps
  // the last match.
  if (!rules.only.empty()) {
    const DeviceLimit* limit = nullptr;
    for (const DeviceLimit& d : rules.only)
      if (d.name == device->name) limit = &d;
    if (limit == nullptr) {
      out.error = Shown(text) + " is not an address here: " + std::string(device->name) +
                  " is not one of " + DeviceList(rules.only);
      return out;
    }
    // With ControlDevices and the default rules, D ends at min(0xFFFFFF, 32767) = 32767.
    max = std::min(max, limit->max_number);
  }

  const std::string_view digits = text.substr(device->name.size());
  const int base = HeadBase(*device, rules.xy);
  if (digits.empty()) {
    out.error = Shown(text) + " is not " + AddressOf(device->name) +
                ": a number must follow the device name (" + std::string(device->name) + "0)";
    return out;
  }
  uint64_t number = 0;
  for (char c : digits) {
    const int v = DigitValue(c, base);
    if (v < 0) {
      out.error = Shown(text) + " is not " + AddressOf(device->name) + ": " +
                  std::string(device->name) + " numbers are " + std::string(BaseName(base));
      return out;
    }
    // Past max the exact value no longer matters: stop growing.
    if (number <= max) number = number * static_cast<uint64_t>(base) + static_cast<uint64_t>(v);
  }
  // Once number passes max it stops growing. Because max fits 32 bits, number * base + v stays far
  // inside 64 bits. "D40000" against 32767 stops at 40000 and reports D32767 as the last address.
  if (number > max) {
    out.error = Shown(text) + " is past the last " + std::string(device->name) +
                " address accepted here, " + FormatAddress({device, max}, rules.xy);
    return out;
  }
  // number is at most max, a uint32_t, so the cast keeps its value.
  out.value = {device, static_cast<uint32_t>(number)};
  return out;
}

Parsed<WordBitAddress> ParseStrictWordBit(std::string_view text, const AddressRules& rules) {
  Parsed<WordBitAddress> out;
  // The first dot splits the text, so "D1.2.3" leaves "2.3" as the bit, which is three characters
  // and is refused.
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    out.error = Shown(text) + " is not a bit of a word: give the bit after a dot, like D100.3";
    return out;
  }
  // The word part uses the same rules, and its error passes through unchanged.
  const Parsed<DeviceAddress> word = ParseStrictAddress(text.substr(0, dot), rules);
  if (!word.ok()) {
    out.error = word.error;
    return out;
  }
  if (word.value.device->kind != DeviceKind::kWord) {
    out.error = Shown(text) + " is not a bit of a word: " + std::string(word.value.device->name) +
                " is a bit device";
    return out;
  }
  const std::string_view bit = text.substr(dot + 1);
  // The bit must be exactly one character, in either case: "D100.a" is bit 10.
  const int v = bit.size() == 1 ? DigitValue(bit[0], 16) : -1;
  if (v < 0) {
    out.error =
        Shown(text) + " is not a bit of a word: the bit after the dot is one hex digit, 0 to F";
    return out;
  }
  out.value = {word.value, static_cast<uint8_t>(v)};
  return out;
}

std::string FormatAddress(const DeviceAddress& address, XyNumbering xy) {
  return std::string(address.device->name) +
         util::BaseDigits(address.number, HeadBase(*address.device, xy));
}

}  // namespace ravodur::frame
