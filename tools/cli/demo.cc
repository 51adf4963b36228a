// ravodur demo: the simulator in-process, and the control exchanging words,
// bits and a string with it, frame by frame.
#include <iostream>
#include <sstream>

#include "ravodur/kerrow.h"
#include "sim/simulator.h"
#include "tools/cli/args.h"
#include "tools/cli/sim_command.h"

namespace ravodur::cli {

const char kDemoHelp[] =
    "usage: ravodur demo\n"
    "Starts the PLC simulator on a free loopback port, then writes and reads\n"
    "back words, bits and a string through the control, showing each request\n"
    "and reply as hex and the values.\n";

namespace {

std::string Spaced(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += (i ? " " : "") + hex.substr(i, 2);
  return out;
}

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
      std::cout << "  FAILED   " << k_.UDPErrn() << " " << k_.UDPErrm() << "\n";
    } else if (!values.empty()) {
      std::cout << "  values   " << values << "\n";
    }
    std::cout << "\n";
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
  o.port = 0;
  sim::Simulator plc(o);
  plc.Start();
  std::cout << "simulator listening on " << plc.host() << ":" << plc.port() << "\n\n";

  Kerrow k;
  k.AcpuWait(1);
  k.InitUDP(plc.host(), plc.port(), 0);
  Tour tour(k);

  k.ResizeWordData(3);
  k.WriteWord(1, 1234);
  k.WriteWord(2, -1);
  k.WriteWord(3, 0x7FFF);
  tour.Step("write words D100..D102 = 1234, -1, 32767", k.WriteWordCmd("D100", 3) == 1);
  const bool read_words = k.ReadWordCmd("D100", 3) == 1;
  std::ostringstream words;
  for (int16_t i = 1; i <= k.WordCount(); ++i) words << (i > 1 ? ", " : "") << k.ReadWord(i);
  tour.Step("read words D100..D102", read_words && k.ReadWord(1) == 1234 && k.ReadWord(2) == -1,
            words.str());

  k.ResizeBitData(5);
  for (int16_t i : {1, 3, 4}) k.WriteBit(i, 1);
  tour.Step("write bits M20..M24 = 1 0 1 1 0", k.WriteBitCmd("M20", 5) == 1);
  const bool read_bits = k.ReadBitCmd("M20", 5) == 1;
  std::ostringstream bits;
  for (int16_t i = 1; i <= 5; ++i) bits << (i > 1 ? " " : "") << static_cast<int>(k.ReadBit(i));
  tour.Step("read bits M20..M24 (an odd count brings a pad point)",
            read_bits && bits.str() == "1 0 1 1 0", bits.str());

  tour.Step("write string D200 (10 bytes) = \"Ravodur\"",
            k.WriteString("D200", 10, "Ravodur") == 1);
  const std::string text = k.ReadString("D200", 10);
  tour.Step("read string D200 (10 bytes)", text == "Ravodur", "\"" + text + "\"");

  plc.Stop();
  std::cout << "demo: " << tour.passed() << " of " << tour.steps()
            << " exchanges succeeded against the simulator at " << plc.host() << ":" << plc.port()
            << std::endl;
  return tour.passed() == tour.steps() ? 0 : 1;
}

}  // namespace ravodur::cli
