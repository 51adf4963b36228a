#include "tools/cli/plc_session.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "ravodur/messages.h"
#include "tools/cli/json.h"

namespace ravodur::cli {

const std::set<std::string> kPlcFlags = {"trace", "json"};
const std::set<std::string> kPlcValued = {"plc", "local-port", "wait"};

const char kPlcOptionsHelp[] =
    "  --plc HOST:PORT    the PLC (or set RAVODUR_PLC); [::1]:PORT for IPv6\n"
    "  --local-port N     our UDP port (default 0: chosen by the system)\n"
    "  --wait SECONDS     the PLC's monitoring time (AcpuWait, default 1);\n"
    "                     the tool waits twice as long for a reply\n"
    "  --trace            request and reply as hex on standard error\n"
    "  --json             one JSON object on standard output\n";

namespace {

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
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

}  // namespace

Args ParsePlcArgs(const std::vector<std::string>& argv, std::set<std::string> flags,
                  std::set<std::string> valued) {
  flags.insert(kPlcFlags.begin(), kPlcFlags.end());
  valued.insert(kPlcValued.begin(), kPlcValued.end());
  return Args(argv, flags, valued);
}

PlcTarget ParsePlcTarget(const std::string& text) {
  PlcTarget target;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) throw UsageError("--plc must be HOST:PORT, not '" + text + "'");
    target.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || text.find(':') != colon) {
      throw UsageError("--plc must be HOST:PORT (IPv6 as [ADDRESS]:PORT), not '" + text + "'");
    }
    target.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  target.port = static_cast<int32_t>(ParseInteger(port, "the PLC's port", 1, 65535));
  return target;
}

PlcSession::PlcSession(const Args& args, HostServices host) : control_(host) {
  json_ = args.Has("json");
  std::string plc;
  if (auto v = args.Value("plc")) {
    plc = *v;
  } else if (const char* env = std::getenv("RAVODUR_PLC"); env != nullptr && *env != '\0') {
    plc = env;
  } else {
    throw UsageError("no PLC given: use --plc HOST:PORT or set RAVODUR_PLC");
  }
  const PlcTarget target = ParsePlcTarget(plc);
  const long local = args.Value("local-port")
                         ? ParseInteger(*args.Value("local-port"), "--local-port", 0, 65535)
                         : 0;
  control_.AcpuWait(args.Value("wait") ? ParseSeconds(*args.Value("wait"), "--wait")
                                       : kDefaultWaitSeconds);
  if (args.Has("trace")) {
    control_.SetFrameTrace([](Kerrow::Direction d, const std::vector<uint8_t>& bytes) {
      std::cerr << (d == Kerrow::Direction::kSent ? "-> " : "<- ") << HexBytes(bytes) << std::endl;
    });
  }
  control_.InitUDP(target.host, target.port, static_cast<int32_t>(local));
}

int PlcSession::Succeed(const std::string& human, const std::vector<long>* values,
                        const std::string* text) {
  if (json_) {
    JsonObject o;
    o.Bool("ok", true);
    if (values != nullptr) o.Numbers("values", *values);
    if (text != nullptr) o.String("text", *text);
    o.String("tx", control_.TxStr()).String("rx", control_.RxStr());
    std::cout << o.str() << std::endl;
  } else {
    std::cout << human << std::flush;
  }
  return 0;
}

int PlcSession::Fail() {
  const int errn = control_.UDPErrn();
  const std::string errm = control_.UDPErrm();
  if (json_) {
    JsonObject o;
    o.Bool("ok", false).Number("errn", errn).String("errm", errm);
    o.String("tx", control_.TxStr()).String("rx", control_.RxStr());
    std::cout << o.str() << std::endl;
  } else {
    std::cerr << "error " << errn << ": " << errm << "\n"
              << ExplainFailure(errn, errm, control_.RxStr(), control_.AcpuWait()) << std::endl;
  }
  return 1;
}

std::string ExplainFailure(int errn, const std::string& errm, const std::string& rx,
                           double acpu_wait) {
  if (errn > 0) {
    return "The socket reported this error while waiting. Connection refused usually means "
           "nothing listens on that UDP port: check the port and that the PLC's Ethernet "
           "settings open it.";
  }
  if (errm == messages::kNoReply) {
    // The control waits AcpuWait x 2 rounded half to even, 10 s when that is 0.
    const double rounded = std::nearbyint(acpu_wait * 2);
    const double wait = rounded == 0 ? 10 : rounded;
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%g", wait);
    return std::string("No reply within ") + seconds +
           " s. Check the address and port, that the PLC is on and reachable, and that its "
           "Ethernet settings open this port for UDP in binary code (1E frame).";
  }
  if (errm == messages::kBadReply) {
    return "The reply did not carry the code this command expects: the port may belong to "
           "another device, or the PLC is not set to the 1E frame in binary code.";
  }
  if (errm == messages::kUnsupportedDevice) {
    return "The device letter is not one of B, D, M, R, W, X, Y (upper case). Nothing was sent.";
  }
  if (errm == messages::kWriteCountOutOfRange) {
    return "One frame writes 1 to 256 points (a string: 1 to 512 bytes). Nothing was sent.";
  }
  if (errm.rfind(messages::kEndCodePrefix, 0) == 0) {
    const std::string code = rx.size() >= 4 ? rx.substr(2, 2) : "";
    std::string text = "The PLC answered with end code " + (code.empty() ? "(none)" : code) + ": " +
                       EndCodeMeaning(code) + ".";
    if (code == "5B" && rx.size() >= 6) {
      const std::string abnormal = rx.substr(4, 2);
      text += " Abnormal code " + abnormal +
              (abnormal == "10" ? ": the PC No. is not this station's (use FF)."
                                : ": see the CPU's error codes in its manual.");
    }
    return text;
  }
  return "The command failed.";
}

}  // namespace ravodur::cli
