#include "tools/cli/plc_commands.h"

#include <cstdio>
#include <iostream>
#include <sstream>

#include "tools/cli/plc_session.h"
#include "tools/cli/watch.h"

namespace ravodur::cli {

namespace {

bool IsDecimalDevice(char c) {
  return c == 'D' || c == 'R' || c == 'M';
}

Args ParseArgs(const std::vector<std::string>& argv, size_t min_positional, size_t max_positional,
               const char* usage, std::set<std::string> flags = {}) {
  Args args = ParsePlcArgs(argv, std::move(flags));
  const size_t n = args.positional().size();
  if (n < min_positional || n > max_positional)
    throw UsageError(std::string("usage: ravodur ") + usage);
  return args;
}

int16_t Count(const std::string& text, long max, const char* what) {
  return static_cast<int16_t>(ParseInteger(text, what, 1, max));
}

std::string HexWord(int16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "0x%04X", static_cast<unsigned>(static_cast<uint16_t>(v)));
  return buf;
}

int RunRead(const std::vector<std::string>& argv) {
  const Args args = ParseArgs(argv, 2, 2, "read ADR COUNT [options]", {"hex"});
  const std::string adr = args.positional()[0];
  int16_t count = Count(args.positional()[1], 256, "COUNT");
  PlcSession session(args);
  Kerrow& k = session.control();
  if (k.ReadWordCmd(adr, count) != 1) return session.Fail();
  std::vector<long> values;
  std::ostringstream human;
  for (int16_t i = 1; i <= k.WordCount(); ++i) {
    values.push_back(k.ReadWord(i));
    human << OffsetLabel(adr, i - 1) << "\t" << k.ReadWord(i);
    if (args.Has("hex")) human << "\t" << HexWord(k.ReadWord(i));
    human << "\n";
  }
  return session.Succeed(human.str(), &values);
}

int RunWrite(const std::vector<std::string>& argv) {
  const Args args = ParseArgs(argv, 2, 257, "write ADR VALUE... [options]");
  const std::string adr = args.positional()[0];
  std::vector<int16_t> values;
  for (size_t i = 1; i < args.positional().size(); ++i) {
    // Either signed (-32768..32767) or the unsigned pattern (to 65535, 0xFFFF).
    values.push_back(static_cast<int16_t>(
        static_cast<uint16_t>(ParseInteger(args.positional()[i], "VALUE", -32768, 65535))));
  }
  PlcSession session(args);
  Kerrow& k = session.control();
  k.ResizeWordData(static_cast<int16_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) k.WriteWord(static_cast<int16_t>(i + 1), values[i]);
  int16_t count = static_cast<int16_t>(values.size());
  if (k.WriteWordCmd(adr, count) != 1) return session.Fail();
  return session.Succeed("wrote " + std::to_string(values.size()) + " word(s) from " + adr + "\n");
}

int RunReadBits(const std::vector<std::string>& argv) {
  const Args args = ParseArgs(argv, 2, 2, "read-bits ADR COUNT [options]");
  const std::string adr = args.positional()[0];
  const int16_t asked = Count(args.positional()[1], 256, "COUNT");
  int16_t count = asked;
  PlcSession session(args);
  Kerrow& k = session.control();
  if (k.ReadBitCmd(adr, count) != 1) return session.Fail();
  std::vector<long> values;
  std::ostringstream human;
  // An odd count comes back with the PLC's pad point: show what was asked.
  for (int16_t i = 1; i <= k.BitCount() && i <= asked; ++i) {
    values.push_back(k.ReadBit(i));
    human << OffsetLabel(adr, i - 1) << "\t" << static_cast<int>(k.ReadBit(i)) << "\n";
  }
  return session.Succeed(human.str(), &values);
}

int RunWriteBits(const std::vector<std::string>& argv) {
  const Args args = ParseArgs(argv, 2, 257, "write-bits ADR 0|1... [options]");
  const std::string adr = args.positional()[0];
  std::vector<uint8_t> bits;
  for (size_t i = 1; i < args.positional().size(); ++i) {
    const std::string& b = args.positional()[i];
    if (b != "0" && b != "1") throw UsageError("a bit must be 0 or 1, not '" + b + "'");
    bits.push_back(b == "1" ? 1 : 0);
  }
  PlcSession session(args);
  Kerrow& k = session.control();
  k.ResizeBitData(static_cast<int16_t>(bits.size()));
  for (size_t i = 0; i < bits.size(); ++i) k.WriteBit(static_cast<int16_t>(i + 1), bits[i]);
  int16_t count = static_cast<int16_t>(bits.size());
  if (k.WriteBitCmd(adr, count) != 1) return session.Fail();
  return session.Succeed("wrote " + std::to_string(bits.size()) + " bit(s) from " + adr + "\n");
}

int RunReadString(const std::vector<std::string>& argv) {
  const Args args = ParseArgs(argv, 2, 2, "read-string ADR SIZE [options]");
  const std::string adr = args.positional()[0];
  const int16_t size = Count(args.positional()[1], 512, "SIZE");
  PlcSession session(args);
  Kerrow& k = session.control();
  const std::string text = k.ReadString(adr, size);
  if (k.UDPErrn() != 0) return session.Fail();
  return session.Succeed(text + "\n", nullptr, &text);
}

int RunWriteString(const std::vector<std::string>& argv) {
  const Args args = ParseArgs(argv, 3, 3, "write-string ADR SIZE TEXT [options]");
  const std::string adr = args.positional()[0];
  const int16_t size = Count(args.positional()[1], 512, "SIZE");
  PlcSession session(args);
  Kerrow& k = session.control();
  if (k.WriteString(adr, size, args.positional()[2]) != 1) return session.Fail();
  return session.Succeed("wrote " + std::to_string(size) + " byte(s) from " + adr + "\n");
}

}  // namespace

std::string OffsetLabel(const std::string& adr, int offset) {
  if (adr.size() < 2) return adr + "+" + std::to_string(offset);
  const char letter = adr[0];
  const std::string digits = adr.substr(1);
  const bool decimal = IsDecimalDevice(letter);
  const std::string allowed = decimal ? "0123456789" : "0123456789ABCDEFabcdef";
  if (digits.find_first_not_of(allowed) != std::string::npos || digits.size() > 5) {
    return adr + "+" + std::to_string(offset);
  }
  const long head = std::stol(digits, nullptr, decimal ? 10 : 16);
  char buf[16];
  std::snprintf(buf, sizeof(buf), decimal ? "%c%ld" : "%c%lX", letter, head + offset);
  return buf;
}

const std::vector<Subcommand>& PlcSubcommands() {
  static const std::vector<Subcommand> commands = {
      {"read", "read ADR COUNT [--hex]", "read COUNT words (1-256) from ADR", RunRead},
      {"write", "write ADR VALUE...", "write words (-32768..65535) from ADR", RunWrite},
      {"read-bits", "read-bits ADR COUNT", "read COUNT bit points (1-256) from ADR", RunReadBits},
      {"write-bits", "write-bits ADR 0|1...", "write bit points from ADR", RunWriteBits},
      {"read-string", "read-string ADR SIZE", "read a text of at most SIZE characters (1-512)",
       RunReadString},
      {"write-string", "write-string ADR SIZE TEXT", "write TEXT into SIZE bytes (1-512)",
       RunWriteString},
      {"watch", "watch ADR COUNT [--bits] [--interval S] [--count N]",
       "show words (or bits) live, marking changes", RunWatch},
  };
  return commands;
}

}  // namespace ravodur::cli
