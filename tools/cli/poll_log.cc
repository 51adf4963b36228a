/*
 * Writes each poll of a watched address list to a log file, as CSV rows under a header or as one
 * JSON object per line. The PollLog constructor opens the file for appending and writes the CSV
 * header only to a file that is missing or empty. Each Write formats a PollRecord with CsvRow or
 * JsonLine and flushes it at once, throwing std::runtime_error when the stream fails.
 */
#include "tools/cli/poll_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "tools/cli/json.h"

namespace ravodur::cli {

namespace {

std::string CsvQuoted(const std::string& text) {
  std::string out = "\"";
  // CSV quoting: every double quote is doubled and the whole field wrapped in quotes, so commas
  // and quotes in a text survive.
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

std::string IsoTime(WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  const int millis = static_cast<int>(ms.count() % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is seconds east of UTC; as minutes it prints as ±HH:MM, so -330 gives -05:30.
  const long offset = local.tm_gmtoff / 60;  // minutes east of UTC
  char out[64];
  std::snprintf(out, sizeof(out), "%s.%03d%c%02ld:%02ld", date, millis, offset < 0 ? '-' : '+',
                std::labs(offset) / 60, std::labs(offset) % 60);
  return out;
}

std::string JsonLine(const PollRecord& poll, const std::vector<std::string>& addresses,
                     std::string_view type) {
  JsonObject o;
  o.String("time", IsoTime(poll.time)).Bool("ok", poll.ok);
  if (poll.ok) {
    std::string list = "[";
    for (size_t i = 0; i < poll.values.size(); ++i) list += (i ? ", " : "") + poll.values[i].json;
    o.Raw("values", list + "]");
  } else {
    const Failure& f = poll.failure;
    o.Number("errn", f.errn).String("errm", f.errm).String("error", Summary(f));
    if (const auto code = EndCode(f)) {
      o.String("end_code", *code);
    } else {
      o.Null("end_code");
    }
    if (poll.last_ok) {
      o.String("last_ok", IsoTime(*poll.last_ok));
    } else {
      o.Null("last_ok");
    }
  }
  // The addresses and the type end every line, whether the poll succeeded or failed.
  std::string list = "[";
  for (size_t i = 0; i < addresses.size(); ++i) list += (i ? ", " : "") + JsonString(addresses[i]);
  o.Raw("addresses", list + "]").String("type", std::string(type));
  return o.str();
}

std::string CsvHeader(const std::vector<std::string>& labels) {
  std::string out = "time,ok";
  for (const std::string& l : labels) out += "," + l;
  return out + ",error";
}

std::string CsvRow(const PollRecord& poll, size_t value_columns) {
  std::string out = IsoTime(poll.time) + (poll.ok ? ",1" : ",0");
  // Every row has one cell per label even when the poll failed, so the columns stay under their
  // headers: a failure with 2 labels gives time,0,,,"error".
  for (size_t i = 0; i < value_columns; ++i) {
    out += ",";
    if (!poll.ok || i >= poll.values.size()) continue;
    // A text is quoted; numbers (nan, inf, -inf too) stand as they are.
    const ShownValue& v = poll.values[i];
    out += v.is_text ? CsvQuoted(v.text) : v.text;
  }
  return out + "," + (poll.ok ? "" : CsvQuoted(Summary(poll.failure)));
}

PollLog::PollLog(const std::string& path, Format format, const std::vector<std::string>& labels,
                 std::string type)
    : path_(path), format_(format), labels_(labels), type_(std::move(type)) {
  std::error_code ec;
  // Checked before opening, since opening in append mode would create the file; an error from the
  // filesystem queries counts as fresh.
  const bool fresh =
      !std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) == 0;
  out_.open(path, std::ios::app);
  if (!out_) {
    throw std::runtime_error("cannot open the log file " + path + ": " + std::strerror(errno));
  }
  // The header goes only to a fresh CSV log, so appending to an existing one never repeats it.
  if (format_ == Format::kCsv && fresh) Put(CsvHeader(labels));
}

void PollLog::Write(const PollRecord& poll) {
  Put(format_ == Format::kCsv ? CsvRow(poll, labels_.size()) : JsonLine(poll, labels_, type_));
}

void PollLog::Put(const std::string& line) {
  // Flushed after each line so every poll reaches the file as it is written.
  out_ << line << '\n' << std::flush;
  if (!out_) throw std::runtime_error("cannot write the log file " + path_);
}

}  // namespace ravodur::cli
