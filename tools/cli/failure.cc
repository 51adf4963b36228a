#include "tools/cli/failure.h"

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "ravodur/error.h"
#include "ravodur/messages.h"

namespace ravodur::cli {

namespace {

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%g", s);
  return buf;
}

std::string EndCodeMeaning(const std::string& code) {
  if (code == "50") return "the PLC does not accept this command or subheader";
  if (code == "54") return "the PLC expected ASCII code; set its Ethernet port to binary code";
  if (code == "55") return "writing is not allowed while the CPU runs (enable writes during RUN)";
  if (code == "56") return "the device does not exist on this PLC";
  if (code == "57")
    return "the number of points is more than this command allows, or the data "
           "does not match it";
  if (code == "58")
    return "the head device or the range lies past the end of the device, or "
           "the device cannot be used in these units";
  if (code == "5B") return "the CPU reported an abnormal code";
  return "see the PLC's manual for this end code";
}

bool IsEndCodeFailure(const Failure& f) {
  return f.errn == -1 && f.errm.rfind(messages::kEndCodePrefix, 0) == 0;
}

}  // namespace

double ReplyWaitSeconds(double acpu_wait) {
  const double rounded = std::nearbyint(acpu_wait * 2);
  return rounded == 0 ? 10 : rounded;
}

std::optional<std::string> EndCode(const Failure& f) {
  if (!f.summary.empty()) return f.end_code;
  if (!IsEndCodeFailure(f) || f.rx.size() < 4) return std::nullopt;
  return f.rx.substr(2, 2);
}

std::optional<std::string> AbnormalCode(const Failure& f) {
  if (EndCode(f) != "5B" || f.rx.size() < 6) return std::nullopt;
  return f.rx.substr(4, 2);
}

std::string Summary(const Failure& f) {
  if (!f.summary.empty()) return f.summary;
  if (f.errn > 0) return "socket error " + std::to_string(f.errn) + ": " + f.errm;
  if (f.errm == messages::kNoReply)
    return "no reply within " + Seconds(ReplyWaitSeconds(f.acpu_wait)) + " s";
  if (f.errm == messages::kBadReply) return "a reply with the wrong code";
  if (const auto code = EndCode(f)) {
    const auto abnormal = AbnormalCode(f);
    return "end code " + *code + (abnormal ? " (abnormal code " + *abnormal + ")" : "");
  }
  return f.errm;
}

std::string Explanation(const Failure& f) {
  if (!f.summary.empty()) return f.explanation;
  if (f.errn > 0) {
    return "The socket reported this error while waiting. Connection refused usually means "
           "nothing listens on that UDP port: check the port and that the PLC's Ethernet "
           "settings open it.";
  }
  if (f.errm == messages::kNoReply) {
    return "No reply within " + Seconds(ReplyWaitSeconds(f.acpu_wait)) +
           " s. Check the address and port, that the PLC is on and reachable, and that its "
           "Ethernet settings open this port for UDP in binary code (1E frame).";
  }
  if (f.errm == messages::kBadReply) {
    return "The reply did not carry the code this command expects: the port may belong to "
           "another device, or the PLC is not set to the 1E frame in binary code.";
  }
  if (const auto code = EndCode(f)) {
    std::string text =
        "The PLC answered with end code " + *code + ": " + EndCodeMeaning(*code) + ".";
    if (const auto abnormal = AbnormalCode(f)) {
      text += " Abnormal code " + *abnormal +
              (*abnormal == "10" ? ": the PC No. is not this station's (use FF)."
                                 : ": see the CPU's error codes in its manual.");
    }
    return text;
  }
  if (f.errn == -1 && f.errm.rfind(messages::kEndCodePrefix, 0) == 0) {
    return "The PLC's reply ended before its end code.";
  }
  return "The command failed.";
}

std::string HintForError(int number) {
  switch (number) {
    case errc::kHostNotFound:
      return "The PLC's host name did not resolve: check its spelling, or give an IP address.";
    case errc::kOverflow:
      return "A number does not fit the 16-bit field it goes into.";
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
