// Property bags, and the text format of the file-backed one.
#include "ravodur/property_bag.h"

#include <charconv>
#include <cstdio>

#include "ravodur/error.h"
#include "util/atomic_file.h"

namespace ravodur {

namespace {

constexpr char kHeader[] = "# ravodur properties 1";

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// Names are limited to ASCII letters, digits, underscore and dot, so a name can never contain the
// " = " that separates it from its value.
bool IsName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!IsNameChar(c)) return false;
  return true;
}

// Escapes backslash, quote and control bytes, so any text fits on one line between quotes; the
// bytes a, tab, b are written as "a\tb".
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes and DEL take the two-digit hex form, e.g. byte 1 becomes \x01, which
        // Unquote reads back.
        if (c < 0x20 || c == 0x7F) {
          char hex[5];
          std::snprintf(hex, sizeof(hex), "\\x%02X", c);
          out += hex;
        } else {
          out += ch;  // UTF-8 stays readable
        }
    }
  }
  return out + "\"";
}

// The 64-byte buffer is far longer than any double's shortest text, so the error code is not
// checked; 0.1 is written as 0.1.
std::string FormatDouble(double v) {
  char buf[64];
  // The shortest text that reads back to the same double.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  (void)ec;
  return std::string(buf, end);
}

// A stored value is the type word, a space and the payload, e.g. an int16_t of -5 as integer -5,
// the forms ParseValue reads back.
std::string FormatValue(const Variant& v) {
  switch (v.type()) {
    case Variant::Type::kEmpty:
      return "empty";
    case Variant::Type::kInteger:
      return "integer " + std::to_string(v.AsInteger());
    case Variant::Type::kLong:
      return "long " + std::to_string(v.AsLong());
    case Variant::Type::kByte:
      return "byte " + std::to_string(v.AsByte());
    case Variant::Type::kDouble:
      return "double " + FormatDouble(v.AsDouble());
    case Variant::Type::kText:
      return "text " + Quote(v.AsText());
    case Variant::Type::kArray:
      break;
  }
  throw Error(errc::kTypeMismatch, "arrays cannot be stored as properties");
}

struct LineError {
  std::string message;
};

template <typename Int>
Int ParseInt(std::string_view text) {
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: 12x, an empty payload, a leading plus sign, or a value
  // outside Int such as byte 256 are all rejected.
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw LineError{"bad number '" + std::string(text) + "'"};
  }
  return value;
}

std::string Unquote(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"')
    throw LineError{"text must be quoted"};
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') throw LineError{"unescaped quote in text"};
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash needs at least one character after it before the closing quote, so it can never
    // escape the closing quote itself.
    if (i + 2 >= text.size()) throw LineError{"text ends inside an escape"};
    const char e = text[++i];
    switch (e) {
      case '\\':
      case '"':
        out += e;
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x': {
        // Two hex digits must fit before the closing quote. For the six bytes "\x41", i is 2 at
        // the x, 5 < 6 passes, and 4 and 1 give byte 0x41.
        if (i + 3 >= text.size()) throw LineError{"short \\x escape"};
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (ec != std::errc() || end != text.data() + i + 3) throw LineError{"bad \\x escape"};
        out += static_cast<char>(value);
        i += 2;
        break;
      }
      default:
        throw LineError{std::string("unknown escape \\") + e};
    }
  }
  return out;
}

// The type word runs to the first space and the rest is the payload, so "integer 7" gives int16_t
// 7. Text after "empty" makes it an unknown type.
Variant ParseValue(std::string_view text) {
  const size_t space = text.find(' ');
  const std::string_view type = text.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? "" : text.substr(space + 1);
  if (type == "empty" && rest.empty()) return {};
  if (type == "integer") return ParseInt<int16_t>(rest);
  if (type == "long") return ParseInt<int32_t>(rest);
  if (type == "byte") return ParseInt<uint8_t>(rest);
  if (type == "double") {
    double value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty())
      throw LineError{"bad double '" + std::string(rest) + "'"};
    return value;
  }
  if (type == "text") return Unquote(rest);
  throw LineError{"unknown type '" + std::string(type) + "'"};
}

}  // namespace

PropertyBag::~PropertyBag() = default;

// Numbers of any width compare by value as doubles, so integer 0, byte 0 and double 0.0 all match.
// Arrays compare element by element with the same rule.
bool SameValue(const Variant& a, const Variant& b) {
  using T = Variant::Type;
  const auto numeric = [](T t) {
    return t == T::kInteger || t == T::kLong || t == T::kByte || t == T::kDouble;
  };
  if (numeric(a.type()) && numeric(b.type())) return a.ToDouble() == b.ToDouble();
  if (a.type() == T::kArray && b.type() == T::kArray) {
    const auto& x = a.AsArray();
    const auto& y = b.AsArray();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!SameValue(x[i], y[i])) return false;
    return true;
  }
  return a == b;
}

Variant MemoryPropertyBag::ReadProperty(const std::string& name, const Variant& default_value) {
  const auto it = values_.find(name);
  return it == values_.end() ? default_value : it->second;
}

// A value equal to its default removes the name, so a later ReadProperty returns whatever default
// that caller passes, not the value written.
void MemoryPropertyBag::WriteProperty(const std::string& name, const Variant& value,
                                      const Variant& default_value) {
  if (SameValue(value, default_value)) {
    values_.erase(name);
  } else {
    values_[name] = value;
  }
}

// A name the parser would reject is refused here, so Save throws before the file is replaced
// rather than write a file Load cannot read.
std::string FilePropertyBag::Serialize() const {
  std::string out = std::string(kHeader) + "\n";
  for (const auto& [name, value] : values_) {
    if (!IsName(name)) throw Error(errc::kPropertyFile, "bad property name '" + name + "'");
    out += name + " = " + FormatValue(value) + "\n";
  }
  return out;
}

// Lines end at \n. A final line without one is still read, a trailing \n adds no empty line, and a
// carriage return stays part of the line.
std::map<std::string, Variant> FilePropertyBag::Parse(const std::string& text) {
  std::map<std::string, Variant> values;
  size_t line_start = 0;
  int line_number = 0;
  bool seen_header = false;
  while (line_start < text.size()) {
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = text.size();
    const std::string_view line(text.data() + line_start, line_end - line_start);
    line_start = line_end + 1;
    ++line_number;
    try {
      if (!seen_header) {
        if (line != kHeader) throw LineError{"not a ravodur property file"};
        seen_header = true;
        continue;
      }
      // Blank and # lines are skipped only after the header line.
      if (line.empty() || line.front() == '#') continue;
      const size_t eq = line.find(" = ");
      if (eq == std::string_view::npos) throw LineError{"expected 'Name = type value'"};
      const std::string name(line.substr(0, eq));
      if (!IsName(name)) throw LineError{"bad property name '" + name + "'"};
      if (values.count(name) != 0) throw LineError{"property '" + name + "' given twice"};
      values[name] = ParseValue(line.substr(eq + 3));
    } catch (const LineError& e) {
      throw Error(errc::kPropertyFile, "line " + std::to_string(line_number) + ": " + e.message);
    }
  }
  if (!seen_header) throw Error(errc::kPropertyFile, "line 1: not a ravodur property file");
  return values;
}

void FilePropertyBag::Load(const std::string& path) {
  std::string content;
  if (!util::ReadWholeFile(path, content)) {
    values_.clear();
    return;
  }
  try {
    // values_ is assigned only after Parse succeeds, so a bad file leaves the previous values in
    // place. The rethrow keeps the error number and prefixes the path.
    values_ = Parse(content);
  } catch (const Error& e) {
    throw Error(e.Number(), path + ": " + e.what());
  }
}

void FilePropertyBag::Save(const std::string& path) const {
  util::ReplaceFile(path, Serialize());
}

}  // namespace ravodur
