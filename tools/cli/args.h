// Command-line arguments: options anywhere (--name VALUE or --name=VALUE),
// the rest positional, "--" ending the options. The simulator, collect and
// view parse with it; the PLC commands parse with their option tables
// (options.h).
#ifndef RAVODUR_TOOLS_CLI_ARGS_H_
#define RAVODUR_TOOLS_CLI_ARGS_H_

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ravodur::cli {

// Bad input from the user: reported with the usage hint, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Args {
 public:
  // flags: options without a value; valued: options taking one, each at
  // most once (a second is refused, not taken last-wins). command names
  // the help that an unknown option's message points to.
  Args(const std::vector<std::string>& argv, const std::set<std::string>& flags,
       const std::set<std::string>& valued, const std::string& command);

  bool Has(const std::string& name) const { return flags_.count(name) != 0; }
  std::optional<std::string> Value(const std::string& name) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::set<std::string> flags_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

// Whole-text number parsing with a clear message naming what was parsed.
long ParseInteger(const std::string& text, const std::string& what, long min, long max);
double ParseSeconds(const std::string& text, const std::string& what);
// --seconds of collect and view: a number above 0.
double ParseSecondsAbove0(const std::string& text);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_ARGS_H_
