// The fault matrix: every fault a PLC or the network can show (the rows)
// against every command family of the control and of the typed client on
// every frame, code and transport (the columns). Each cell runs three
// commands of one family on a fresh control or client against a scripted
// loopback peer: a good one, one under the fault, and a good one after it.
// It checks the failure the faulty one reports, what the buffers hold
// after it, that the next command recovers, and that no command ever
// succeeds with another request's data. The one exception is the documented
// hazard of the frames without a serial number (1E, 3E) on a fixed local
// port: a late reply that lands in the next command's wait is taken as its
// answer. Those cells accept that answer or the command's own (the late one
// is replaced when both arrive before the wait runs, on a loaded machine),
// and the number of cells that showed the hazard is printed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravodur/client.h"
#include "ravodur/kerrow.h"
#include "ravodur/messages.h"
#include "tests/fault_peer.h"
#include "tests/udp_peer.h"

namespace ravodur {
namespace {

using testing::Fault;
using testing::FaultPeer;

// Long enough for a loaded machine to answer on loopback, short enough for
// a thousand cells.
constexpr auto kTimeout = std::chrono::milliseconds(120);
// A late TCP reply comes this long after its request; a late UDP reply comes
// when the next request does, and that request's own reply this much later,
// so that the wait sees the late one alone first.
constexpr auto kLateBy = kTimeout + kTimeout / 2;
constexpr auto kLateGap = std::chrono::milliseconds(30);

const Fault kUdpRows[] = {Fault::kNoReply,        Fault::kLate,         Fault::kDuplicate,
                          Fault::kOtherPort,      Fault::kOtherAddress, Fault::kTruncated,
                          Fault::kOversized,      Fault::kWrongCode,    Fault::kEndCode,
                          Fault::kPortUnreachable};
const Fault kTcpRows[] = {Fault::kNoReply,       Fault::kLate,          Fault::kDuplicate,
                          Fault::kTruncated,     Fault::kWrongCode,     Fault::kEndCode,
                          Fault::kResetMidReply, Fault::kCloseMidReply, Fault::kGarbage,
                          Fault::kTwoReplies};
// The rows where a fixed local port changes what happens: the socket is
// kept after a time-out and after a reply nobody asked for.
const Fault kFixedPortRows[] = {Fault::kNoReply, Fault::kLate, Fault::kDuplicate};

bool IsTimeOut(Fault f) {
  return f == Fault::kNoReply || f == Fault::kLate || f == Fault::kOtherPort ||
         f == Fault::kOtherAddress || f == Fault::kOversized;
}

std::string Hex4(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "%04X", v);
  return text;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

int cells_run = 0;
int hazard_cells = 0;
int hazard_shown = 0;

// The answer a command without a serial number gets on a fixed local port
// after a late reply: the late one (the hazard) or, when both arrived before
// the wait ran, its own. Never anything else.
void ExpectHazard(const std::string& got, const std::string& late, const std::string& own) {
  ++hazard_cells;
  if (got == late && late != own) ++hazard_shown;
  EXPECT_TRUE(got == late || got == own) << got << " is neither " << late << " nor " << own;
}

// ============================================================================
// The typed client
// ============================================================================

// What one call of the client gave.
struct Outcome {
  enum class Kind { kOk, kTimeout, kProtocol, kEndCode, kConnection };
  Kind kind = Kind::kOk;
  std::string data;  // kOk: the result as text
  uint16_t end_code = 0;
  bool has_info = false;
  int system_error = 0;
  std::string what;
};

const char* KindName(Outcome::Kind k) {
  static const char* const names[] = {"ok", "ReplyTimeout", "ProtocolError", "EndCodeError",
                                      "ConnectionError"};
  return names[static_cast<int>(k)];
}

Outcome Call(const std::function<std::string()>& call) {
  Outcome o;
  try {
    o.data = call();
  } catch (const ReplyTimeout& e) {
    o.kind = Outcome::Kind::kTimeout;
    o.what = e.what();
  } catch (const EndCodeError& e) {
    o.kind = Outcome::Kind::kEndCode;
    o.end_code = e.end_code();
    o.has_info = e.error_info().has_value();
    o.what = e.what();
  } catch (const ProtocolError& e) {
    o.kind = Outcome::Kind::kProtocol;
    o.what = e.what();
  } catch (const ConnectionError& e) {
    o.kind = Outcome::Kind::kConnection;
    o.system_error = e.system_error();
    o.what = e.what();
  }
  return o;
}

std::string Words(const std::vector<uint16_t>& words) {
  std::vector<std::string> parts;
  for (uint16_t w : words) parts.push_back(Hex4(w));
  return Join(parts);
}

std::string Bits(const std::vector<bool>& bits) {
  std::string out;
  for (bool b : bits) out += b ? '1' : '0';
  return out;
}

// A command family of the client: command k (0, 1, 2) of a cell, each at
// its own addresses, and what the PLC's memory says it must give.
struct ClientFamily {
  const char* name;
  bool needs_mc;  // 3E/4E only
  std::function<std::string(Client&, int k)> run;
  std::function<std::string(FaultPeer&, int k, Frame)> expect;
  // Writes: whether command k's values are in the PLC.
  std::function<bool(FaultPeer&, int k)> landed;
};

// Heads of the words (and text) command k reads: D40, D70, D100, with
// every byte from there to 11 words on printable ASCII.
uint32_t At(int k) {
  return 40 + 30 * static_cast<uint32_t>(k);
}
// Heads of the bits command k reads: M100 (001), M200 (010), M300 (100).
uint32_t BitAt(int k) {
  return 100 + 100 * static_cast<uint32_t>(k);
}
std::string D(uint32_t n) {
  return "D" + std::to_string(n);
}
std::string M(uint32_t n) {
  return "M" + std::to_string(n);
}
// Heads of 16-point bit blocks with different patterns.
const uint32_t kBitBlock[] = {96, 208, 320};

std::vector<bool> BitsToWrite(int k) {
  return {k % 2 == 0, true, k % 2 == 1};
}

const std::vector<ClientFamily>& ClientFamilies() {
  static const std::vector<ClientFamily> families = {
      {"read words", false, [](Client& c, int k) { return Words(c.ReadWords(D(At(k)), 2)); },
       [](FaultPeer& p, int k, Frame) {
         return Words({p.Word(At(k)), p.Word(At(k) + 1)});
       },
       nullptr},
      {"write words", false,
       [](Client& c, int k) {
         const std::vector<uint16_t> v = {static_cast<uint16_t>(0xA000 + k),
                                          static_cast<uint16_t>(0xB000 + k)};
         c.WriteWords(D(1000 + 10 * k), v);
         return std::string();
       },
       [](FaultPeer&, int, Frame) { return std::string(); },
       [](FaultPeer& p, int k) {
         return p.Word(1000 + 10 * k) == 0xA000 + k && p.Word(1001 + 10 * k) == 0xB000 + k;
       }},
      {"read bits", false, [](Client& c, int k) { return Bits(c.ReadBits(M(BitAt(k)), 3)); },
       [](FaultPeer& p, int k, Frame) {
         return Bits({p.Bit(BitAt(k)), p.Bit(BitAt(k) + 1), p.Bit(BitAt(k) + 2)});
       },
       nullptr},
      {"write bits", false,
       [](Client& c, int k) {
         c.WriteBits(M(1000 + 10 * k), BitsToWrite(k));
         return std::string();
       },
       [](FaultPeer&, int, Frame) { return std::string(); },
       [](FaultPeer& p, int k) {
         const auto want = BitsToWrite(k);
         for (uint32_t i = 0; i < want.size(); ++i)
           if (p.Bit(1000 + 10 * k + i) != want[i]) return false;
         return true;
       }},
      {"random read", true,
       [](Client& c, int k) {
         const RandomReadResult r = c.ReadRandom({D(At(k)), D(At(k) + 5)}, {D(At(k) + 10)});
         return Words(r.words) + " / " + Hex4(r.dwords.at(0));
       },
       [](FaultPeer& p, int k, Frame) {
         const uint32_t dword = p.Word(At(k) + 10) | uint32_t{p.Word(At(k) + 11)} << 16;
         return Words({p.Word(At(k)), p.Word(At(k) + 5)}) + " / " + Hex4(dword);
       },
       nullptr},
      {"blocks", true,
       [](Client& c, int k) {
         return Words(c.ReadBlocks({{D(At(k)), 2}}, {{M(kBitBlock[k]), 1}}));
       },
       [](FaultPeer& p, int k, Frame) {
         uint16_t bits = 0;
         for (uint32_t i = 0; i < 16; ++i)
           bits = static_cast<uint16_t>(bits | p.Bit(kBitBlock[k] + i) << i);
         return Words({p.Word(At(k)), p.Word(At(k) + 1), bits});
       },
       nullptr},
      {"remote", false,
       [](Client& c, int) {
         c.RemoteRun();
         return std::string();
       },
       [](FaultPeer&, int, Frame) { return std::string(); }, nullptr},
      {"model", false,
       [](Client& c, int) {
         const CpuModel m = c.ReadCpuModel();
         return m.name + "/" + Hex4(m.code);
       },
       [](FaultPeer&, int, Frame f) {
         return std::string(f == Frame::k1E ? "" : "RAVODUR-SIM") + "/" + Hex4(sim::kModelCode);
       },
       nullptr},
  };
  return families;
}

struct Wire {
  Frame frame;
  Code code;
  Transport transport;
};

std::string Describe(const Wire& w) {
  const char* frames[] = {"1E", "3E", "4E"};
  return std::string("F") + frames[static_cast<int>(w.frame)] +
         (w.code == Code::kAscii ? "Ascii" : "Binary") +
         (w.transport == Transport::kTcp ? "Tcp" : "Udp");
}

std::string WireName(const ::testing::TestParamInfo<Wire>& info) {
  return Describe(info.param);
}

void PrintTo(const Wire& w, std::ostream* os) {
  *os << Describe(w);
}

class ClientFaultMatrix : public ::testing::TestWithParam<Wire> {
 protected:
  void SetUp() override {
    const Wire& w = GetParam();
    peer =
        std::make_unique<FaultPeer>(static_cast<sim::Frame>(static_cast<int>(w.frame)),
                                    w.code == Code::kAscii ? sim::Code::kAscii : sim::Code::kBinary,
                                    w.transport == Transport::kTcp, kLateBy, kLateGap);
  }

  // The failure command 1 of a cell reports.
  Outcome::Kind ExpectedFailure(Fault f) const {
    const bool tcp = GetParam().transport == Transport::kTcp;
    switch (f) {
      case Fault::kNone:
      case Fault::kDuplicate:
        return Outcome::Kind::kOk;
      case Fault::kTwoReplies:
        // Two different replies at once: nothing says which is this
        // request's own without a serial number; 4E drops the other. (Two
        // equal ones, as two writes get, answer alike: see RunCell.)
        return GetParam().frame == Frame::k4E ? Outcome::Kind::kOk : Outcome::Kind::kProtocol;
      case Fault::kTruncated:
        // A stream waits for the rest of a cut reply; a datagram is judged.
        return tcp ? Outcome::Kind::kTimeout : Outcome::Kind::kProtocol;
      case Fault::kWrongCode:
        // A datagram without a 4E reply's subheader answers no request of
        // ours: dropped, and the wait runs out.
        return GetParam().frame == Frame::k4E && !tcp ? Outcome::Kind::kTimeout
                                                      : Outcome::Kind::kProtocol;
      case Fault::kGarbage:
      case Fault::kOversized:  // named in the error, after the wait
        return Outcome::Kind::kProtocol;
      case Fault::kEndCode:
        return Outcome::Kind::kEndCode;
      case Fault::kPortUnreachable:
      case Fault::kResetMidReply:
      case Fault::kCloseMidReply:
        return Outcome::Kind::kConnection;
      default:
        return Outcome::Kind::kTimeout;
    }
  }

  void RunCell(Fault fault, const ClientFamily& family, bool fixed_port) {
    const Wire& w = GetParam();
    SCOPED_TRACE(std::string(FaultName(fault)) + " x " + family.name +
                 (fixed_port ? ", fixed local port" : ""));
    ++cells_run;
    ClientOptions o;
    o.port = peer->port();
    o.frame = w.frame;
    o.code = w.code;
    o.transport = w.transport;
    o.timeout = kTimeout;
    if (fixed_port) o.local_port = testing::ClosedPort();
    Client client(o);
    FaultPeer& p = *peer;

    const Outcome first = Call([&] { return family.run(client, 0); });
    ASSERT_EQ(first.kind, Outcome::Kind::kOk) << first.what;
    EXPECT_EQ(first.data, family.expect(p, 0, w.frame));
    p.WaitQuiet();

    p.Arm(fault);
    const Outcome faulty = Call([&] { return family.run(client, 1); });
    Outcome::Kind want = ExpectedFailure(fault);
    // The replies of two writes (or two CPU commands) are the same bytes:
    // whichever answers, the outcome is this request's.
    if (fault == Fault::kTwoReplies && faulty.kind == Outcome::Kind::kOk &&
        family.expect(p, 0, w.frame) == family.expect(p, 1, w.frame)) {
      want = Outcome::Kind::kOk;
    }
    // On a busy machine the waiter may wake only after its late reply has
    // come: taken, as its own data (checked below), not a time-out.
    const bool late_but_taken = fault == Fault::kLate && faulty.kind == Outcome::Kind::kOk;
    if (late_but_taken) want = Outcome::Kind::kOk;
    EXPECT_EQ(KindName(faulty.kind), std::string(KindName(want))) << faulty.what;
    if (faulty.kind == Outcome::Kind::kOk) {
      // Never another request's data.
      EXPECT_EQ(faulty.data, family.expect(p, 1, w.frame));
    }
    if (want == Outcome::Kind::kEndCode && faulty.kind == want) {
      EXPECT_EQ(faulty.end_code,
                w.frame == Frame::k1E ? testing::kFaultEndCode1E : testing::kFaultEndCodeMc);
      EXPECT_EQ(faulty.has_info, w.frame != Frame::k1E) << "3E/4E carry the error information";
    }
    if (want == Outcome::Kind::kConnection && faulty.kind == want) {
      EXPECT_EQ(faulty.system_error, fault == Fault::kPortUnreachable ? ECONNREFUSED : ECONNRESET);
    }
    if (fault == Fault::kOtherPort || fault == Fault::kOtherAddress) {
      EXPECT_EQ(client.statistics().strangers_dropped, 1u);
    }
    if (fault == Fault::kPortUnreachable) {
      ASSERT_TRUE(p.Reopen()) << "another socket took the peer's port while it was closed";
    }
    p.WaitQuiet();

    const Outcome next = Call([&] { return family.run(client, 2); });
    ASSERT_EQ(next.kind, Outcome::Kind::kOk) << "the call after the fault: " << next.what;
    const bool hazard = fault == Fault::kLate && fixed_port && w.frame != Frame::k4E;
    if (hazard) {
      // A frame without a serial number, on the port the late reply was
      // sent to: the late reply to command 1 arrives while command 2 waits
      // and is taken as its answer. With the system's choice of port the
      // client sends every request from a fresh socket; only 4E's serial
      // number tells the replies apart on a fixed port.
      ExpectHazard(next.data, family.expect(p, 1, w.frame), family.expect(p, 2, w.frame));
    } else {
      EXPECT_EQ(next.data, family.expect(p, 2, w.frame)) << "its own data";
    }
    if (family.landed) {
      EXPECT_TRUE(family.landed(p, 2)) << "the write after the fault";
    }
    if (fault == Fault::kLate && w.transport == Transport::kUdp && w.frame == Frame::k4E) {
      EXPECT_EQ(client.statistics().unmatched_dropped, 1u) << "the late reply, by its serial";
    }
    const bool answered_twice = fault == Fault::kDuplicate || fault == Fault::kTwoReplies;
    if (w.transport == Transport::kTcp && w.frame == Frame::k4E && answered_twice) {
      EXPECT_EQ(client.statistics().reconnects, 0u) << "4E drops a second reply by its serial";
    } else if (w.transport == Transport::kTcp && fault != Fault::kNone && !late_but_taken) {
      EXPECT_GE(client.statistics().reconnects, 1u) << "a fault drops the connection";
    }
    p.WaitQuiet();
    p.DropHeld();
  }

  std::unique_ptr<FaultPeer> peer;
};

TEST_P(ClientFaultMatrix, EveryFaultAgainstEveryCommandFamily) {
  const Wire& w = GetParam();
  const bool tcp = w.transport == Transport::kTcp;
  std::vector<Fault> rows;
  if (tcp) {
    rows.assign(std::begin(kTcpRows), std::end(kTcpRows));
  } else {
    rows.assign(std::begin(kUdpRows), std::end(kUdpRows));
  }
  for (const ClientFamily& family : ClientFamilies()) {
    if (family.needs_mc && w.frame == Frame::k1E) continue;  // the frame has no such command
    for (Fault fault : rows) RunCell(fault, family, false);
    if (tcp) continue;
    for (Fault fault : kFixedPortRows) RunCell(fault, family, true);
  }
}

INSTANTIATE_TEST_SUITE_P(AllWires, ClientFaultMatrix,
                         ::testing::Values(Wire{Frame::k1E, Code::kBinary, Transport::kUdp},
                                           Wire{Frame::k1E, Code::kAscii, Transport::kUdp},
                                           Wire{Frame::k3E, Code::kBinary, Transport::kUdp},
                                           Wire{Frame::k3E, Code::kAscii, Transport::kUdp},
                                           Wire{Frame::k4E, Code::kBinary, Transport::kUdp},
                                           Wire{Frame::k4E, Code::kAscii, Transport::kUdp},
                                           Wire{Frame::k1E, Code::kBinary, Transport::kTcp},
                                           Wire{Frame::k1E, Code::kAscii, Transport::kTcp},
                                           Wire{Frame::k3E, Code::kBinary, Transport::kTcp},
                                           Wire{Frame::k3E, Code::kAscii, Transport::kTcp},
                                           Wire{Frame::k4E, Code::kBinary, Transport::kTcp},
                                           Wire{Frame::k4E, Code::kAscii, Transport::kTcp}),
                         WireName);

// ============================================================================
// The control (1E binary over UDP)
// ============================================================================

// Host services on which the control's whole seconds pass eight times
// faster, so that its shortest wait (1 s) takes 125 ms.
constexpr int kSpeedUp = 8;

class FastClock : public Clock {
 public:
  double Now() override { return inner_->Now() * kSpeedUp; }

 private:
  std::unique_ptr<Clock> inner_ = MakeMonotonicClock();
};

class FastPump : public EventPump {
 public:
  void Watch(EventSource* s) override { inner_->Watch(s); }
  void Unwatch(EventSource* s) override { inner_->Unwatch(s); }
  void RunOnce(std::chrono::milliseconds max_wait) override {
    inner_->RunOnce((max_wait + std::chrono::milliseconds(kSpeedUp - 1)) / kSpeedUp);
  }

 private:
  std::unique_ptr<EventPump> inner_ = MakePollEventPump();
};

// What one command of the control gave.
struct KerrowOutcome {
  bool ok = false;
  int16_t errn = 0;
  std::string errm;
  std::string data;  // reads: the buffer (or text) as text; writes: ""
};

std::string WordBuffer(const Kerrow& k) {
  std::vector<std::string> parts = {"n=" + std::to_string(k.WordCount())};
  for (int16_t i = 1; i <= k.WordCount(); ++i) parts.push_back(Hex4(uint16_t(k.ReadWord(i))));
  return Join(parts);
}

std::string BitBuffer(const Kerrow& k) {
  std::string out = "n=" + std::to_string(k.BitCount()) + " ";
  for (int16_t i = 1; i <= k.BitCount(); ++i) out += k.ReadBit(i) ? '1' : '0';
  return out;
}

// The characters of D n, two a word, low byte first (every byte the peer
// holds at the addresses used is printable ASCII).
std::string Text(FaultPeer& p, uint32_t n, size_t chars) {
  std::string out;
  for (size_t i = 0; i < chars; ++i) {
    const uint16_t w = p.Word(n + static_cast<uint32_t>(i / 2));
    out += static_cast<char>(i % 2 == 0 ? w & 0xFF : w >> 8);
  }
  return out;
}

struct KerrowFamily {
  const char* name;
  bool is_read;
  std::function<KerrowOutcome(Kerrow&, int k)> run;
  // What command k gives from a whole reply, and from the first half of it.
  std::function<std::string(FaultPeer&, int k)> expect;
  std::function<std::string(FaultPeer&, int k)> expect_half;
  // Reads into a buffer: the buffer, which a failure leaves as it was.
  // Others give "" on failure.
  std::function<std::string(const Kerrow&)> buffer;
  std::function<bool(FaultPeer&, int k)> landed;
};

KerrowOutcome Finish(const Kerrow& k, bool ok, std::string data) {
  return {ok, k.UDPErrn(), k.UDPErrm(), std::move(data)};
}

const std::vector<KerrowFamily>& KerrowFamilies() {
  static const std::vector<KerrowFamily> families = {
      {"ReadWordCmd", true,
       [](Kerrow& c, int k) {
         const bool ok = c.ReadWordCmd(D(At(k)), 2) == 1;
         return Finish(c, ok, WordBuffer(c));
       },
       [](FaultPeer& p, int k) {
         return "n=2 " + Hex4(p.Word(At(k))) + " " + Hex4(p.Word(At(k) + 1));
       },
       // Three of the six bytes: one data byte, no whole word. The buffer
       // follows the reply.
       [](FaultPeer&, int) { return std::string("n=0"); }, WordBuffer, nullptr},
      {"WriteWordCmd", false,
       [](Kerrow& c, int k) {
         c.ResizeWordData(2);
         c.WriteWord(1, static_cast<int16_t>(0x3000 + k));
         c.WriteWord(2, static_cast<int16_t>(0x3100 + k));
         return Finish(c, c.WriteWordCmd(D(1100 + 10 * k), 2) == 1, "");
       },
       [](FaultPeer&, int) { return std::string(); }, nullptr, nullptr,
       [](FaultPeer& p, int k) {
         return p.Word(1100 + 10 * k) == 0x3000 + k && p.Word(1101 + 10 * k) == 0x3100 + k;
       }},
      {"ReadBitCmd", true,
       [](Kerrow& c, int k) {
         const bool ok = c.ReadBitCmd(M(BitAt(k)), 3) == 1;
         return Finish(c, ok, BitBuffer(c));
       },
       [](FaultPeer& p, int k) {
         // Three points and the pad point, which the PLC sends off.
         std::string bits = "n=4 ";
         for (uint32_t i = 0; i < 3; ++i) bits += p.Bit(BitAt(k) + i) ? '1' : '0';
         return bits + "0";
       },
       [](FaultPeer&, int) { return std::string("n=0 "); }, BitBuffer, nullptr},
      {"WriteBitCmd", false,
       [](Kerrow& c, int k) {
         c.ResizeBitData(3);
         const auto bits = BitsToWrite(k);
         for (int16_t i = 0; i < 3; ++i) c.WriteBit(static_cast<int16_t>(i + 1), bits[i]);
         return Finish(c, c.WriteBitCmd(M(1100 + 10 * k), 3) == 1, "");
       },
       [](FaultPeer&, int) { return std::string(); }, nullptr, nullptr,
       [](FaultPeer& p, int k) {
         const auto want = BitsToWrite(k);
         for (uint32_t i = 0; i < want.size(); ++i)
           if (p.Bit(1100 + 10 * k + i) != want[i]) return false;
         return true;
       }},
      {"ReadString", true,
       [](Kerrow& c, int k) {
         const std::string text = c.ReadString(D(At(k)), 4);
         return Finish(c, c.UDPErrn() == 0, text);
       },
       [](FaultPeer& p, int k) { return Text(p, At(k), 4); },
       [](FaultPeer& p, int k) { return Text(p, At(k), 1); }, nullptr, nullptr},
      {"WriteString", false,
       [](Kerrow& c, int k) {
         return Finish(c, c.WriteString(D(1200 + 10 * k), 4, "ab" + std::to_string(k)) == 1, "");
       },
       [](FaultPeer&, int) { return std::string(); }, nullptr, nullptr,
       [](FaultPeer& p, int k) {
         return p.Word(1200 + 10 * k) == 0x6261 && p.Word(1201 + 10 * k) == '0' + k;
       }},
  };
  return families;
}

class KerrowFaultMatrix : public ::testing::TestWithParam<bool> {
 protected:
  bool FixedPort() const { return GetParam(); }

  void RunCell(Fault fault, const KerrowFamily& family) {
    SCOPED_TRACE(std::string(FaultName(fault)) + " x " + family.name);
    ++cells_run;
    FastClock clock;
    FastPump pump;
    Kerrow k(HostServices{&clock, &pump, nullptr});
    k.AcpuWait(0.5);  // a wait of 1 s on the control's clock
    k.InitUDP("127.0.0.1", peer.port(), FixedPort() ? testing::ClosedPort() : 0);

    const KerrowOutcome first = family.run(k, 0);
    ASSERT_TRUE(first.ok) << first.errm;
    EXPECT_EQ(first.data, family.expect(peer, 0));
    const std::string before = family.buffer ? family.buffer(k) : "";
    const std::string rx_before = k.RxStr();
    peer.WaitQuiet();

    peer.Arm(fault);
    const KerrowOutcome faulty = family.run(k, 1);
    const Kerrow::Diagnostics diag = k.GetDiagnostics();
    std::string message;  // the failure expected; empty for a success
    int16_t errn = -1;
    switch (fault) {
      case Fault::kDuplicate:
        break;
      case Fault::kTruncated:
        // The control checks the reply code and the end code only: a read
        // keeps what the cut reply carries; a write reply cut before its
        // end code is an end code failure with no code.
        if (!family.is_read) message = messages::kEndCodePrefix;
        break;
      case Fault::kWrongCode:
        message = messages::kBadReply;
        break;
      case Fault::kEndCode:
        message = std::string(messages::kEndCodePrefix) + "56";
        break;
      case Fault::kPortUnreachable:
        message = std::strerror(ECONNREFUSED);
        errn = ECONNREFUSED;
        break;
      case Fault::kLate:
        // On a busy machine the waiter may wake only after its late reply
        // has come: taken as its own data, not a time-out.
        if (!faulty.ok) message = messages::kNoReply;
        break;
      default:
        message = messages::kNoReply;
        break;
    }
    if (message.empty()) {
      EXPECT_TRUE(faulty.ok) << faulty.errm;
      EXPECT_EQ(faulty.errn, 0);
      EXPECT_EQ(faulty.data,
                fault == Fault::kTruncated ? family.expect_half(peer, 1) : family.expect(peer, 1));
    } else {
      EXPECT_FALSE(faulty.ok);
      EXPECT_EQ(faulty.errn, errn);
      EXPECT_EQ(faulty.errm, message);
      if (family.buffer) {
        EXPECT_EQ(family.buffer(k), before) << "a failure leaves the buffer as it was";
      } else {
        EXPECT_EQ(faulty.data, "");
      }
      if (IsTimeOut(fault) || fault == Fault::kPortUnreachable) {
        EXPECT_EQ(k.RxStr(), rx_before) << "no reply was judged";
      }
    }
    if (fault == Fault::kOtherPort || fault == Fault::kOtherAddress) {
      EXPECT_EQ(diag.strangers_dropped, 1u);
    }
    if (fault == Fault::kOversized) {
      EXPECT_EQ(diag.oversized_dropped, 1u);
    }
    if (fault == Fault::kPortUnreachable) {
      ASSERT_TRUE(peer.Reopen()) << "another socket took the peer's port while it was closed";
    }
    peer.WaitQuiet();

    const KerrowOutcome next = family.run(k, 2);
    ASSERT_TRUE(next.ok) << "the command after the fault: " << next.errm;
    EXPECT_EQ(next.errn, 0);
    if (fault == Fault::kLate && FixedPort()) {
      // The 1E frame has no serial number and the PLC answers the port it
      // knows: the late reply to command 1 lands in command 2's wait and is
      // taken as its answer. With myport 0 the control sends every command
      // from a fresh socket and the late reply meets a closed port.
      ExpectHazard(next.data, family.expect(peer, 1), family.expect(peer, 2));
    } else {
      EXPECT_EQ(next.data, family.expect(peer, 2)) << "its own data";
    }
    if (family.landed) {
      EXPECT_TRUE(family.landed(peer, 2)) << "the write after the fault";
    }
    if (fault == Fault::kDuplicate) {
      // On a fixed port the duplicate reaches the control and is counted;
      // with myport 0 the next command's fresh socket never sees it.
      const Kerrow::Diagnostics after = k.GetDiagnostics();
      EXPECT_EQ(after.stale_drained + after.replies_replaced, FixedPort() ? 1u : 0u)
          << "the duplicate is counted";
    }
    peer.WaitQuiet();
    peer.DropHeld();
  }

  FaultPeer peer{sim::Frame::k1E, sim::Code::kBinary, false, kLateBy, kLateGap};
};

TEST_P(KerrowFaultMatrix, EveryFaultAgainstEveryCommandFamily) {
  for (const KerrowFamily& family : KerrowFamilies()) {
    if (FixedPort()) {
      for (Fault fault : kFixedPortRows) RunCell(fault, family);
    } else {
      for (Fault fault : kUdpRows) RunCell(fault, family);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MyPort, KerrowFaultMatrix, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Fixed" : "SystemChosen";
                         });

// The figure the report quotes: cells run by this process.
class CellCount : public ::testing::Environment {
 public:
  void TearDown() override {
    std::cout << "fault matrix: " << cells_run << " cells run; the late-reply hazard of a fixed "
              << "port showed in " << hazard_shown << " of " << hazard_cells << " cells\n";
  }
};
const auto* const cell_count = ::testing::AddGlobalTestEnvironment(new CellCount);

}  // namespace
}  // namespace ravodur
