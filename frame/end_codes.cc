/*
 * Turns the end codes of refused requests into English by searching small constant tables: one for
 * 3E/4E codes, one for 1E codes and one for the 1E abnormal codes. EndCodeMeaning falls back to a
 * sentence naming who raised a code it does not know. IsPasswordEndCode sorts the password codes
 * into locked and refused. DescribeEndCode joins a code, its meaning and the optional error
 * information into one line.
 */
#include "frame/end_codes.h"

#include <array>
#include <utility>

#include "util/hex.h"

namespace ravodur::frame {

namespace {

using Entry = std::pair<uint16_t, std::string_view>;

// End codes of 3E and 4E replies, given by the Ethernet module.
constexpr uint16_t kWrongPassword = 0xC200;
// The only code for which IsPasswordEndCode gives true.
constexpr uint16_t kLocked = 0xC201;
// iQ-R CPUs answer C810 when the password is refused and lock remote
// authentication out after repeated failures; C815 and C816 belong to that
// lockout too.
constexpr uint16_t kIqrAuthentication = 0xC810;
constexpr uint16_t kIqrLockout1 = 0xC815;
constexpr uint16_t kIqrLockout2 = 0xC816;

// The array size must equal the number of entries. With fewer entries, the rest become {0, ""},
// which Find would match for code 0. Several codes share one text (C051 to C054).
constexpr std::array<Entry, 17> k3EEndCodes = {{
    {0xC050, "ASCII code data that cannot be converted to binary was received"},
    {0xC051, "the number of points is out of range"},
    {0xC052, "the number of points is out of range"},
    {0xC053, "the number of points is out of range"},
    {0xC054, "the number of points is out of range"},
    {0xC056, "the request passes the device's range"},
    {0xC058, "the request data length does not match the request"},
    {0xC059, "the command or subcommand is not supported"},
    {0xC05B, "the device cannot be accessed"},
    {0xC05C,
     "the request's content is wrong (for example a bit device in word units from a head "
     "that is not a multiple of 16)"},
    {0xC061, "the request data length does not match the number of points"},
    {0xC06F, "the request's code (binary or ASCII) is not the one the module is set to"},
    {kWrongPassword, "the remote password is wrong"},
    {kLocked, "the port is locked by a remote password: unlock it first"},
    {kIqrAuthentication,
     "the remote password was refused; after failed attempts the CPU locks remote "
     "authentication out for a while (C815/C816), so a right password may be refused too"},
    {kIqrLockout1, "remote password authentication is locked out after failed attempts"},
    {kIqrLockout2, "remote password authentication is locked out after failed attempts"},
}};

// End codes of 1E replies. 51 to 53 and 5A are named only by who raises them.
constexpr std::array<Entry, 12> k1EEndCodes = {{
    {0x50, "the command (subheader) is not supported"},
    {0x51, "the Ethernet module refused the request"},
    {0x52, "the Ethernet module refused the request"},
    {0x53, "the Ethernet module refused the request"},
    {0x54, "ASCII code data that cannot be converted to binary was received"},
    {0x55, "the CPU does not allow writing while it runs"},
    {0x56, "the device does not exist"},
    {0x57, "the number of points is out of range, or the data does not match it"},
    {0x58,
     "the head or the range passes the device's end, or the device cannot be accessed in "
     "these units"},
    {0x59, "the device cannot be specified in this command"},
    {0x5A, "the Ethernet module refused the request"},
    {0x5B, "the CPU refused the request; the abnormal code says why"},
}};

// The byte a 1E reply carries after end code 5B. When it is given, DescribeEndCode shows its
// meaning in place of the end code's.
constexpr std::array<Entry, 6> kAbnormalCodes = {{
    {0x10, "the PC no. is neither FF nor a station on the network"},
    {0x11, "mode error: the CPU cannot take the request in its present mode"},
    {0x12, "the special function module named is wrong"},
    {0x18, "remote error: the CPU cannot be run or stopped remotely now"},
    {0x20, "link error"},
    {0x21, "special function module bus error"},
}};

// Gives the text of the first entry whose code matches, found by linear search.
template <size_t N>
std::optional<std::string_view> Find(const std::array<Entry, N>& table, uint16_t code) {
  for (const auto& [c, text] : table)
    if (c == code) return text;
  return std::nullopt;
}

}  // namespace

std::string_view EndCodeMeaning(FrameType frame, uint16_t code) {
  // 1E codes are looked up only in the 1E table, so an 8-bit code never picks up a 3E/4E meaning.
  if (frame == FrameType::k1E) {
    if (auto text = Find(k1EEndCodes, code)) return *text;
    return "an end code this library does not know";
  }
  if (auto text = Find(k3EEndCodes, code)) return *text;
  // An unlisted 3E/4E code from 4000 to 4FFF is ascribed to the CPU. Any other unlisted code, such
  // as C0FF, is ascribed to the Ethernet module.
  if (code >= 0x4000 && code <= 0x4FFF) return "an error the CPU detected (see its error codes)";
  return "an error the Ethernet module detected (see its end codes)";
}

// Only the five password codes give a value; kLocked alone gives true.
std::optional<bool> IsPasswordEndCode(uint16_t code) {
  if (code == kLocked) return true;
  if (code == kWrongPassword || code == kIqrAuthentication || code == kIqrLockout1 ||
      code == kIqrLockout2)
    return false;
  return std::nullopt;
}

std::string_view AbnormalCodeMeaning(uint8_t code) {
  if (auto text = Find(kAbnormalCodes, code)) return *text;
  return "an abnormal code this library does not know";
}

std::string DescribeEndCode(FrameType frame, uint16_t code, const std::optional<ErrorInfo>& info,
                            std::optional<uint8_t> abnormal_code) {
  const bool e1 = frame == FrameType::k1E;
  // 1E codes take two digits and 3E/4E codes four: "end code 58" against "end code C056".
  std::string out = "end code " + util::PaddedHex(code, e1 ? 2 : 4);
  // End code 5B only says that the CPU refused, so the abnormal code's meaning replaces it.
  if (abnormal_code) {
    out += ", abnormal code " + util::PaddedHex(*abnormal_code, 2) + " (" +
           std::string(AbnormalCodeMeaning(*abnormal_code)) + ")";
  } else {
    out += " (" + std::string(EndCodeMeaning(frame, code)) + ")";
  }
  // The error information is appended in a fixed order, each field at its own width.
  if (info) {
    out += "; network " + util::PaddedHex(info->network, 2) + ", PC " +
           util::PaddedHex(info->pc, 2) + ", module I/O " + util::PaddedHex(info->module_io, 4) +
           ", station " + util::PaddedHex(info->station, 2) + ", command " +
           util::PaddedHex(info->command, 4) + ", subcommand " +
           util::PaddedHex(info->subcommand, 4);
  }
  return out;
}

}  // namespace ravodur::frame
