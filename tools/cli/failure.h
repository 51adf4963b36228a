// What a failure means, in English: a failed PLC command (exit status 1)
// and the errors the library raises (exit status 2).
#ifndef RAVODUR_TOOLS_CLI_FAILURE_H_
#define RAVODUR_TOOLS_CLI_FAILURE_H_

#include <optional>
#include <string>

namespace ravodur::cli {

// A failed PLC command, as the client raised it, in words ready to print.
struct Failure {
  int errn = 0;                              // -1, or the socket's errno
  std::string errm;                          // the client's message
  std::string summary;                       // "no reply within 1 s", "end code C059"
  std::string explanation;                   // what happened and what usually helps
  std::optional<std::string> end_code;       // "C059", "56"
  std::optional<std::string> abnormal_code;  // the 1E end code 5B's, "10"
  // Values of a write split into several requests that the PLC took before
  // one failed: those are written, the rest are not.
  size_t written = 0;
  std::string written_unit = "word(s)";
};

// The PLC's end code ("58") when it answered with one.
std::optional<std::string> EndCode(const Failure& f);

// A few words: "no reply within 2 s", "end code 58".
std::string Summary(const Failure& f);
// What happened and what usually helps, in sentences.
std::string Explanation(const Failure& f);

// What usually helps with an error the library raised (its number), or "".
std::string HintForError(int number);

// Whether a socket error met before anything was sent lies with this
// machine's set-up (a local port in use or not allowed, no route to the
// address) rather than with the PLC: reported as raised errors (exit
// status 2).
bool IsSetUpError(int errn);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_FAILURE_H_
