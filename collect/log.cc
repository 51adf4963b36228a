#include "collect/log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "collect/sample.h"
#include "collect/stream_sink.h"
#include "util/hex.h"

namespace ravodur::collect {

namespace {

std::string NumberText(double v) {
  char buf[32];
  if (std::isfinite(v) && v == std::floor(v) && std::abs(v) < 1e15)
    std::snprintf(buf, sizeof(buf), "%.0f", v);
  else
    std::snprintf(buf, sizeof(buf), "%.6g", v);
  return buf;
}

// A text value is quoted in the text format only when a reader splitting
// on spaces and '=' would misread it.
std::string TextValue(const std::string& v) {
  const bool plain = !v.empty() && std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == ' ' || c == '"' || c == '=' || c == '\\' || u < 0x20 || u == 0x7F;
  });
  if (plain) return v;
  std::string out = "\"";
  // Control characters are written as escapes, so that a value (a
  // server's message with tabs, say) stays on its line and in its field.
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += util::kHexDigits[u >> 4];
      out += util::kHexDigits[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Log::Log(std::ostream& out, Format format, Level level)
    : out_(out), format_(format), level_(level) {}

void Log::Write(Level level, std::string_view event, std::span<const Field> fields) {
  if (!Enabled(level)) return;
  std::string line;
  if (format_ == Format::kJson) {
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    line = "{\"time\":\"" + FormatTime(now) + "\",\"level\":\"" + LevelName(level) +
           "\",\"event\":" + JsonString(std::string(event));
    for (const Field& f : fields) {
      line += "," + JsonString(f.key) + ":";
      if (const auto* d = std::get_if<double>(&f.value))
        line += std::isfinite(*d) ? NumberText(*d) : "null";
      else
        line += JsonString(std::get<std::string>(f.value));
    }
    line += "}\n";
  } else {
    line = std::string("ravodur collect: ") + LevelName(level) + ": " + std::string(event);
    const char* separator = ":";
    for (const Field& f : fields) {
      line += separator;
      separator = "";
      line += " " + f.key + "=";
      if (const auto* d = std::get_if<double>(&f.value))
        line += NumberText(*d);
      else
        line += TextValue(std::get<std::string>(f.value));
    }
    line += "\n";
  }
  // One write for the line, so that lines from here and from the sinks'
  // threads never interleave within a line.
  std::lock_guard lock(mutex_);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
}

std::optional<Log::Level> Log::ParseLevel(std::string_view name) {
  if (name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "warning") return Level::kWarning;
  if (name == "error") return Level::kError;
  return std::nullopt;
}

const char* Log::LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
  }
  return "info";
}

}  // namespace ravodur::collect
