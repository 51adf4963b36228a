/*
 * Renders samples as text on an output stream, either CSV with a header row or one JSON object per
 * line. CsvField and JsonString quote and escape strings, ValueJson turns a sample's value into
 * JSON, and Json assembles the object that SampleJson and TagJson return.
 */
#include "collect/stream_sink.h"

#include <cmath>
#include <cstdio>

#include "collect/config.h"
#include "util/number_text.h"

namespace ravodur::collect {

namespace {

std::string CsvField(const std::string& s) {
  // Only a field holding a comma, quote or line break is quoted, with quotes doubled: a"b,c
  // becomes "a""b,c".
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof(esc), "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

namespace {

std::string ValueJson(const Value& v) {
  // JSON has no NaN or infinity; null would read as no value.
  if (const auto* d = std::get_if<double>(&v))
    return std::isfinite(*d) ? util::ShortestText(*d) : "\"" + util::ShortestText(*d) + "\"";
  if (const auto* t = std::get_if<std::string>(&v)) return JsonString(*t);
  return "null";
}

std::string Json(const Sample& s, const std::string& tag, const std::string& value) {
  const bool unit = s.config != nullptr && !s.config->unit.empty();
  return "{\"time\":\"" + FormatTime(s.time_us) + "\",\"plc\":" + JsonString(*s.plc) +
         ",\"tag\":" + JsonString(tag) + ",\"value\":" + value +
         (unit ? ",\"unit\":" + JsonString(s.config->unit) : "") + ",\"quality\":\"" +
         QualityName(s.quality) + "\"}";
}

}  // namespace

std::string SampleJson(const Sample& s) {
  return Json(s, *s.tag, ValueJson(s.value));
}

std::string TagJson(std::span<const Sample> elements) {
  const Sample& s = elements.front();
  // A sample that is not good yields its own value alone, not an array.
  if (s.quality != Quality::kGood) return Json(s, *s.base, ValueJson(s.value));
  std::string value = "[";
  // Once value holds more than "[", a comma goes before each further element.
  for (const Sample& e : elements) value += (value.size() > 1 ? "," : "") + ValueJson(e.value);
  return Json(s, *s.base, value + "]");
}

StreamSink::StreamSink(std::ostream& out, Format format) : out_(out), format_(format) {
  if (format_ == Format::kCsv) out_ << "time,plc,tag,value,quality\n";
}

void StreamSink::Write(std::span<const Sample> samples) {
  written_ += samples.size();
  for (const Sample& s : samples) {
    if (format_ == Format::kJsonLines) {
      out_ << SampleJson(s) << '\n';
      continue;
    }
    std::string value;
    // A value that is neither a number nor a text leaves the field empty.
    if (const auto* d = std::get_if<double>(&s.value)) value = util::ShortestText(*d);
    if (const auto* t = std::get_if<std::string>(&s.value)) value = CsvField(*t);
    out_ << FormatTime(s.time_us) << ',' << CsvField(*s.plc) << ',' << CsvField(*s.tag) << ','
         << value << ',' << QualityName(s.quality) << '\n';
  }
  // Flushed once per call, so each batch reaches the stream as it is written.
  out_.flush();
}

}  // namespace ravodur::collect
