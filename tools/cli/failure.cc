/*
 * Turns a Failure into text ready to print and maps error numbers to advice. Summary and
 * Explanation fall back to a default when the Failure has no text of its own, and Explanation adds
 * a sentence on partly done split writes. HintForError and IsSetUpError share the local network
 * errnos: the first gives advice for them, the second sorts them as faults of this machine.
 */
#include "tools/cli/failure.h"

#include <cerrno>

#include "ravodur/error.h"

namespace ravodur::cli {

std::optional<std::string> EndCode(const Failure& f) {
  return f.end_code;
}

std::string Summary(const Failure& f) {
  // Without a summary the client's own message is shown.
  return f.summary.empty() ? f.errm : f.summary;
}

std::string Explanation(const Failure& f) {
  std::string text = f.explanation.empty() ? "The command failed." : f.explanation;
  // For example written 960 with the default unit gives "the first 960 word(s) from the address
  // given were written before the failure".
  if (f.written > 0)
    text += " The write was split into several requests: the first " + std::to_string(f.written) +
            " " + f.written_unit +
            " from the address given were written before the failure, the rest were "
            "not.";
  return text;
}

// Takes both the library's errc numbers and plain errno values; an unknown number yields "", which
// callers can test for.
std::string HintForError(int number) {
  switch (number) {
    case errc::kHostNotFound:
      return "The PLC's host name did not resolve: check its spelling, or give an IP address.";
    case errc::kPlcFile:
      return "Mend the PLC file, or give --plc HOST:PORT.";
    case ENOENT:
      return "The PLC file does not exist: write it (see 'man ravodur', FILES), set "
             "RAVODUR_CONFIG, or give --plc HOST:PORT.";
    case EADDRINUSE:
      return "Another program already uses this local port: give another --local-port, or 0 to "
             "let the system choose.";
    case EACCES:
      return "Ports below 1024 need privileges: give a higher --local-port, or 0.";
    case EADDRNOTAVAIL:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return "This machine has no route to that address: check the address in --plc.";
    default:
      return "";
  }
}

// True exactly for the five local network errnos that HintForError also advises on; host-not-found
// and PLC-file errors are not among them.
bool IsSetUpError(int errn) {
  switch (errn) {
    case EADDRINUSE:
    case EACCES:
    case EADDRNOTAVAIL:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace ravodur::cli
