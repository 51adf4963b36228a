// One poll of watch as a record, and the lines it becomes: JSON Lines for
// --json and --jsonl, CSV rows for --log.
#ifndef RAVODUR_TOOLS_CLI_POLL_LOG_H_
#define RAVODUR_TOOLS_CLI_POLL_LOG_H_

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli/failure.h"
#include "tools/cli/value_types.h"

namespace ravodur::cli {

using WallTime = std::chrono::system_clock::time_point;

struct PollRecord {
  WallTime time;
  bool ok = false;
  std::vector<ShownValue> values;  // when ok
  Failure failure;                 // when not
  // When this poll failed: the time of the last good one, if any.
  std::optional<WallTime> last_ok;
};

// Local time in ISO 8601 to the millisecond, with the offset from UTC:
// "2026-11-01T14:03:07.250+01:00".
std::string IsoTime(WallTime t);

// {"time": ..., "addresses": [...], "type": "int16", "ok": true, "values":
// [...]}, or with "ok": false the error's number, message, summary, end
// code and "last_ok"; addresses are those of the values.
std::string JsonLine(const PollRecord& poll, const std::vector<std::string>& addresses,
                     std::string_view type);

// "time,ok,D100,D101,error" and its rows; a failed poll leaves the value
// cells empty.
std::string CsvHeader(const std::vector<std::string>& labels);
std::string CsvRow(const PollRecord& poll, size_t value_columns);

// A log file of polls, appended to and flushed row by row so that a reader
// (tail -f) sees each poll at once. Throws std::runtime_error naming the
// file when it cannot be opened or written.
class PollLog {
 public:
  enum class Format { kCsv, kJsonLines };
  PollLog(const std::string& path, Format format, const std::vector<std::string>& labels,
          std::string type);
  void Write(const PollRecord& poll);

 private:
  void Put(const std::string& line);

  std::string path_;
  Format format_;
  std::vector<std::string> labels_;
  std::string type_;
  std::ofstream out_;
};

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_POLL_LOG_H_
