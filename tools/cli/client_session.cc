/*
 * Builds the tool's client from options, the environment and the PLC file, runs commands through
 * it and reports the outcome as human text or JSON. ClientOptionsOf assembles the options. The
 * ClientSession constructor sets the password aside for lock and unlock, routes the client's frame
 * trace into OnFrame, and checks that the host resolves. Run resets its per-run state, calls the
 * caller's function on the client, and turns each client exception into a Failure. Succeed and
 * Fail then print, using the tx and rx hex that OnFrame recorded during that run.
 */
#include "tools/cli/client_session.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "client/plc_file.h"
#include "ravodur/error.h"
#include "tools/cli/args.h"
#include "tools/cli/terminal.h"
#include "util/hex.h"
#include "util/number_text.h"

namespace ravodur::cli {

namespace {

std::string Seconds(double s) {
  return util::ShortestText(s);
}

std::string FrameName(Frame f) {
  return f == Frame::k1E ? "1E" : f == Frame::k3E ? "3E" : "4E";
}

std::string TransportName(const ClientOptions& o) {
  return o.transport == Transport::kTcp ? "TCP" : "UDP";
}

}  // namespace

double ReplyWaitSeconds(double wait) {
  const double rounded = std::nearbyint(wait * 2);
  return rounded == 0 ? 10 : rounded;
}

namespace {

// The PLC an address or a name stands for; `where` names its source.
ClientOptions Aimed(const std::string& text, const std::string& where) {
  ClientOptions o;
  // Text in host:port form is used directly. Anything else is a name looked up in the PLC file.
  if (IsHostPort(text)) {
    const PlcTarget target = ParsePlcTarget(text, where);
    o.host = target.host;
    o.port = static_cast<uint16_t>(target.port);
    return o;
  }
  const std::string file = PlcFilePath();
  // An empty path means no file to look in, so naming a PLC is refused as a usage error.
  if (file.empty()) {
    throw UsageError(where + " " + text +
                     " names a PLC, but there is no PLC file: set RAVODUR_CONFIG or HOME");
  }
  try {
    // A lookup failure is raised again with the same number and category, prefixed by the setting
    // that named the PLC.
    return LoadNamedPlc(file, text);
  } catch (const Error& e) {
    // Say which setting asked for the file.
    throw Error(e.Number(), e.code().category(),
                where + " " + text + " names a PLC of the PLC file: " + e.Description());
  }
}

// --wait, with a warning on standard error when the wait for a reply
// becomes 10 s.
double WaitOf(const Invocation& in) {
  // Dereferenced without a check. The only caller calls it after Has("wait") holds.
  const double wait = *in.Number("wait");
  // Uses the same rounding as ReplyWaitSeconds, so the warning appears exactly when that returns
  // 10.
  if (std::nearbyint(wait * 2) == 0) {
    std::cerr << "ravodur: warning: with --wait " << *in.Text("wait")
              << " the tool waits 10 s for a reply (twice the wait in whole seconds, and 10 s "
                 "when that is 0); --wait 0.5 waits 1 s"
              << std::endl;
  }
  return wait;
}

// A warning on standard error when a fixed port meets a frame without
// serial numbers over UDP.
void WarnOfFixedPort(const ClientOptions& o) {
  // Warns only for a nonzero local port with the 1E or 3E frame over UDP.
  if (o.local_port == 0 || o.frame == Frame::k4E || o.transport == Transport::kTcp) return;
  std::cerr << "ravodur: warning: with a fixed --local-port, a " << FrameName(o.frame)
            << " reply that comes after its request timed out, or a duplicated one, can be "
               "taken for a later request's answer (the frame carries no serial number); "
               "--local-port 0 keeps away those that come within 5 ms, only the 4E frame "
               "rules them out (over TCP a duplicated reply can be taken too)"
            << std::endl;
}

}  // namespace

ClientOptions ClientOptionsOf(const Invocation& in) {
  ClientOptions o;
  // --plc wins over RAVODUR_PLC, and an empty variable counts as unset.
  if (const auto plc = in.Text("plc")) {
    o = Aimed(*plc, "--plc");
  } else if (const char* env = std::getenv("RAVODUR_PLC"); env != nullptr && *env != '\0') {
    o = Aimed(env, "RAVODUR_PLC");
  }
  // The prompt wins over RAVODUR_PASSWORD, and is refused when standard input is not a terminal.
  if (in.Has("password-prompt")) {
    if (!StdinIsTerminal())
      throw UsageError("--password-prompt asks on a terminal, and standard input is none");
    const auto typed = ReadHiddenLine("remote password: ");
    if (!typed || typed->empty()) throw UsageError("no password typed");
    o.password = *typed;
  } else if (const char* env = std::getenv("RAVODUR_PASSWORD"); env != nullptr && *env != '\0') {
    o.password = env;
  }
  // Any series other than "iqr" gives kQL. Likewise, a frame other than "1E" or "3E" gives k4E,
  // and any other code or transport gives binary or UDP.
  if (const auto series = in.Text("series"))
    o.series = *series == "iqr" ? Series::kIQR : Series::kQL;
  if (const auto frame = in.Text("frame"))
    o.frame = *frame == "1E" ? Frame::k1E : *frame == "3E" ? Frame::k3E : Frame::k4E;
  if (const auto code = in.Text("code")) o.code = *code == "ascii" ? Code::kAscii : Code::kBinary;
  if (const auto t = in.Text("transport"))
    o.transport = *t == "tcp" ? Transport::kTcp : Transport::kUdp;
  if (const auto port = in.Number("local-port")) o.local_port = static_cast<uint16_t>(*port);
  // --timeout is rounded to whole milliseconds.
  if (const auto ms = in.Number("timeout")) o.timeout = std::chrono::milliseconds(std::lround(*ms));
  if (in.Has("wait")) {
    // The PLC's timer in 250 ms ticks, and twice it for us.
    const double wait = WaitOf(in);
    // For example, --wait 1.5 gives nearbyint(6) = 6 ticks and a timeout of ReplyWaitSeconds(1.5)
    // = 3 s, that is 3000 ms. Being set later, this replaces any --timeout.
    o.monitoring_timer = static_cast<uint16_t>(std::nearbyint(wait * 4));
    o.timeout = std::chrono::milliseconds(static_cast<long>(ReplyWaitSeconds(wait) * 1000));
  }
  // Judged on the final options, after --plc, the PLC file and the command-line overrides have all
  // been applied.
  WarnOfFixedPort(o);
  return o;
}

std::string Describe(const ClientOptions& o) {
  return FrameName(o.frame) + (o.code == Code::kAscii ? " ascii " : " binary ") +
         (o.transport == Transport::kTcp ? "tcp" : "udp");
}

namespace {

ClientOptions Traced(ClientOptions o, ClientSession* session,
                     void (ClientSession::*on_frame)(bool, std::span<const uint8_t>, bool),
                     std::function<bool()> interrupted) {
  o.interrupted = std::move(interrupted);
  // Calls the given member on the session for each frame the client sends or receives.
  o.frame_trace = [session, on_frame](bool sent, std::span<const uint8_t> bytes, bool late) {
    (session->*on_frame)(sent, bytes, late);
  };
  return o;
}

// The abnormal code that follows 1E end code 5B, from the reply's bytes in
// hex (rx): the byte after the end code in binary, its two characters in
// ASCII code.
std::optional<std::string> AbnormalCode1E(const ClientOptions& o, uint16_t end_code,
                                          const std::string& rx) {
  if (o.frame != Frame::k1E || end_code != 0x5B) return std::nullopt;
  if (o.code == Code::kBinary) {
    // Binary: rx is hex, so characters 4 and 5 are the third byte, which follows the two-byte
    // header.
    if (rx.size() < 6) return std::nullopt;
    return rx.substr(4, 2);
  }
  if (rx.size() < 12) return std::nullopt;
  std::string text;
  // ASCII: characters 8 to 11 are two bytes in hex, each an ASCII character. For example, "3130"
  // gives "10".
  for (size_t i = 8; i < 12; i += 2)
    text += static_cast<char>(std::stoi(rx.substr(i, 2), nullptr, 16));
  return text;
}

// The client resolves the PLC's name on its first call and reports a
// ConnectionError, a failure at the PLC (exit status 1). Resolving first
// makes it what it is, the user's input (Error 1003, exit status 2),
// found before anything is sent.
void CheckResolves(const ClientOptions& o) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asks for the transport's socket type, so the lookup matches what the client will use.
  hints.ai_socktype = o.transport == Transport::kTcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(o.host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    throw Error(errc::kHostNotFound, "cannot resolve host '" + o.host + "': " + ::gai_strerror(rc));
  }
  ::freeaddrinfo(found);
}

}  // namespace

namespace {

// For unlock and lock the password leaves the client's options (which
// would unlock first) for the session; one not given is asked for.
ClientOptions TakePassword(ClientOptions o, PasswordUse use, std::string& password) {
  // Only PasswordUse::kCommand moves the password out. Other uses leave it in the client's
  // options.
  if (use != PasswordUse::kCommand) return o;
  password = std::move(o.password);
  o.password.clear();
  // Asks only on a terminal. With no terminal and no password, the UsageError below is raised.
  if (password.empty() && StdinIsTerminal())
    password = ReadHiddenLine("remote password: ").value_or("");
  if (password.empty()) {
    throw UsageError(
        "no remote password: give --password-prompt, set RAVODUR_PASSWORD, or a password in the "
        "PLC file (mode 600)");
  }
  return o;
}

}  // namespace

// client_ is built with the password taken aside and OnFrame as its frame trace. The host check in
// the body then runs before any call can send.
ClientSession::ClientSession(const Invocation& in, std::function<bool()> interrupted,
                             PasswordUse password_use)
    : json_(in.Has("json")),
      trace_(in.Has("trace")),
      client_(Traced(TakePassword(ClientOptionsOf(in), password_use, password_), this,
                     &ClientSession::OnFrame, std::move(interrupted))) {
  ascii_ = client_.options().code == Code::kAscii;
  CheckResolves(client_.options());
}

void ClientSession::OnFrame(bool sent, std::span<const uint8_t> bytes, bool late) {
  // Over UDP a second datagram for one request replaces the first (the
  // last is judged); over TCP the reply comes in pieces.
  const bool stream = client_.options().transport == Transport::kTcp;
  // again marks a second reply over UDP within one request. It is computed before replies_
  // changes.
  const bool again = !sent && !late && !stream && replies_ > 0;
  if (sent) {
    sent_ = true;
    // Each request resets the reply count and rx, so tx and rx always describe the latest
    // exchange.
    replies_ = 0;
    tx_ = util::HexText(bytes);
    rx_.clear();
  } else if (!late) {
    ++replies_;
    // Over TCP the pieces are appended. Over UDP each datagram replaces the last, so rx holds the
    // one that was judged. Late frames leave rx untouched.
    rx_ = (stream ? rx_ : "") + util::HexText(bytes);
  }
  if (!trace_) return;
  // ASCII code is shown as the bytes' text, binary as spaced hex.
  const std::string shown =
      ascii_ ? std::string(bytes.begin(), bytes.end()) : util::HexText(bytes, " ");
  std::cerr << (sent ? "-> " : "<- ") << shown
            << (late    ? "   (late: not the reply to this request; ignored)"
                : again ? "   (again: a duplicated or late reply; the last one counts)"
                        : "")
            << std::endl;
}

bool ClientSession::Run(const std::function<void(Client&)>& calls) {
  const ClientOptions& o = client_.options();
  const std::string setting = "the PLC's Ethernet settings open this port for " + TransportName(o) +
                              " in " + (o.code == Code::kAscii ? "ASCII" : "binary") + " code (" +
                              FrameName(o.frame) + " frame)";
  // Clears the last run's failure and error info. An errn of -1 stands when no system number
  // applies.
  failure_ = Failure{};
  error_info_.reset();
  failure_.errn = -1;
  sent_ = false;
  try {
    calls(client_);
    Trace();
    return true;
  } catch (const std::invalid_argument& e) {
    // A bad request is the user's input, so it becomes a UsageError. A 1E lack also gets a hint to
    // change frame.
    const std::string why = e.what();
    if (o.frame == Frame::k1E && why.starts_with("1E has no ")) {
      throw UsageError(why + ": give --frame 3E or 4E");
    }
    throw UsageError(why);
  } catch (const ReplyTimeout& e) {
    failure_.written = e.written();
    // Milliseconds to seconds, so a 2000 ms timeout reads "2" s.
    const double wait = static_cast<double>(o.timeout.count()) / 1000;
    failure_.errm = e.what();
    failure_.summary = "no reply within " + Seconds(wait) + " s";
    failure_.explanation = "No reply within " + Seconds(wait) +
                           " s. Check the address and port, that the PLC is on and reachable, "
                           "and that " +
                           setting + ".";
  } catch (const EndCodeError& e) {
    failure_.written = e.written();
    // The end code is two hex digits for 1E and four for the other frames.
    const std::string code = util::PaddedHex(e.end_code(), o.frame == Frame::k1E ? 2 : 4);
    failure_.errm = e.what();
    failure_.end_code = code;
    failure_.summary = "end code " + code;
    failure_.explanation =
        "The PLC answered with end code " + code + ": " +
        (e.meaning().empty() ? "see the PLC's manual for this end code" : e.meaning()) + ".";
    // A password failure replaces the generic summary, telling a locked port apart from a refused
    // password.
    if (const auto* p = dynamic_cast<const PasswordError*>(&e)) {
      const std::string sources =
          "--password-prompt, RAVODUR_PASSWORD or the PLC file's password key";
      failure_.summary = (p->locked() ? "the port is locked by a remote password (end code "
                                      : "the PLC refused the remote password (end code ") +
                         code + ")";
      failure_.explanation =
          p->locked() ? "The PLC's port is locked by a remote password (end code " + code +
                            "): give the password with " + sources + "."
                      : "The PLC refused the remote password (end code " + code + ": " +
                            e.meaning() + "): check the password that " + sources + " gave.";
    }
    // 1E: the abnormal code follows end code 5B in the reply.
    if (auto abnormal = AbnormalCode1E(o, e.end_code(), rx_)) {
      // Read from rx_, so the abnormal code comes from the reply that OnFrame recorded last.
      failure_.abnormal_code = *abnormal;
      failure_.summary += " (abnormal code " + *failure_.abnormal_code + ")";
      failure_.explanation +=
          " Abnormal code " + *failure_.abnormal_code +
          (*failure_.abnormal_code == "10" ? ": the PC No. is not this station's (use FF)."
                                           : ": see the CPU's error codes in its manual.");
    }
    error_info_ = e.error_info();
  } catch (const ProtocolError& e) {
    failure_.written = e.written();
    failure_.errm = e.what();
    failure_.summary = "a malformed reply";
    failure_.explanation =
        "The reply did not fit the request: the port may belong to another device, or it "
        "speaks another frame or code; check that " +
        setting + ".";
  } catch (const ConnectionError& e) {
    // A setup failure before any frame went out is raised as an Error instead of a failure. Trace
    // runs first so dropped datagrams are still reported.
    if (!sent_ && IsSetUpError(e.system_error())) {
      Trace();
      throw Error(e.system_error(), std::system_category(), e.what());
    }
    failure_.written = e.written();
    // A zero system number is reported as -1, like the other failures.
    failure_.errn = e.system_error() != 0 ? e.system_error() : -1;
    failure_.errm = e.what();
    failure_.summary = (e.system_error() != 0 ? "socket error " + std::to_string(e.system_error())
                                              : std::string("connection error")) +
                       ": " + e.what();
    failure_.explanation =
        e.system_error() == ECONNREFUSED
            ? "Connection refused usually means nothing listens on that " + TransportName(o) +
                  " port: check the port and that " + setting + "."
            : "The socket or connection failed: check the address in --plc, the network, and "
              "that " +
                  setting + ".";
  }
  // Reached after each caught failure that was not raised again.
  Trace();
  return false;
}

void ClientSession::Trace() {
  if (!trace_) return;
  const Client::Statistics now = client_.statistics();
  // Counts only what was dropped since the last report. Updating seen_ below means each datagram
  // is reported once.
  const uint64_t strangers = now.strangers_dropped - seen_.strangers_dropped;
  if (strangers > 0) {
    std::cerr << "<- dropped " << strangers << " datagram" << (strangers == 1 ? "" : "s")
              << " from an address or port other than the PLC's" << std::endl;
  }
  seen_ = now;
}

// JSON gives ok true, the caller's fields, then tx and rx. Human text is printed as given, with no
// newline added.
int ClientSession::Succeed(const std::string& human, JsonObject fields) {
  if (json_) {
    JsonObject o;
    o.Bool("ok", true);
    o.Append(fields);
    o.String("tx", tx_).String("rx", rx_);
    std::cout << o.str() << std::endl;
  } else {
    std::cout << human << std::flush;
  }
  return 0;
}

// Turns the written count into the caller's unit. For example, 8 with per 2 gives 4.
void ClientSession::CountWrittenIn(size_t per, const std::string& unit) {
  failure_.written /= per;
  failure_.written_unit = unit;
}

// JSON goes to standard output and human text to standard error. The status is 1 either way.
int ClientSession::Fail() {
  const Failure& f = failure_;
  if (json_) {
    JsonObject o = ErrorJson(1, f.errn, f.errm, Explanation(f), EndCode(f));
    if (f.abnormal_code) o.String("abnormal_code", *f.abnormal_code);
    // written appears only when something was written before the failure.
    if (f.written > 0) o.Number("written", static_cast<long>(f.written));
    if (error_info_) {
      JsonObject i;
      i.Number("network", error_info_->network)
          .Number("pc", error_info_->pc)
          .String("module_io", util::PaddedHex(error_info_->module_io, 4))
          .Number("station", error_info_->station)
          .String("command", util::PaddedHex(error_info_->command, 4))
          .String("subcommand", util::PaddedHex(error_info_->subcommand, 4));
      o.Raw("error_info", i.str());
    }
    o.String("tx", tx_).String("rx", rx_);
    std::cout << o.str() << std::endl;
  } else {
    std::cerr << "error " << f.errn << ": " << f.errm << "\n" << Explanation(f) << std::endl;
  }
  return 1;
}

}  // namespace ravodur::cli

namespace ravodur::cli {

// end_code is written as null when absent, so the key is always present.
JsonObject ErrorJson(int status, int errn, const std::string& errm, const std::string& hint,
                     const std::optional<std::string>& end_code) {
  JsonObject o;
  o.Bool("ok", false).Number("status", status).Number("errn", errn).String("errm", errm);
  o.String("hint", hint);
  if (end_code) {
    o.String("end_code", *end_code);
  } else {
    o.Null("end_code");
  }
  return o;
}

}  // namespace ravodur::cli
