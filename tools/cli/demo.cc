// ravodur demo: the simulator in-process with a 1E UDP and a 3E TCP
// endpoint on one memory; the control exchanging words, bits and a string
// over 1E, frame by frame, and the typed client over 3E beside it.
#include <cstdio>
#include <iostream>
#include <sstream>

#include "ravodur/client.h"
#include "ravodur/kerrow.h"
#include "sim/simulator.h"
#include "tools/cli/args.h"
#include "tools/cli/sim_command.h"

namespace ravodur::cli {

// The help text printed for "ravodur demo"; RunDemo takes no arguments.
const char kDemoHelp[] =
    "usage: ravodur demo\n"
    "Starts the PLC simulator on free loopback ports, the 1E frame over UDP\n"
    "and the 3E frame over TCP on one device memory. Writes and reads back\n"
    "words, bits and a string through the control (1E), showing each request\n"
    "and reply as hex and the values; then reads those words, writes and\n"
    "reads 32-bit and float values, makes a random read and asks the CPU's\n"
    "model through the typed client (3E over TCP).\n";

namespace {

// Splits a hex dump into byte pairs: "01FF0A" gives "01 FF 0A"; an odd length leaves the last
// character alone.
std::string Spaced(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += (i ? " " : "") + hex.substr(i, 2);
  return out;
}

// Counts the demo's steps and successes; Step reads the Kerrow's TxStr and RxStr at the moment it
// is called, so it is called right after the command it reports on.
class Tour {
 public:
  explicit Tour(Kerrow& k) : k_(k) {}

  // Prints one exchange and whether it worked.
  void Step(const std::string& what, bool ok, const std::string& values = "") {
    ++steps_;
    passed_ += ok ? 1 : 0;
    std::cout << what << "\n"
              << "  request  " << Spaced(k_.TxStr()) << "\n"
              << "  reply    " << Spaced(k_.RxStr()) << "\n";
    if (!ok) {
      // A failed step shows the control's error number and message instead of values.
      std::cout << "  FAILED   " << k_.UDPErrn() << " " << k_.UDPErrm() << "\n";
    } else if (!values.empty()) {
      std::cout << "  values   " << values << "\n";
    }
    std::cout << "\n";
  }
  // One call of the client: it shows values, not frames.
  template <typename Call>
  void ClientStep(const std::string& what, Call&& call) {
    // The call fills the shown text and returns whether the values matched; an exception counts as
    // a failed step, with its message shown in place of the values.
    ++steps_;
    std::string values;
    bool ok = false;
    try {
      ok = call(values);
    } catch (const std::exception& e) {
      values = std::string("FAILED   ") + e.what();
    }
    passed_ += ok ? 1 : 0;
    // The "values" label is printed only on success; a failure shows the FAILED text or whatever
    // the call left in values.
    std::cout << what << "\n  " << (ok ? "values   " : "") << values << "\n\n";
  }
  int steps() const { return steps_; }
  int passed() const { return passed_; }

 private:
  Kerrow& k_;
  int steps_ = 0;
  int passed_ = 0;
};

}  // namespace

int RunDemo(const std::vector<std::string>& argv) {
  if (!argv.empty()) throw UsageError("ravodur demo takes no arguments");
  sim::SimulatorOptions o;
  // Port 0 here and in the extra endpoint asks for free ports, which are read back from plc once
  // it has started.
  o.port = 0;
  // A second endpoint, 3E binary over TCP, on the same device memory as the 1E UDP endpoint.
  o.more_endpoints.push_back({sim::Frame::k3E, sim::Code::kBinary, sim::Transport::kTcp, 0});
  sim::Simulator plc(o);
  plc.Start();
  // Read only after Start, once the free TCP port is bound.
  const uint16_t tcp_port = plc.port(0, 1);
  std::cout << "simulator listening on " << plc.host() << ":" << plc.port() << " (1E binary udp)"
            << " and " << plc.host() << ":" << tcp_port << " (3E binary tcp)\n\n"
            << "--- the Kerrow control, 1E frame over UDP ---\n\n";

  Kerrow k;
  k.AcpuWait(1);
  k.InitUDP(plc.host(), plc.port(), 0);
  Tour tour(k);

  // The word buffer is indexed from 1 and is sized to 3 before filling positions 1 to 3;
  // WriteWordCmd then sends those 3 words starting at D100.
  k.ResizeWordData(3);
  k.WriteWord(1, 1234);
  // -1 and 0x7FFF exercise the sign and the top of the 16-bit range.
  k.WriteWord(2, -1);
  k.WriteWord(3, 0x7FFF);
  tour.Step("write words D100..D102 = 1234, -1, 32767", k.WriteWordCmd("D100", 3) == 1);
  const bool read_words = k.ReadWordCmd("D100", 3) == 1;
  std::ostringstream words;
  // All words read back are printed, though the check requires only the first two.
  for (int16_t i = 1; i <= k.WordCount(); ++i) words << (i > 1 ? ", " : "") << k.ReadWord(i);
  tour.Step("read words D100..D102", read_words && k.ReadWord(1) == 1234 && k.ReadWord(2) == -1,
            words.str());

  k.ResizeBitData(5);
  // Setting positions 1, 3 and 4 of 5 gives the pattern 1 0 1 1 0 at M20..M24.
  for (int16_t i : {1, 3, 4}) k.WriteBit(i, 1);
  tour.Step("write bits M20..M24 = 1 0 1 1 0", k.WriteBitCmd("M20", 5) == 1);
  const bool read_bits = k.ReadBitCmd("M20", 5) == 1;
  std::ostringstream bits;
  for (int16_t i = 1; i <= 5; ++i) bits << (i > 1 ? " " : "") << static_cast<int>(k.ReadBit(i));
  // The check compares exactly the five printed bits with the written pattern, whatever the reply
  // carries beyond them.
  tour.Step("read bits M20..M24 (an odd count brings a pad point)",
            read_bits && bits.str() == "1 0 1 1 0", bits.str());

  // "Ravodur" is 7 characters in a 10-byte field; the read-back must equal the 7 characters.
  tour.Step("write string D200 (10 bytes) = \"Ravodur\"",
            k.WriteString("D200", 10, "Ravodur") == 1);
  const std::string text = k.ReadString("D200", 10);
  tour.Step("read string D200 (10 bytes)", text == "Ravodur", "\"" + text + "\"");

  std::cout << "--- the typed client, 3E frame over TCP, on the same memory ---\n\n";
  ClientOptions co;
  co.host = plc.host();
  co.port = tcp_port;
  co.frame = Frame::k3E;
  co.transport = Transport::kTcp;
  Client client(co);
  // The 3E client reads what the 1E control wrote, showing the two endpoints share one memory.
  tour.ClientStep("read words D100..D102 (written over 1E above)", [&](std::string& shown) {
    const std::vector<int16_t> w = client.ReadInt16("D100", 3);
    shown = std::to_string(w[0]) + ", " + std::to_string(w[1]) + ", " + std::to_string(w[2]);
    return w[0] == 1234 && w[1] == -1;
  });
  // Each 32-bit value spans two words, so the float at D302 follows the two words of the int32 at
  // D300.
  tour.ClientStep("write int32 D300 = -100000 and float D302 = 1.5, read them back",
                  [&](std::string& shown) {
                    client.WriteInt32("D300", std::vector<int32_t>{-100000});
                    client.WriteFloat("D302", std::vector<float>{1.5f});
                    const int32_t i = client.ReadInt32("D300", 1)[0];
                    const float f = client.ReadFloat("D302", 1)[0];
                    std::ostringstream v;
                    v << i << ", " << f;
                    shown = v.str();
                    return i == -100000 && f == 1.5f;
                  });
  tour.ClientStep("random read D100, M16 (M16..M31 as a word), D300 in one request",
                  [&](std::string& shown) {
                    // The first list is read as words and the second as double words; the double
                    // word is cast to int32_t to compare with the -100000 written above.
                    const RandomReadResult r = client.ReadRandom({"D100", "M16"}, {"D300"});
                    shown = std::to_string(r.words[0]) + ", " + std::to_string(r.words[1]) + ", " +
                            std::to_string(static_cast<int32_t>(r.dwords[0]));
                    return r.words[0] == 1234 && static_cast<int32_t>(r.dwords[0]) == -100000;
                  });
  tour.ClientStep("CPU model", [&](std::string& shown) {
    const CpuModel m = client.ReadCpuModel();
    char code[8];
    std::snprintf(code, sizeof(code), "%04X", m.code);
    shown = m.name + ", code " + code;
    // This step passes only if the simulator names itself "RAVODUR-SIM".
    return m.name == "RAVODUR-SIM";
  });
  // The client is closed before the simulator stops.
  client.Close();

  plc.Stop();
  std::cout << "demo: " << tour.passed() << " of " << tour.steps()
            << " exchanges succeeded against the simulator at " << plc.host() << ":" << plc.port()
            << " (1E udp) and :" << tcp_port << " (3E tcp)" << std::endl;
  // Exit status 0 only when every exchange passed, 1 otherwise.
  return tour.passed() == tour.steps() ? 0 : 1;
}

}  // namespace ravodur::cli
