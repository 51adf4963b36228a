/*
 * Turns a quality into its stored name, and a UTC time in microseconds into ISO 8601 text with six
 * fractional digits.
 */
#include "collect/sample.h"

#include <ctime>

namespace ravodur::collect {

const char* QualityName(Quality quality) {
  switch (quality) {
    case Quality::kGood:
      return "good";
    case Quality::kTimeout:
      return "timeout";
    case Quality::kEndCode:
      return "end_code";
    case Quality::kBadReply:
      return "bad_reply";
  }
  return "?";
}

std::string FormatTime(int64_t time_us) {
  const time_t seconds = static_cast<time_t>(time_us / 1'000'000);
  const long micros = static_cast<long>(time_us % 1'000'000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t n = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
  // strftime writes n characters; the microseconds and Z follow them, so 1500000 gives
  // 1970-01-01T00:00:01.500000Z.
  snprintf(text + n, sizeof(text) - n, ".%06ldZ", micros);
  return text;
}

}  // namespace ravodur::collect
