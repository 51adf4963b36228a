#include "tools/cli/client_session.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "ravodur/error.h"
#include "tools/cli/args.h"
#include "tools/cli/plc_session.h"

namespace ravodur::cli {

namespace {

std::string Hex(unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%0*X", digits, value);
  return buf;
}

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%g", s);
  return buf;
}

std::string FrameName(Frame f) {
  return f == Frame::k1E ? "1E" : f == Frame::k3E ? "3E" : "4E";
}

std::string TransportName(const ClientOptions& o) {
  return o.transport == Transport::kTcp ? "TCP" : "UDP";
}

}  // namespace

ClientOptions ClientOptionsOf(const Invocation& in) {
  ClientOptions o;
  const PlcTarget target = TargetOf(in);
  o.host = target.host;
  o.port = static_cast<uint16_t>(target.port);
  o.local_port = LocalPortOf(in);
  const std::string frame = in.Text("frame").value_or("1E");
  o.frame = frame == "3E" ? Frame::k3E : frame == "4E" ? Frame::k4E : Frame::k1E;
  o.code = in.Text("code").value_or("binary") == "ascii" ? Code::kAscii : Code::kBinary;
  o.transport = in.Text("transport").value_or("udp") == "tcp" ? Transport::kTcp : Transport::kUdp;
  // As the control: the PLC's timer in 250 ms ticks, and twice it for us.
  const double wait = WaitOf(in);
  o.monitoring_timer = static_cast<uint16_t>(std::nearbyint(wait * 4));
  o.timeout = std::chrono::milliseconds(static_cast<long>(ReplyWaitSeconds(wait) * 1000));
  return o;
}

std::string Describe(const ClientOptions& o) {
  return FrameName(o.frame) + (o.code == Code::kAscii ? " ascii " : " binary ") +
         (o.transport == Transport::kTcp ? "tcp" : "udp");
}

namespace {

ClientOptions Traced(ClientOptions o, ClientSession* session,
                     void (ClientSession::*on_frame)(bool, std::span<const uint8_t>, bool)) {
  o.frame_trace = [session, on_frame](bool sent, std::span<const uint8_t> bytes, bool late) {
    (session->*on_frame)(sent, bytes, late);
  };
  return o;
}

std::string Hex(std::span<const uint8_t> bytes, const char* separator) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += separator;
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The control resolves the PLC's name when it is aimed and raises Error
// 1003; the client resolves it on its first call and reports a
// ConnectionError. Resolving first gives every path the control's error
// (exit status 2), before anything is sent.
void CheckResolves(const ClientOptions& o) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = o.transport == Transport::kTcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(o.host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    throw Error(errc::kHostNotFound, "cannot resolve host '" + o.host + "': " + ::gai_strerror(rc));
  }
  ::freeaddrinfo(found);
}

}  // namespace

ClientSession::ClientSession(const Invocation& in)
    : json_(in.Has("json")),
      trace_(in.Has("trace")),
      ascii_(in.Text("code").value_or("binary") == "ascii"),
      client_(Traced(ClientOptionsOf(in), this, &ClientSession::OnFrame)) {
  CheckResolves(client_.options());
}

void ClientSession::OnFrame(bool sent, std::span<const uint8_t> bytes, bool late) {
  if (sent) {
    sent_ = true;
    tx_ = Hex(bytes, "");
    rx_.clear();
  } else if (!late) {
    rx_ += Hex(bytes, "");
  }
  if (!trace_) return;
  const std::string shown = ascii_ ? std::string(bytes.begin(), bytes.end()) : Hex(bytes, " ");
  std::cerr << (sent ? "-> " : "<- ") << shown
            << (late ? "   (late: not the reply to this request; ignored)" : "") << std::endl;
}

bool ClientSession::Run(const std::function<void(Client&)>& calls) {
  const ClientOptions& o = client_.options();
  const std::string setting = "the PLC's Ethernet settings open this port for " + TransportName(o) +
                              " in " + (o.code == Code::kAscii ? "ASCII" : "binary") + " code (" +
                              FrameName(o.frame) + " frame)";
  failure_ = Failure{};
  error_info_.reset();
  failure_.errn = -1;
  sent_ = false;
  try {
    calls(client_);
    Trace();
    return true;
  } catch (const std::invalid_argument& e) {
    const std::string why = e.what();
    if (o.frame == Frame::k1E && why.starts_with("1E has no ")) {
      throw UsageError(why + ": give --frame 3E or 4E");
    }
    throw UsageError(why);
  } catch (const ReplyTimeout& e) {
    const double wait = static_cast<double>(o.timeout.count()) / 1000;
    failure_.errm = e.what();
    failure_.summary = "no reply within " + Seconds(wait) + " s";
    failure_.explanation = "No reply within " + Seconds(wait) +
                           " s. Check the address and port, that the PLC is on and reachable, "
                           "and that " +
                           setting + ".";
  } catch (const EndCodeError& e) {
    const std::string code = Hex(e.end_code(), o.frame == Frame::k1E ? 2 : 4);
    failure_.errm = e.what();
    failure_.end_code = code;
    failure_.summary = "end code " + code;
    failure_.explanation =
        "The PLC answered with end code " + code + ": " +
        (e.meaning().empty() ? "see the PLC's manual for this end code" : e.meaning()) + ".";
    error_info_ = e.error_info();
  } catch (const ProtocolError& e) {
    failure_.errm = e.what();
    failure_.summary = "a malformed reply";
    failure_.explanation =
        "The reply did not fit the request: the port may belong to another device, or it "
        "speaks another frame or code; check that " +
        setting + ".";
  } catch (const ConnectionError& e) {
    if (!sent_ && IsSetUpError(e.system_error())) {
      Trace();
      throw Error(e.system_error(), std::system_category(), e.what());
    }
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
  Trace();
  return false;
}

void ClientSession::Trace() {
  if (!trace_) return;
  const Client::Statistics now = client_.statistics();
  const uint64_t strangers = now.strangers_dropped - seen_.strangers_dropped;
  if (strangers > 0) {
    std::cerr << "<- dropped " << strangers << " datagram" << (strangers == 1 ? "" : "s")
              << " from an address or port other than the PLC's" << std::endl;
  }
  seen_ = now;
}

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

int ClientSession::Fail() {
  const Failure& f = failure_;
  if (json_) {
    JsonObject o = ErrorJson(1, f.errn, f.errm, Explanation(f), EndCode(f));
    if (error_info_) {
      JsonObject i;
      i.Number("network", error_info_->network)
          .Number("pc", error_info_->pc)
          .String("module_io", Hex(error_info_->module_io, 4))
          .Number("station", error_info_->station)
          .String("command", Hex(error_info_->command, 4))
          .String("subcommand", Hex(error_info_->subcommand, 4));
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
