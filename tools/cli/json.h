// Just enough JSON output for --json: one object, strings, numbers, null.
#ifndef RAVODUR_TOOLS_CLI_JSON_H_
#define RAVODUR_TOOLS_CLI_JSON_H_

#include <cstdio>
#include <string>
#include <vector>

namespace ravodur::cli {

inline std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04X", c);
      out += buf;
    } else {
      out += ch;  // UTF-8 passes through
    }
  }
  return out + "\"";
}

// Builds {"a": 1, "b": "x"} in the order fields are added.
class JsonObject {
 public:
  // Appends the value as given; the caller must pass valid JSON text, and duplicate keys are not
  // checked.
  JsonObject& Raw(const std::string& key, const std::string& json) {
    body_ += (body_.empty() ? "" : ", ") + JsonString(key) + ": " + json;
    return *this;
  }
  // Adds the other object's fields after this one's; an empty object adds nothing.
  JsonObject& Append(const JsonObject& other) {
    if (!other.body_.empty()) body_ += (body_.empty() ? "" : ", ") + other.body_;
    return *this;
  }
  JsonObject& Null(const std::string& key) { return Raw(key, "null"); }
  JsonObject& Bool(const std::string& key, bool v) { return Raw(key, v ? "true" : "false"); }
  JsonObject& Number(const std::string& key, long v) { return Raw(key, std::to_string(v)); }
  // Seconds and the like: shortest form, up to the millisecond.
  JsonObject& Decimal(const std::string& key, double v) {
    // Three decimals with trailing zeros and a bare point dropped: 1.500 gives 1.5, 2.000 gives 2,
    // 0.0004 gives 0.
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.3f", v);
    std::string text = buf;
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return Raw(key, text);
  }
  JsonObject& String(const std::string& key, const std::string& v) {
    return Raw(key, JsonString(v));
  }
  JsonObject& Numbers(const std::string& key, const std::vector<long>& values) {
    // {1, 2} gives [1, 2]; no values give [].
    std::string list = "[";
    for (size_t i = 0; i < values.size(); ++i) list += (i ? ", " : "") + std::to_string(values[i]);
    return Raw(key, list + "]");
  }
  // With no fields added this is {}.
  std::string str() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_JSON_H_
