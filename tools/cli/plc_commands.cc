/*
 * Carries out the one-shot read and write commands once their arguments are checked. Each Run
 * function picks a path from the Invocation (random read, word bit, text, bit points or words) and
 * hands it to a helper in the anonymous namespace. Block reads go through ValueReader; random
 * reads and all writes go through ClientSession. Its Run takes a lambda over the Client, and its
 * Succeed or Fail prints the outcome and returns the exit status. A text is checked by CheckedText
 * before its session is opened, so a refused text throws UsageError without any PLC traffic.
 */
#include "tools/cli/plc_commands.h"

#include <cstdio>
#include <iostream>
#include <sstream>

#include "frame/charset.h"
#include "tools/cli/args.h"
#include "tools/cli/client_session.h"
#include "tools/cli/terminal.h"
#include "tools/cli/value_reader.h"

namespace ravodur::cli {

namespace {

std::string HexWord(long v) {
  char buf[8];
  // Narrowing to uint16_t first gives a negative value its two's-complement pattern: -2 prints as
  // 0xFFFE; the 8-byte buffer holds the 6 characters and the terminator.
  std::snprintf(buf, sizeof(buf), "0x%04X", static_cast<unsigned>(static_cast<uint16_t>(v)));
  return buf;
}

// An integer's pattern in hex, as wide as its type: 0xFFFE, 0xFFFFFFFE.
std::string HexValue(ValueType type, const std::string& text) {
  // Reached only for integer types (Table checks IsInteger), so the shown text parses as a whole
  // number; a one-word type reuses HexWord, a two-word one prints 32 bits: -2 gives 0xFFFFFFFE.
  const long long v = std::stoll(text);
  char buf[16];
  if (WordsPerValue(type) == 1) return HexWord(static_cast<long>(v));
  std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(static_cast<uint32_t>(v)));
  return buf;
}

std::string JsonList(const std::vector<ShownValue>& values) {
  std::string list = "[";
  // Each ShownValue already carries its JSON form, so the values are only joined with ", " between
  // brackets.
  for (size_t i = 0; i < values.size(); ++i) list += (i ? ", " : "") + values[i].json;
  return list + "]";
}

std::string JsonList(const std::vector<std::string>& strings) {
  std::string list = "[";
  for (size_t i = 0; i < strings.size(); ++i) list += (i ? ", " : "") + JsonString(strings[i]);
  return list + "]";
}

bool IsInteger(ValueType type) {
  return type == ValueType::kInt16 || type == ValueType::kUInt16 || type == ValueType::kInt32 ||
         type == ValueType::kUInt32;
}

// Lines of "ADDRESS<TAB>VALUE", with the hex pattern of integers on --hex.
std::string Table(const Invocation& in, ValueType type, const std::vector<std::string>& labels,
                  const std::vector<ShownValue>& values) {
  std::ostringstream human;
  // Stops at the shorter of labels and values, so a short list never indexes past the other.
  for (size_t i = 0; i < values.size() && i < labels.size(); ++i) {
    human << labels[i] << "\t" << values[i].text;
    if (in.Has("hex") && IsInteger(type)) human << "\t" << HexValue(type, values[i].text);
    human << "\n";
  }
  return human.str();
}

int ReadAndPrint(const Invocation& in) {
  ValueReader reader(in);
  const auto values = reader.Read();
  if (!values) return reader.Fail();
  const std::string adr = reader.Labels().front();
  JsonObject json;
  json.String("address", adr);
  // A text read comes back as a single value; control characters are escaped only for a terminal,
  // while the JSON and piped output keep the text as read.
  if (in.type() == ValueType::kText) {
    const std::string& text = values->front().text;
    json.String("text", text);
    return reader.Succeed((StdoutIsTerminal() ? EscapeControls(text) : text) + "\n", json);
  }
  json.Raw("values", JsonList(*values));
  return reader.Succeed(Table(in, in.type(), reader.Labels(), *values), json);
}

// read ADR ADR...: one random read through the client, a word or a double
// word at each address.
int RandomRead(const Invocation& in) {
  std::vector<std::string> addresses;
  for (size_t i = 0; i < in.ArgCount(); ++i)
    addresses.push_back(frame::FormatAddress(in.Arg(i).address));
  const ValueType type = in.type();
  const bool dwords = WordsPerValue(type) == 2;
  ClientSession session(in);
  std::vector<ShownValue> values;
  const bool ok = session.Run([&](Client& c) {
    // For 32-bit types every address goes in the double-word list with an empty word list, so the
    // reply holds only dwords.
    const RandomReadResult r = dwords ? c.ReadRandom({}, addresses) : c.ReadRandom(addresses);
    std::vector<uint16_t> words;
    for (uint16_t w : r.words) words.push_back(w);
    // Each double word is split low word first, giving FormatNumbers the same word layout as a
    // block read of 32-bit values.
    for (uint32_t d : r.dwords) {
      words.push_back(static_cast<uint16_t>(d));
      words.push_back(static_cast<uint16_t>(d >> 16));
    }
    // values is set only inside the lambda and is read only after the session reported success.
    values = FormatNumbers(type, words);
  });
  if (!ok) return session.Fail();
  JsonObject json;
  json.Raw("addresses", JsonList(addresses)).Raw("values", JsonList(values));
  return session.Succeed(Table(in, type, addresses, values), json);
}

// The text as the PLC will store it, or a UsageError when it would not be
// stored as typed and the user did not allow that (--truncate, --replace
// where the command has them).
std::string CheckedText(const Invocation& in, const std::string& text, size_t size) {
  const std::vector<char32_t> chars = frame::DecodeUtf8(text);
  size_t unmapped = 0;
  // A literal '?' maps to itself, so only characters that CharToByte turns into '?' without being
  // '?' count as unmapped.
  for (char32_t c : chars) unmapped += (c != '?' && frame::CharToByte(c) == '?') ? 1 : 0;
  // The unmapped check runs before the length check, so a text with both problems is refused for
  // its characters first.
  if (unmapped > 0 && !in.Has("replace")) {
    throw UsageError(
        "the text has " + std::to_string(unmapped) +
        " character(s) with no byte in the PLC's character set" +
        (in.command().name == "write-string" ? "; give --replace to store them as '?'" : ""));
  }
  if (chars.size() > size && !in.Has("truncate")) {
    throw UsageError("the text has " + std::to_string(chars.size()) + " characters and " +
                     (in.command().name == "write-string"
                          ? "SIZE is " + std::to_string(size) +
                                "; give a larger SIZE, or --truncate to store the first " +
                                std::to_string(size)
                          : "--size is " + std::to_string(size) + "; give a larger --size"));
  }
  // Reaching here with too many characters means --truncate was given; only a warning goes to
  // standard error, and the conversion itself happens in StoredText.
  if (chars.size() > size) {
    std::cerr << "ravodur: storing the first " << size << " of " << chars.size()
              << " characters (--truncate)" << std::endl;
  }
  if (unmapped > 0) {
    std::cerr << "ravodur: storing " << unmapped << " character(s) as '?' (--replace)" << std::endl;
  }
  // The text is returned unchanged; StoredText applies the truncation and the '?' replacements
  // that were allowed here.
  return text;
}

// The text the PLC stores for text: its first size characters, those
// without a byte as '?' (what --truncate and --replace allowed; the client
// itself refuses both).
std::string StoredText(const std::string& text, size_t size) {
  std::string out;
  size_t n = 0;
  for (char32_t c : frame::DecodeUtf8(text)) {
    // n counts characters taken: with size 3 and "abcd", a, b and c are appended and the fourth
    // pass finds n equal to 3 and stops.
    if (n++ == size) break;
    frame::AppendByteChar(out, frame::CharToByte(c));
  }
  return out;
}

// The bytes a text takes: a byte a character.
size_t TextBytes(const std::string& text) {
  return frame::DecodeUtf8(text).size();
}

int WriteText(const Invocation& in, const frame::DeviceAddress& head, const std::string& raw,
              size_t size) {
  // Checked before the session is opened, so a UsageError is thrown without contacting the PLC.
  const std::string text = CheckedText(in, raw, size);
  const std::string adr = frame::FormatAddress(head);
  JsonObject json;
  json.String("address", adr).Number("size", static_cast<long>(size));
  // The message counts size bytes, the amount handed to WriteText, not the number of characters
  // typed.
  const std::string done = "wrote " + std::to_string(size) + " byte(s) from " + adr + "\n";
  ClientSession session(in);
  if (!session.Run([&](Client& c) { c.WriteText(adr, StoredText(text, size), size); }))
    return session.Fail();
  return session.Succeed(done, json);
}

// write D100.3 1 --read-modify-write: the one bit of a word.
int WriteWordBit(const Invocation& in) {
  const ArgValue& head = in.Arg(0);
  const std::string adr = WordBitText(head);
  JsonObject json;
  json.String("address", adr).Number("count", 1);
  ClientSession session(in);
  // Any nonzero VALUE sets the bit; checked arguments of kind kBit are 0 or 1.
  if (!session.Run([&](Client& c) { c.ReadModifyWriteWordBit(adr, in.Arg(1).number != 0); }))
    return session.Fail();
  return session.Succeed("wrote 1 bit(s) from " + adr + "\n", json);
}

// Writes the values (words, typed values or bit points) from the address in
// ADR.
int WritePoints(const Invocation& in, bool bits) {
  const frame::DeviceAddress head = in.Arg(0).address;
  const auto values = in.ArgsFrom(1);
  // ClientAddress also handles module buffer memory, where head.device is null and dword_points
  // below stays false.
  const std::string adr = ClientAddress(in.Arg(0));
  // LTN, LCN, LZ...: one 32-bit value a point.
  const bool dword_points = head.device != nullptr && head.device->dword;
  const auto n = static_cast<int16_t>(values.size());
  JsonObject json;
  json.String("address", adr).Number("count", n);
  const std::string what = bits ? " bit(s)"
                           : !in.TypeGiven()
                               ? " word(s)"
                               : " " + std::string(ValueTypeName(in.type())) + " value(s)";
  const std::string done = "wrote " + std::to_string(n) + what + " from " + adr + "\n";
  ClientSession session(in);
  const bool ok = session.Run([&](Client& c) {
    if (bits) {
      std::vector<bool> points;
      for (const ArgValue& v : values) points.push_back(v.number != 0);
      c.WriteBits(adr, points);
    } else if (dword_points) {
      std::vector<uint32_t> points;
      // A device with dword points takes each value's two words as one 32-bit value, words[0] low
      // and words[1] high.
      for (const ArgValue& v : values)
        points.push_back(static_cast<uint32_t>(v.words[0]) | static_cast<uint32_t>(v.words[1])
                                                                 << 16);
      c.WriteUInt32(adr, points);
    } else {
      std::vector<uint16_t> words;
      // Typed values add WordsPerValue words each, so the flattened list is contiguous from ADR.
      for (const ArgValue& v : values) words.insert(words.end(), v.words.begin(), v.words.end());
      c.WriteWords(adr, words);
    }
  });
  // On failure the session is told how many words make up one written item, presumably so its
  // report can count complete items; plain words get no such count.
  if (!ok && bits) session.CountWrittenIn(1, "bit(s)");
  if (!ok && !bits && in.TypeGiven() && WordsPerValue(in.type()) > 0)
    session.CountWrittenIn(WordsPerValue(in.type()),
                           std::string(ValueTypeName(in.type())) + " value(s)");
  if (!ok) return session.Fail();
  return session.Succeed(done, json);
}

}  // namespace

int RunRead(const Invocation& in) {
  return in.RandomRead() ? RandomRead(in) : ReadAndPrint(in);
}

int RunReadBits(const Invocation& in) {
  return ReadAndPrint(in);
}

int RunWrite(const Invocation& in) {
  if (in.WordBit()) return WriteWordBit(in);
  if (in.type() == ValueType::kText) {
    const std::string& text = in.Arg(1).text;
    const auto size = in.Number("size");
    return WriteText(in, in.Arg(0).address, text,
                     size ? static_cast<size_t>(*size) : std::max<size_t>(1, TextBytes(text)));
  }
  // A --type of bit writes bit points like write-bits; any other type writes words.
  return WritePoints(in, in.type() == ValueType::kBit);
}

int RunWriteBits(const Invocation& in) {
  return WritePoints(in, true);
}

int RunReadString(const Invocation& in) {
  return ReadAndPrint(in);
}

int RunWriteString(const Invocation& in) {
  // write-string takes ADR SIZE TEXT, so SIZE is argument 1 and the text argument 2.
  return WriteText(in, in.Arg(0).address, in.Arg(2).text, static_cast<size_t>(in.Arg(1).number));
}

}  // namespace ravodur::cli
