// The collector's log: one line per event, for a service journal.
//
//   text: ravodur collect: warning: plc offline: plc=press1 reason=timeout
//   json: {"time":"2026-12-13T02:00:00.123456Z","level":"warning",
//          "event":"plc offline","plc":"press1","reason":"timeout"}
//
// Events below the level are dropped before any text is made. A line is
// written with one call, small enough that a pipe takes it whole; the
// collector's loop calls this and never waits on anything else.
#ifndef RAVODUR_COLLECT_LOG_H_
#define RAVODUR_COLLECT_LOG_H_

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ravodur::collect {

class Log {
 public:
  enum class Level : uint8_t { kDebug, kInfo, kWarning, kError };
  enum class Format : uint8_t { kText, kJson };

  // A key and its value: text, or a number (printed bare in both formats).
  struct Field {
    Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
    Field(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
    Field(std::string_view k, const std::string& v) : key(k), value(v) {}
    Field(std::string_view k, double v) : key(k), value(v) {}
    Field(std::string_view k, uint64_t v) : key(k), value(static_cast<double>(v)) {}
    Field(std::string_view k, int v) : key(k), value(static_cast<double>(v)) {}
    std::string key;
    std::variant<std::string, double> value;
  };

  // Writes to out, which outlives the log (standard error).
  Log(std::ostream& out, Format format, Level level);

  bool Enabled(Level level) const { return level >= level_; }
  void Write(Level level, std::string_view event, std::span<const Field> fields);
  void Write(Level level, std::string_view event, std::initializer_list<Field> fields = {}) {
    Write(level, event, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Debug(std::string_view event, std::initializer_list<Field> fields = {}) {
    Write(Level::kDebug, event, fields);
  }
  void Info(std::string_view event, std::initializer_list<Field> fields = {}) {
    Write(Level::kInfo, event, fields);
  }
  void Warning(std::string_view event, std::initializer_list<Field> fields = {}) {
    Write(Level::kWarning, event, fields);
  }
  void Error(std::string_view event, std::initializer_list<Field> fields = {}) {
    Write(Level::kError, event, fields);
  }

  // "debug", "info", "warning", "error"; nullopt for anything else.
  static std::optional<Level> ParseLevel(std::string_view name);
  static const char* LevelName(Level level);

 private:
  // The collector's loop and the sinks' threads write lines here.
  std::mutex mutex_;
  std::ostream& out_;
  Format format_;
  Level level_;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_LOG_H_
