#include "tools/cli/plc_commands.h"

#include <cstdio>
#include <iostream>
#include <sstream>

#include "frame/charset.h"
#include "tools/cli/args.h"
#include "tools/cli/plc_session.h"
#include "tools/cli/terminal.h"

namespace ravodur::cli {

namespace {

std::string HexWord(long v) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "0x%04X", static_cast<unsigned>(static_cast<uint16_t>(v)));
  return buf;
}

int ReadAndPrint(const Invocation& in, bool bits) {
  const ReadRequest request{in.Arg(0).address, static_cast<int>(in.Arg(1).number), bits};
  PlcSession session(in);
  const auto values = session.Read(request);
  if (!values) return session.Fail();
  std::ostringstream human;
  for (size_t i = 0; i < values->size(); ++i) {
    human << PointLabel(request, static_cast<int>(i)) << "\t" << (*values)[i];
    if (in.Has("hex")) human << "\t" << HexWord((*values)[i]);
    human << "\n";
  }
  JsonObject json;
  json.String("address", frame::FormatAddress(request.head)).Numbers("values", *values);
  return session.Succeed(human.str(), json);
}

// Writes the values (words or bit points) from the address in ADR.
int WritePoints(const Invocation& in, bool bits) {
  const frame::DeviceAddress head = in.Arg(0).address;
  const auto values = in.ArgsFrom(1);
  PlcSession session(in);
  const std::string adr = frame::FormatAddress(head);
  const auto n = static_cast<int16_t>(values.size());
  const bool ok = session.Run([&](Kerrow& k) {
    if (bits) {
      k.ResizeBitData(n);
      for (int16_t i = 0; i < n; ++i) k.WriteBit(i + 1, static_cast<uint8_t>(values[i].number));
      return k.WriteBitCmd(adr, n);
    }
    k.ResizeWordData(n);
    for (int16_t i = 0; i < n; ++i) k.WriteWord(i + 1, static_cast<int16_t>(values[i].number));
    return k.WriteWordCmd(adr, n);
  });
  if (!ok) return session.Fail();
  JsonObject json;
  json.String("address", adr).Number("count", n);
  return session.Succeed(
      "wrote " + std::to_string(n) + (bits ? " bit(s)" : " word(s)") + " from " + adr + "\n", json);
}

// The text as the PLC will store it, or a UsageError when it would not be
// stored as typed and the user did not allow that.
std::string CheckedText(const Invocation& in, size_t size) {
  const std::string& text = in.Arg(2).text;
  const std::vector<char32_t> chars = frame::DecodeUtf8(text);
  size_t unmapped = 0;
  for (char32_t c : chars) unmapped += (c != '?' && frame::CharToByte(c) == '?') ? 1 : 0;
  if (unmapped > 0 && !in.Has("replace")) {
    throw UsageError("the text has " + std::to_string(unmapped) +
                     " character(s) with no byte in the PLC's character set; give --replace to "
                     "store them as '?'");
  }
  if (chars.size() > size && !in.Has("truncate")) {
    throw UsageError("the text has " + std::to_string(chars.size()) + " characters and SIZE is " +
                     std::to_string(size) +
                     "; give a larger SIZE, or --truncate to store the first " +
                     std::to_string(size));
  }
  if (chars.size() > size) {
    std::cerr << "ravodur: storing the first " << size << " of " << chars.size()
              << " characters (--truncate)" << std::endl;
  }
  if (unmapped > 0) {
    std::cerr << "ravodur: storing " << unmapped << " character(s) as '?' (--replace)" << std::endl;
  }
  return text;
}

}  // namespace

int RunRead(const Invocation& in) {
  return ReadAndPrint(in, false);
}

int RunReadBits(const Invocation& in) {
  return ReadAndPrint(in, true);
}

int RunWrite(const Invocation& in) {
  return WritePoints(in, false);
}

int RunWriteBits(const Invocation& in) {
  return WritePoints(in, true);
}

int RunReadString(const Invocation& in) {
  const std::string adr = frame::FormatAddress(in.Arg(0).address);
  const auto size = static_cast<int16_t>(in.Arg(1).number);
  PlcSession session(in);
  std::string text;
  const bool ok = session.Run([&](Kerrow& k) {
    text = k.ReadString(adr, size);
    return k.UDPErrn() == 0 ? 1 : 0;
  });
  if (!ok) return session.Fail();
  JsonObject json;
  json.String("address", adr).String("text", text);
  return session.Succeed((StdoutIsTerminal() ? EscapeControls(text) : text) + "\n", json);
}

int RunWriteString(const Invocation& in) {
  const std::string adr = frame::FormatAddress(in.Arg(0).address);
  const auto size = static_cast<int16_t>(in.Arg(1).number);
  const std::string text = CheckedText(in, static_cast<size_t>(size));
  PlcSession session(in);
  const bool ok = session.Run([&](Kerrow& k) { return k.WriteString(adr, size, text); });
  if (!ok) return session.Fail();
  JsonObject json;
  json.String("address", adr).Number("size", size);
  return session.Succeed("wrote " + std::to_string(size) + " byte(s) from " + adr + "\n", json);
}

}  // namespace ravodur::cli
