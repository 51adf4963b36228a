/*
 * Splits command-line words into flags, valued options used at most once, and positional words,
 * and turns option text into checked numbers. The Args constructor walks argv once. A word is an
 * option only if it starts with "--", has at least three characters and comes before a bare "--".
 * Its name is looked up first among the flags, then among the valued options. The parse functions
 * throw UsageError naming `what` on any leftover character or any out-of-range value.
 */
#include "tools/cli/args.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ravodur::cli {

Args::Args(const std::vector<std::string>& argv, const std::set<std::string>& flags,
           const std::set<std::string>& valued, const std::string& command) {
  const std::string help = " (see 'ravodur " + command + " --help')";
  bool options_done = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--" && !options_done) {
      options_done = true;
      continue;
    }
    // A lone "-" or a negative number is a value.
    if (options_done || a.size() < 3 || a.compare(0, 2, "--") != 0) {
      // Lone "-", negative numbers like "-5", and every word after a bare "--" (even "--x") land
      // here.
      positional_.push_back(a);
      continue;
    }
    const size_t eq = a.find('=');
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    // "--name=value" never matches a flag. For example, "--json=1", where json is only a flag,
    // falls through to the unknown-option error.
    if (flags.count(name) != 0 && eq == std::string::npos) {
      flags_.insert(name);
    } else if (valued.count(name) != 0) {
      if (values_.count(name) != 0) throw UsageError("--" + name + " is given twice: give it once");
      if (eq != std::string::npos) {
        values_[name] = a.substr(eq + 1);
      } else if (i + 1 < argv.size()) {
        // The next word is taken as the value even if it starts with "--". For example, "--plc
        // --json" sets plc to "--json".
        values_[name] = argv[++i];
      } else {
        throw UsageError("--" + name + " needs a value");
      }
    } else {
      throw UsageError("unknown option --" + name + " of " + command + help);
    }
  }
}

std::optional<std::string> Args::Value(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

long ParseInteger(const std::string& text, const std::string& what, long min, long max) {
  errno = 0;
  char* end = nullptr;
  const bool hex =
      text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0);
  // The prefix is skipped and base 16 used, so "0x1F" gives 31. Decimal text like "12a" stops at
  // "a" and is refused by the *end check.
  const long value = std::strtol(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  // errno catches text beyond the range of long, and text.empty() catches an empty argument.
  if (text.empty() || *end != '\0' || errno != 0 || (hex && text.size() == 2)) {
    throw UsageError(what + " must be a whole number, not '" + text + "'");
  }
  if (value < min || value > max) {
    throw UsageError(what + " must be from " + std::to_string(min) + " to " + std::to_string(max) +
                     ", not " + text);
  }
  return value;
}

double ParseSeconds(const std::string& text, const std::string& what) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod accepts "inf", "nan" and exponents. isfinite refuses the first two, while "1e3" passes
  // as 1000.
  if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0) {
    throw UsageError(what + " must be a number of seconds, not '" + text + "'");
  }
  return value;
}

double ParseSecondsAbove0(const std::string& text) {
  double s = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), s);
  // !(s > 0) refuses 0, negatives and NaN alike. Any character left unparsed also fails.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !(s > 0))
    throw UsageError("--seconds needs a number above 0, not '" + text + "'");
  return s;
}

}  // namespace ravodur::cli
