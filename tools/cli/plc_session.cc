/*
 * Holds what every PLC command shares around one Kerrow control: the constructor aims it from
 * --plc, --wait and --local-port and can install a frame trace, Run brackets each control command
 * so EndCommand always runs afterwards, and Succeed or Fail prints the outcome as text or JSON and
 * returns the exit status. awaiting_reply_ is set by the trace callback and cleared by EndCommand,
 * which tells replies from late arrivals. seen_ keeps the control's diagnostics from the previous
 * command, so the drop counts in the trace cover only the command just run.
 */
#include "tools/cli/plc_session.h"

#include <cmath>
#include <cstdlib>
#include <iostream>

#include "tools/cli/args.h"

namespace ravodur::cli {

namespace {

// Uppercase hex pairs separated by spaces, as the trace prints frames: {0x0A, 0xFF} gives "0A FF".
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

std::string Plural(uint64_t n, const char* one) {
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

}  // namespace

std::string PointLabel(const ReadRequest& request, int i) {
  const bool words_of_points =
      !request.bits && request.head.device->kind == frame::DeviceKind::kBit;
  // A word read of a bit device returns 16 points per word, so labels step by 16: M0 read as 3
  // words gives M0, M16, M32; head.device must be set.
  const uint32_t step = words_of_points ? 16 : 1;
  return frame::FormatAddress(
      {request.head.device, request.head.number + step * static_cast<uint32_t>(i)});
}

double WaitOf(const Invocation& invocation) {
  const double wait = invocation.Number("wait").value_or(kDefaultWaitSeconds);
  // The warning fires when twice the wait rounds to 0: --wait 0.2 gives 0.4, which rounds to 0; a
  // wait left at its default never warns.
  if (invocation.Has("wait") && std::nearbyint(wait * 2) == 0) {
    std::cerr << "ravodur: warning: with --wait " << *invocation.Text("wait")
              << " the tool waits 10 s for a reply (twice the wait in whole seconds, and 10 s "
                 "when that is 0); --wait 0.5 waits 1 s"
              << std::endl;
  }
  return wait;
}

uint16_t LocalPortOf(const Invocation& invocation) {
  const auto port = static_cast<uint16_t>(invocation.Number("local-port").value_or(0));
  const std::string frame = invocation.Text("frame").value_or("1E");
  // The warning applies only with a fixed port, a frame other than 4E and UDP transport, which are
  // the defaults for frame and transport.
  if (port != 0 && frame != "4E" && invocation.Text("transport").value_or("udp") == "udp") {
    std::cerr << "ravodur: warning: with a fixed --local-port, a " << frame
              << " reply that comes after its request timed out, or a duplicated one, can be "
                 "taken for a later request's answer (the frame carries no serial number); "
                 "--local-port 0, the 4E frame or TCP rule that out"
              << std::endl;
  }
  return port;
}

PlcSession::PlcSession(const Invocation& invocation, HostServices host) : control_(host) {
  json_ = invocation.Has("json");
  trace_ = invocation.Has("trace");
  // The target is read first, so a bad --plc throws UsageError before any warning is printed or
  // the control is set up.
  const PlcTarget target = TargetOf(invocation);
  const double wait = WaitOf(invocation);
  control_.AcpuWait(wait);
  if (trace_) {
    // Installed before InitUDP; the callback captures this, so it relies on the session outliving
    // its member control_.
    control_.SetFrameTrace([this](Kerrow::Direction d, const std::vector<uint8_t>& bytes) {
      if (d == Kerrow::Direction::kSent) {
        awaiting_reply_ = true;
        std::cerr << "-> " << HexBytes(bytes) << std::endl;
      } else if (awaiting_reply_) {
        awaiting_reply_ = false;
        std::cerr << "<- " << HexBytes(bytes) << std::endl;
      } else {
        // Drained before a request went out, or after its command gave up.
        std::cerr << "<- " << HexBytes(bytes) << "   (late: not the reply to this request; ignored)"
                  << std::endl;
      }
    });
  }
  control_.InitUDP(target.host, target.port, LocalPortOf(invocation));
}

void PlcSession::EndCommand() {
  // Cleared here so anything received after this command ended is marked late in the trace.
  awaiting_reply_ = false;
  const Kerrow::Diagnostics now = control_.GetDiagnostics();
  if (trace_ && now.strangers_dropped > seen_.strangers_dropped) {
    std::cerr << "<- dropped "
              << Plural(now.strangers_dropped - seen_.strangers_dropped, "datagram")
              << " from an address or port other than the PLC's" << std::endl;
  }
  if (trace_ && now.oversized_dropped > seen_.oversized_dropped) {
    std::cerr << "<- dropped "
              << Plural(now.oversized_dropped - seen_.oversized_dropped, "datagram")
              << " longer than 32767 bytes" << std::endl;
  }
  // Updated even without --trace, so each report covers only the drops since the previous command.
  seen_ = now;
}

std::optional<std::vector<long>> PlcSession::Read(const ReadRequest& request) {
  const std::string head = frame::FormatAddress(request.head);
  // The count is narrowed to int16_t for the control's read commands.
  int16_t count = static_cast<int16_t>(request.count);
  const bool ok = Run([&](Kerrow& k) {
    return request.bits ? k.ReadBitCmd(head, count) : k.ReadWordCmd(head, count);
  });
  if (!ok) return std::nullopt;
  std::vector<long> values;
  const int16_t have = request.bits ? control_.BitCount() : control_.WordCount();
  // Values come from the control 1-based and stop at request.count, so a read of 3 bits whose
  // reply holds 4 points yields 3 values.
  for (int16_t i = 1; i <= have && i <= request.count; ++i)
    values.push_back(request.bits ? control_.ReadBit(i) : control_.ReadWord(i));
  return values;
}

Failure PlcSession::LastFailure() const {
  Failure f;
  f.errn = control_.UDPErrn();
  f.errm = control_.UDPErrm();
  f.rx = control_.RxStr();
  f.acpu_wait = control_.AcpuWait();
  return f;
}

int PlcSession::Succeed(const std::string& human, JsonObject fields) {
  if (json_) {
    JsonObject o;
    o.Bool("ok", true);
    o.Append(fields);
    // With --json the object starts with "ok", then the caller's fields, and ends with the sent
    // and received frames.
    o.String("tx", control_.TxStr()).String("rx", control_.RxStr());
    std::cout << o.str() << std::endl;
  } else {
    // The human text carries its own line ends, so only a flush is added.
    std::cout << human << std::flush;
  }
  return 0;
}

int PlcSession::Fail() {
  const Failure f = LastFailure();
  // A JSON failure goes to standard output like a success, while the human form goes to standard
  // error.
  if (json_) {
    JsonObject o = ErrorJson(1, f.errn, f.errm, Explanation(f), EndCode(f));
    if (const auto abnormal = AbnormalCode(f)) o.String("abnormal_code", *abnormal);
    o.String("tx", control_.TxStr()).String("rx", control_.RxStr());
    std::cout << o.str() << std::endl;
  } else {
    std::cerr << "error " << f.errn << ": " << f.errm << "\n" << Explanation(f) << std::endl;
  }
  return 1;
}

JsonObject ErrorJson(int status, int errn, const std::string& errm, const std::string& hint,
                     const std::optional<std::string>& end_code) {
  JsonObject o;
  o.Bool("ok", false).Number("status", status).Number("errn", errn).String("errm", errm);
  o.String("hint", hint);
  // end_code is always present in the object: its value, or null when the PLC gave none.
  if (end_code) {
    o.String("end_code", *end_code);
  } else {
    o.Null("end_code");
  }
  return o;
}

}  // namespace ravodur::cli
