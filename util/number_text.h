// Numbers as people read them: the shortest text that reads back as the
// same value of its type, and the doubles that text stands for. Header-only,
// so that every face (the tool, the collector's sinks, its web view and
// metrics) prints a value the same way.
#ifndef RAVODUR_UTIL_NUMBER_TEXT_H_
#define RAVODUR_UTIL_NUMBER_TEXT_H_

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace ravodur::util {

// "80.39957", "1e+21", "-0"; "nan", "inf", "-inf" for those. A float32 is
// printed as a float32: 80.39957f is "80.39957", not the digits of the
// double it widens to (80.39957427978516).
template <typename T>
requires std::is_floating_point_v<T>
void AppendShortest(std::string& out, T v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  char text[32];
  const auto r = std::to_chars(text, text + sizeof(text), v);
  out.append(text, r.ptr);
}

template <typename T>
requires std::is_floating_point_v<T> std::string ShortestText(T v) {
  std::string out;
  AppendShortest(out, v);
  return out;
}

// The double that a float32's shortest text stands for: 80.39957f gives the
// double 80.39957, which narrows back to the same float; so a value kept or
// sent as a double prints as the PLC's float does. Not finite: as it is.
inline double DecimalDouble(float v) {
  if (!std::isfinite(v) || v == 0) return v;
  char text[32];
  const auto r = std::to_chars(text, text + sizeof(text), v);
  double d = v;
  std::from_chars(text, r.ptr, d);
  return d;
}

// raw * scale + offset without the arithmetic's last-digit noise: 1802 *
// 0.1 is 180.2, not 180.20000000000002, and 2731 * 0.1 - 273.15 is -0.05.
// The result is rounded to 15 significant digits of its larger term (what
// a double always holds), which is far below any value a PLC delivers.
inline double Scaled(double raw, double scale, double offset) {
  const double x = raw * scale + offset;
  const double size = std::max(std::abs(raw * scale), std::abs(offset));
  if (!std::isfinite(x) || x == 0 || size == 0) return x;
  const int decimals = 14 - static_cast<int>(std::floor(std::log10(size)));
  if (decimals < 0 || decimals > 300) return x;
  char text[400];
  const auto r = std::to_chars(text, text + sizeof(text), x, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return x;
  double d = x;
  std::from_chars(text, r.ptr, d);
  return d == 0 ? std::copysign(0.0, x) : d;
}

}  // namespace ravodur::util

#endif  // RAVODUR_UTIL_NUMBER_TEXT_H_
