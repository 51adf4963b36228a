// The ravodur program, run as a user runs it, against the simulator or a
// scripted peer: output, exit codes, bad input with nothing sent, the trace,
// watch on a pseudo-terminal and in logs, help, completion, man page and the
// README's examples.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <tuple>

#include "tests/fakes.h"
#include "tests/loopback_port.h"
#include "tests/run_program.h"
#include "tests/running_simulator.h"
#include "tests/udp_peer.h"

namespace ravodur {
namespace {

using testing::ProgramResult;
using testing::PtyProgram;

// The tool under test, at the path the build gives; tests that must not be aimed at the fixture's
// simulator call RunProgram with it directly instead of Run.
const std::string kProgram = RAVODUR_CLI_PATH;
// A timestamp with milliseconds and a numeric UTC offset, the form each watch JSON line and CSV
// row starts with.
const std::string kIso = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";

// The whole file as a string; a file that cannot be opened gives an empty one, which the man page
// test asserts against.
std::string Contents(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts overlapping matches too, since the search resumes one past the last hit: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A peer that answers request i with replies[min(i, last)]; "" leaves it
// unanswered.
std::unique_ptr<testing::UdpPeer> ScriptedPlc(std::vector<std::string> replies) {
  // The counter sits outside the handler, shared by all its copies, and is atomic so bumping it
  // needs no lock on whichever thread the peer calls the handler from.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return std::make_unique<testing::UdpPeer>(
      [replies, next](const testing::UdpPeer::Request& r, const testing::UdpSocket& s) {
        // fetch_add returns the count before the bump and min holds the index at the last reply,
        // so {ok, refused} answers ok once, then refused to the second request and every later
        // one; replies must not be empty, as size() - 1 would wrap.
        const size_t i = std::min(next->fetch_add(1), replies.size() - 1);
        // An empty reply sends nothing, leaving that request to time out.
        if (!replies[i].empty()) s.SendTo(testing::Bytes(replies[i]), r.from, r.from_len);
      });
}

std::string At(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// The simulator as 'ravodur sim' starts it (3E binary UDP, the tool's
// defaults), on a port the kernel picks.
sim::SimulatorOptions AsSim() {
  // OnAnyPort gives the options on a kernel-chosen port; only the frame is changed, to 3E.
  auto o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  return o;
}

class Cli : public ::testing::Test {
 protected:
  // Every Cli test starts with this default simulator, whose request count starts from zero; a
  // test may replace it through Serve.
  void SetUp() override { Serve(AsSim()); }

  // Replacing plc destroys the previous simulator, and target follows the new one's port.
  void Serve(sim::SimulatorOptions o) {
    plc = testing::StartSimulator(std::move(o));
    target = At(plc->port());
  }

  // Runs the program aimed at the simulator, unless args aim it elsewhere:
  // --plc goes last, or first when "--" ends the options.
  ProgramResult Run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    // Already aimed when --plc is among the arguments or RAVODUR_PLC is given in the environment.
    const bool aimed = std::find(args.begin(), args.end(), "--plc") != args.end() ||
                       std::any_of(env.begin(), env.end(), [](const std::string& e) {
                         return e.starts_with("RAVODUR_PLC=");
                       });
    if (!aimed) {
      const bool ends_options = std::find(args.begin(), args.end(), "--") != args.end();
      // With "--" present, --plc goes first, since after "--" it would be taken as an argument;
      // otherwise it is appended after the command's own arguments.
      args.insert(ends_options ? args.begin() : args.end(), {"--plc", target});
    }
    return testing::RunProgram(kProgram, args, env);
  }

  std::unique_ptr<sim::Simulator> plc;
  std::string target;
};

TEST_F(Cli, WordsRoundTripInHumanAndJsonForm) {
  ProgramResult r = Run({"write", "D100", "1", "-2", "65535"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote 3 word(s) from D100\n");
  // -2 is stored as its 16-bit two's complement.
  EXPECT_EQ(plc->Word('D', 101), 0xFFFE);

  r = Run({"read", "D100", "3", "--hex"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 65535 and -1 are the same word, 0xFFFF, so the read shows it signed and, with --hex, in hex.
  EXPECT_EQ(r.out, "D100\t1\t0x0001\nD101\t-2\t0xFFFE\nD102\t-1\t0xFFFF\n");

  // --json puts the frames as unspaced hex in the JSON, --trace the same bytes spaced on standard
  // error, -> for the request and <- for the reply; the reply ends in 01 00 FE FF, the words 1 and
  // 0xFFFE low byte first.
  r = Run({"read", "D100", "2", "--json", "--trace"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"ok\": true, \"address\": \"D100\", \"values\": [1, -2], "
            "\"tx\": \"500000FFFF03000C00040001040000640000A80200\", "
            "\"rx\": \"D00000FFFF0300060000000100FEFF\"}\n");
  EXPECT_EQ(r.err,
            "-> 50 00 00 FF FF 03 00 0C 00 04 00 01 04 00 00 64 00 00 A8 02 00\n"
            "<- D0 00 00 FF FF 03 00 06 00 00 00 01 00 FE FF\n");

  plc->SetWord('D', 7, 0x1234);
  r = Run({"write", "W1F", "0x7FFF", "--json"});
  // The JSON of a write carries no values field.
  EXPECT_EQ(r.out.find("\"values\""), std::string::npos) << "a write has no values";
  EXPECT_EQ(plc->Word('W', 0x1F), 0x7FFF);

  plc->SetBit('M', 16, true);
  r = Run({"read", "M0", "2"});
  // Read as words, each word of M holds 16 points, so the second word starts at M16; M16 set is
  // bit 0 of that word, which reads 1.
  EXPECT_EQ(r.out, "M0\t0\nM16\t1\n") << "a word of a bit device holds 16 points";
}

TEST_F(Cli, BitsAndStrings) {
  ProgramResult r = Run({"write-bits", "X1E", "1", "0", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Run({"read-bits", "X1E", "3"});
  // X is numbered in hex, so from X1E the three points are X1E, X1F and X20; the pad point an odd
  // count brings along is not printed.
  EXPECT_EQ(r.out, "X1E\t1\nX1F\t0\nX20\t1\n") << "the pad point is not shown";

  // Six bytes for five characters; the half-width kana are among the characters with a byte each,
  // unlike the 日本 refused further down.
  r = Run({"write-string", "D10", "6", "ｶﾅ ok"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Run({"read-string", "D10", "6", "--json"});
  EXPECT_EQ(r.status, 0);
  // Only the start is compared, since the trace fields follow the text.
  EXPECT_EQ(r.out.rfind("{\"ok\": true, \"address\": \"D10\", \"text\": \"ｶﾅ ok\", ", 0), 0u)
      << r.out;
}

// Every address the tool accepts reaches exactly the device and head typed,
// and the success message names that address.
TEST_F(Cli, WhatSucceedsReachesTheAddressTyped) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    char device;
    uint32_t head;
  };
  // Leading zeros are dropped (D0099 is D99), and the hex devices W, X and B take their number in
  // either case and print it upper case: W1f is W1F.
  const Case cases[] = {
      {{"write", "D0099", "12"}, "wrote 1 word(s) from D99\n", 'D', 99},
      {{"write", "R32767", "13"}, "wrote 1 word(s) from R32767\n", 'R', 32767},
      {{"write", "WFFFF", "14"}, "wrote 1 word(s) from WFFFF\n", 'W', 0xFFFF},
      {{"write", "W1f", "15"}, "wrote 1 word(s) from W1F\n", 'W', 0x1F},
      {{"write-bits", "X1F", "1"}, "wrote 1 bit(s) from X1F\n", 'X', 0x1F},
      {{"write-bits", "B10", "1"}, "wrote 1 bit(s) from B10\n", 'B', 0x10},
      {{"write-bits", "M20", "1"}, "wrote 1 bit(s) from M20\n", 'M', 20},
  };
  for (const Case& c : cases) {
    const ProgramResult r = Run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.out);
    const bool bits = c.args[0] == "write-bits";
    // Each case's value is its argument after the address, compared with the bit for write-bits
    // and with the word otherwise.
    EXPECT_EQ(bits ? plc->Bit(c.device, c.head) : plc->Word(c.device, c.head),
              std::stoul(c.args[2]))
        << c.args[1];
  }
}

// Addresses a lenient reading would take for another device, words of a bit
// device off its 16-point boundary, bit commands on word devices: exit 2
// with the reason, and nothing sent.
TEST_F(Cli, BadAddressesAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Device numbers follow each device's radix, D and M decimal, X, W and B hex, with nothing else
  // allowed; D16777216, one past D16777215, is refused; a word of a bit device has to start on a
  // multiple of 16 points, M16 in decimal or X10 in hex.
  const Case cases[] = {
      {{"write", "D1F", "123"}, "ravodur: D1F is not a D address: D numbers are decimal\n"},
      {{"write", "D10 0", "1"}, "ravodur: \"D10 0\" is not a D address: D numbers are decimal\n"},
      {{"write", "M1O", "1"}, "ravodur: M1O is not an M address: M numbers are decimal\n"},
      {{"write-bits", "XG", "1"}, "ravodur: XG is not an X address: X numbers are hexadecimal\n"},
      {{"write-bits", "Y", "1"},
       "ravodur: Y is not a Y address: a number must follow the device name (Y0)\n"},
      {{"write", "D-5", "1"}, "ravodur: D-5 is not a D address: D numbers are decimal\n"},
      {{"write", "D1.G", "1"},
       "ravodur: D1.G is not a bit of a word: the bit after the dot is one hex digit, 0 to F\n"},
      {{"read", "M1.1"}, "ravodur: M1.1 is not a bit of a word: M is a bit device\n"},
      {{"read-bits", "D1.5", "1"}, "ravodur: D1.5 is not a D address: D numbers are decimal\n"},
      {{"write", "D1e3", "1"}, "ravodur: D1e3 is not a D address: D numbers are decimal\n"},
      {{"write", "D0x10", "1"}, "ravodur: D0x10 is not a D address: D numbers are decimal\n"},
      {{"read", "D16777216", "1"},
       "ravodur: D16777216 is past the last D address accepted here, D16777215\n"},
      {{"read", "M5", "2"},
       "ravodur: M5 is not on a 16-point boundary: the words of M start at M0, M16...; give "
       "--type bit (or read-bits) for bit points\n"},
      {{"write", "X1F", "1"},
       "ravodur: X1F is not on a 16-point boundary: the words of X start at X10, X20...; give "
       "--type bit (or read-bits) for bit points\n"},
      {{"watch", "B3", "1", "--count", "1"},
       "ravodur: B3 is not on a 16-point boundary: the words of B start at B0, B10...; give "
       "--type bit (or read-bits) for bit points\n"},
      {{"read", "D0", "M5", "TN3"},
       "ravodur: M5 is not on a 16-point boundary: the words of M start at M0, M16...; give "
       "--type bit (or read-bits) for bit points\n"},
      {{"read", "d100", "1"},
       "ravodur: d100 is not an address: device names are upper case (D100)\n"},
      {{"read-bits", "D0", "1"},
       "ravodur: D0 is a word device: this command takes a bit device (M, X, Y, B...)\n"},
      {{"watch", "W0", "1", "--bits"},
       "ravodur: W0 is a word device: --bits takes a bit device (M, X, Y, B...)\n"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    // A refused command prints nothing on standard output.
    EXPECT_EQ(r.out, "");
  }
  // The count started at zero with this test's simulator, so zero shows no case reached it.
  EXPECT_EQ(plc->requests(), 0u) << "bad input sends nothing";
}

// D100.3 is bit 3 of the word D100: read alone, and written only when the
// user accepts that the whole word is read and written back.
TEST_F(Cli, ABitOfAWordIsReadAndWrittenAlone) {
  // 0x8001 has bits 0 and 15 set and bit 3 clear.
  plc->SetWord('D', 100, 0x8001);
  ProgramResult r = Run({"read", "D100.3"});
  EXPECT_EQ(r.out, "D100.3\t0\n") << r.err;
  r = Run({"write", "D100.3", "1", "--read-modify-write"});
  EXPECT_EQ(r.out, "wrote 1 bit(s) from D100.3\n") << r.err;
  // Bit 3 set: 0x8001 | 0x0008 is 0x8009, with bits 0 and 15 kept.
  EXPECT_EQ(plc->Word('D', 100), 0x8009) << "bit 3 set, the others kept";
  // The bit after the dot is one hex digit, so F is bit 15, set since the start.
  r = Run({"read", "D100.F", "--json"});
  EXPECT_EQ(r.out.rfind("{\"ok\": true, \"address\": \"D100.F\", \"values\": [1], ", 0), 0u)
      << r.out;
  r = Run({"write", "D100.0", "0", "--read-modify-write"});
  // Clearing bit 0 turns 0x8009 into 0x8008.
  EXPECT_EQ(plc->Word('D', 100), 0x8008);

  // From here every case is refused, so the request count and D100 must stay as they are.
  const uint64_t sent = plc->requests();
  // Without --read-modify-write the tool will not rewrite the whole word, and a bit takes exactly
  // one value of 0 or 1, a count of 1, no --type and no place in a random read.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"write", "D100.3", "1"},
       "ravodur: writing D100.3 rewrites the whole word D100, overwriting a change another "
       "device makes in between: give --read-modify-write to do so\n"},
      {{"write", "D100.3", "1", "0", "--read-modify-write"},
       "ravodur: D100.3 is one bit: give one BIT, 0 or 1\n"},
      {{"write", "D100.3", "2", "--read-modify-write"}, "ravodur: a bit must be 0 or 1, not '2'\n"},
      {{"read", "D100.3", "2"}, "ravodur: D100.3 is one bit: COUNT must be 1, not 2\n"},
      {{"read", "D100.3", "--type", "int32"},
       "ravodur: D100.3 is one bit: it does not go with --type int32\n"},
      {{"read", "D100.3", "D200"}, "ravodur: a random read reads words: D100.3 is one bit\n"},
      {{"write", "D100", "1", "--read-modify-write"},
       "ravodur: --read-modify-write goes with a bit of a word: D100.3\n"},
  };
  for (const auto& [args, err] : refused) {
    r = Run(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_EQ(r.err, err);
  }
  EXPECT_EQ(plc->requests(), sent) << "nothing sent";
  EXPECT_EQ(plc->Word('D', 100), 0x8008);
}

TEST_F(Cli, OtherBadInputExitsTwoWithAClearMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string in_err;
  };
  // Each case is refused before any request: values and counts out of range, numbers with spaces,
  // signs or exponents, options unknown, misplaced or given twice, a bad --plc or --timeout; a
  // 70-character host label under the reserved .invalid name cannot resolve, which also exits 2,
  // as error 1003.
  const Case cases[] = {
      {{"write", "D0", "70000"}, "VALUE must be from -32768 to 65535"},
      {{"write", "D0", " 5"}, "VALUE must be a whole number"},
      {{"read", "D0", "three"}, "COUNT must be a whole number"},
      {{"read", "D0", "+1"}, "COUNT must be a whole number"},
      {{"read", "D0", "0"}, "COUNT must be from 1 to 960"},
      {{"write-bits", "M0", "2"}, "a bit must be 0 or 1"},
      {{"read"}, "usage: ravodur read ADR [COUNT|ADR...]"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"read", "D0", "1", "--bogus"}, "unknown option --bogus"},
      {{"read", "D0", "1", "--count", "2"}, "read does not take --count"},
      {{"read", "D0", "1", "--wait", "1e3"}, "--wait must be a number of seconds"},
      {{"read", "D0", "1", "--wait", "9000"}, "--wait must be from 0 to 8191"},
      {{"read", "D0", "1", "--plc", "nohost:"}, "--plc: the port must be from 1 to 65535"},
      {{"read", "D0", "1", "--plc", std::string(70, 'a') + ".invalid:5000"}, "error 1003"},
      {{"read", "D0", "1", "--timeout", "250"}, "--timeout needs a unit: 250ms or 250s"},
      {{"read", "D0", "1", "--timeout", "2m"}, "--timeout must be a time with its unit"},
      {{"read", "D0", "1", "--timeout", "61s"}, "--timeout must be from 1ms to 60s, not 61s"},
      {{"read", "D0", "1", "--timeout", "0.4ms"}, "--timeout must be from 1ms to 60s"},
      {{"read", "D0", "1", "--timeout", "1s", "--wait", "1"}, "--timeout and --wait both"},
      {{"--frame", "3E", "read", "D0", "1", "--frame", "4E"}, "--frame is given twice"},
      {{"read", "D0", "1", "--type", "int16", "--type", "int32"}, "--type is given twice"},
      {{"read", "D0", "1", "--plc", "127.0.0.1:1", "--plc", "127.0.0.1:2"}, "--plc is given twice"},
  };
  for (const auto& c : cases) {
    const ProgramResult r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
  }
  // A fresh simulator, so zero requests means none of the cases sent anything.
  EXPECT_EQ(plc->requests(), 0u) << "bad input sends nothing";
}

TEST_F(Cli, TheVariableIsNamedWhenItIsWrong) {
  // Errors of the variable name it, as --plc would be named: port 0, a missing colon, and a name
  // looked up in a PLC file that cannot be read.
  const std::pair<std::string, std::string> cases[] = {
      {"RAVODUR_PLC=127.0.0.1:0", "ravodur: RAVODUR_PLC: the port must be from 1 to 65535"},
      {"RAVODUR_PLC=[::1]5000", "ravodur: RAVODUR_PLC must be HOST:PORT"},
      {"RAVODUR_PLC=garbage",
       "ravodur: error 2: RAVODUR_PLC garbage names a PLC of the PLC file: cannot read the PLC "
       "file /nonexistent/plcs.toml"},
  };
  for (const auto& [env, err] : cases) {
    // RAVODUR_PLC in env keeps Run from adding --plc, so the variable alone aims the tool.
    const ProgramResult r =
        Run({"read", "D0", "1"}, {env, "RAVODUR_CONFIG=/nonexistent/plcs.toml"});
    EXPECT_EQ(r.status, 2) << env;
    EXPECT_EQ(r.err.rfind(err, 0), 0u) << r.err;
  }
  const ProgramResult ok = Run({"read", "D0", "1"}, {"RAVODUR_PLC=" + target});
  EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST_F(Cli, OptionsGoBeforeOrAfterTheCommandAndDoubleDashEndsThem) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // Options may come before the command; after "--" everything is an argument, so -5 and --x are
  // values and --hex is one argument too many; --interval, which read does not take, and --port
  // before sim are refused.
  const Case cases[] = {
      {{"--plc", target, "read", "D0", "1"}, 0, "D0\t0\n"},
      {{"--plc=" + target, "--hex", "read", "D0", "1"}, 0, "D0\t0\t0x0000\n"},
      {{"--plc", target, "--", "read", "D0", "1"}, 0, "D0\t0\n"},
      {{"--plc", target, "write", "D5", "--", "-5"}, 0, "wrote 1 word(s) from D5\n"},
      {{"--plc", target, "write-string", "D10", "4", "--", "--x"}, 0, "wrote 4 byte(s) from D10\n"},
      {{"--plc", target, "read", "D0", "--", "1", "--hex"}, 2, ""},
      {{"--plc", target, "--interval", "1", "read", "D0", "1"}, 2, ""},
      {{"--port", "1", "sim"}, 2, ""},
  };
  for (const Case& c : cases) {
    // RunProgram directly, since each case aims itself with --plc.
    const ProgramResult r = testing::RunProgram(kProgram, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[2] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[2];
  }
  // -5 as a word is 0xFFFB.
  EXPECT_EQ(plc->Word('D', 5), 0xFFFB);
  // Text goes low byte first: "--x" in 4 bytes is '-' '-' in D10 and 'x' with a zero byte in D11.
  EXPECT_EQ(plc->Word('D', 10), '-' | ('-' << 8));
  EXPECT_EQ(plc->Word('D', 11), 'x');
}

// sim, collect and view parse their own options, by the same rules: a
// repeated option is refused, "--" ends the options. All before anything
// starts.
TEST(CliOwnParsers, RefuseRepeatsAndUnknownOptions) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"sim", "--port", "0", "--port=1"}, "ravodur: --port is given twice: give it once\n"},
      {{"sim", "--bogus"}, "ravodur: unknown option --bogus of sim (see 'ravodur sim --help')\n"},
      {{"collect", "x.toml", "--db", "a", "--db", "b"},
       "ravodur: --db is given twice: give it once\n"},
      {{"collect", "x.toml", "--bogus"},
       "ravodur: unknown option --bogus of collect (see 'ravodur collect --help')\n"},
      {{"collect", "--", "x.toml", "--check"}, "ravodur: collect takes one configuration file\n"},
      {{"view", "f.sqlite", "--seconds", "1", "--seconds", "2"},
       "ravodur: --seconds is given twice: give it once\n"},
      {{"view", "f.sqlite", "--seconds", "0"},
       "ravodur: --seconds needs a number above 0, not '0'\n"},
      {{"view", "a", "b"}, "ravodur: view takes one file\n"},
  };
  // A build without the collector says so in the help for collect; its collect and view cases are
  // then skipped and only the sim cases run.
  const bool collector =
      testing::RunProgram(kProgram, {"help", "collect"}).out.find("built without the collector") ==
      std::string::npos;
  for (const auto& [args, err] : cases) {
    if (!collector && args[0] != "sim") continue;
    const ProgramResult r = testing::RunProgram(kProgram, args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
    EXPECT_EQ(r.err, err);
  }
}

TEST_F(Cli, VersionIsTheLibrarys) {
  // --version answers even with a --plc given, printing the version the library was built with.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--plc", "x:1", "--version"}}) {
    const ProgramResult r = testing::RunProgram(kProgram, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ravodur " RAVODUR_VERSION_TEXT "\n");
  }
}

TEST_F(Cli, PlcFailuresExitOneWithTheMessageAndAnExplanation) {
  // The simulator answers every request with end code C056.
  Serve([] {
    auto o = AsSim();
    o.end_code = 0xC056;
    return o;
  }());
  ProgramResult r = Run({"read", "D0", "1"});
  EXPECT_EQ(r.status, 1);
  // The message starts with error -1 and the end code, followed by a line explaining what that end
  // code means.
  EXPECT_EQ(r.err.rfind("error -1: end code C056", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nThe PLC answered with end code C056: the request passes the device's "
                       "range.\n"),
            std::string::npos)
      << r.err;

  r = Run({"read", "D0", "1", "--json"});
  EXPECT_EQ(r.status, 1);
  // In JSON the same failure is one object with status 1, errn -1, the hint, and the end code with
  // its error information.
  EXPECT_EQ(r.out.rfind("{\"ok\": false, \"status\": 1, \"errn\": -1, \"errm\": \"", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("\"hint\": \"The PLC answered with end code C056"), std::string::npos);
  EXPECT_NE(r.out.find("\"end_code\": \"C056\", \"error_info\": {"), std::string::npos) << r.out;
}

TEST(CliFaults, NoReplyRefusedPortAndAbnormalCode) {
  testing::UdpSocket silent;
  // A bound socket that never answers; a --wait of 0.5 is reported as a 1 s limit, and the test
  // pins that wording.
  ProgramResult r = testing::RunProgram(
      kProgram, {"read", "D0", "1", "--wait", "0.5", "--plc", At(silent.port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No reply within 1 s"), std::string::npos) << r.err;

  // A closed port gives error 111, ECONNREFUSED on Linux, with status 1.
  r = testing::RunProgram(kProgram, {"read", "D0", "1", "--plc", At(testing::ClosedPort())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error 111: "), std::string::npos) << r.err;

  // The abnormal code after end code 5B reads alike in both codes.
  const std::string ascii = "815B1000";
  // The same reply in both codes, four bytes in binary and their eight hex characters in ASCII;
  // either way the JSON must show end code 5B and abnormal code 10.
  for (const auto& [code, reply] :
       {std::pair<std::string, std::vector<uint8_t>>{"binary", testing::Bytes("81 5B 10 00")},
        {"ascii", std::vector<uint8_t>(ascii.begin(), ascii.end())}}) {
    testing::UdpPeer abnormal(testing::UdpPeer::Answer(reply));
    // Aimed through RAVODUR_PLC rather than --plc.
    r = testing::RunProgram(kProgram,
                            {"read", "D0", "1", "--json", "--frame", "1E", "--code", code},
                            {"RAVODUR_PLC=" + At(abnormal.port())});
    EXPECT_EQ(r.status, 1) << code;
    EXPECT_NE(r.out.find("the PC No. is not this station's"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"end_code\": \"5B\", \"abnormal_code\": \"10\""), std::string::npos)
        << r.out;
  }
}

// A write split into several requests that fails part-way says how much the
// PLC took: those values are in its memory.
TEST(CliFaults, AWriteThatFailsPartWaySaysWhatWasWritten) {
  // 1E only, so the long write is split into 1E-sized requests.
  auto o = testing::OnAnyPort();
  o.frame = sim::Frame::k1E;
  const auto plc = testing::StartSimulator(o);
  std::vector<std::string> args = {"write",   "D65236", "--type", "int32",
                                   "--frame", "1E",     "--plc",  At(plc->port())};
  // 1E writes 256 words a request: the first 128 values fit below D65492,
  // the rest run past the simulator's 65,536 points of D.
  for (int i = 1; i <= 200; ++i) args.push_back(std::to_string(i));
  // 200 int32 values are 400 words from D65236; the first request takes 256 words, D65236 to
  // D65491, which is 128 values, and the second would start at D65492 and run past D65535, the
  // last of the simulator's 65,536 points.
  ProgramResult r = testing::RunProgram(kProgram, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the first 128 int32 value(s) from the address given were written"),
            std::string::npos)
      << r.err;
  // The JSON gives the same count as a number.
  args.push_back("--json");
  r = testing::RunProgram(kProgram, args);
  EXPECT_NE(r.out.find("\"written\": 128"), std::string::npos) << r.out;
}

// With --json, whatever ends the program with status 2 is one JSON object on
// standard output too.
TEST_F(Cli, JsonErrorsCarryTheStatusNumberMessageAndHint) {
  struct Case {
    std::vector<std::string> args;
    int errn;
    std::string in_errm;
    std::string in_hint;
  };
  // Each case ends with status 2 as one JSON line: errn -1 for refused input, 1003 for a host that
  // does not resolve, 98 (EADDRINUSE on Linux) for a local port the simulator already holds.
  const Case cases[] = {
      {{"read", "D16777216", "1", "--json"}, -1, "past the last D address", "nothing was sent"},
      {{"--json", "read"}, -1, "usage: ravodur read", "nothing was sent"},
      {{"read", "D0", "1", "--json", "--bogus"}, -1, "unknown option --bogus", "nothing was sent"},
      {{"read", "D0", "1", "--json", "--plc", std::string(70, 'a') + ".invalid:5000"},
       1003,
       "cannot resolve",
       "did not resolve"},
      {{"read", "D0", "1", "--json", "--local-port", std::to_string(plc->port())},
       98,
       "Address already in use",
       "local port"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.in_errm;
    const std::string head =
        "{\"ok\": false, \"status\": 2, \"errn\": " + std::to_string(c.errn) + ", \"errm\": \"";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    // Exactly one newline: the whole error is one object on one line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_NE(r.out.find(c.in_errm), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.in_hint), std::string::npos) << r.out;
    // No PLC answered, so the end code is null.
    EXPECT_NE(r.out.find("\"end_code\": null}"), std::string::npos) << r.out;
  }
}

TEST_F(Cli, TextsThatWouldNotBeStoredAsTypedAreRefusedUnlessAllowed) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_err;
    // What D200 holds after the case; the cases run in order, and the first two are refused and
    // leave it 0.
    uint16_t d200;  // what D200 holds afterwards
  };
  // SIZE counts bytes: "toolong" has 7 and does not fit 2, 日本 has no byte at all; --truncate keeps
  // "to", --replace stores each such character as '?', low byte first.
  const Case cases[] = {
      {{"write-string", "D200", "2", "toolong"}, 2, "the text has 7 characters and SIZE is 2", 0},
      {{"write-string", "D200", "4", "日本"}, 2, "2 character(s) with no byte", 0},
      {{"write-string", "D200", "2", "toolong", "--truncate"},
       0,
       "storing the first 2 of 7",
       't' | ('o' << 8)},
      {{"write-string", "D200", "4", "日本", "--replace"},
       0,
       "storing 2 character(s) as '?'",
       '?' | ('?' << 8)},
      {{"write-string", "D200", "2", "ab"}, 0, "", 'a' | ('b' << 8)},
  };
  for (const Case& c : cases) {
    const ProgramResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[3];
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    EXPECT_EQ(plc->Word('D', 200), c.d200) << c.args[3];
  }
}

TEST_F(Cli, AWaitThatBecomesTenSecondsIsWarnedOf) {
  // A wait of 0.25 s or less, 0 included, is warned of as becoming 10 s; 0.3 and above are kept
  // without a warning.
  const std::pair<std::string, bool> cases[] = {
      {"0.25", true}, {"0.2", true}, {"0", true}, {"0.3", false}, {"1", false}, {"5", false},
  };
  for (const auto& [wait, warns] : cases) {
    const ProgramResult r = Run({"read", "D0", "1", "--wait", wait});
    EXPECT_EQ(r.status, 0) << wait;
    EXPECT_EQ(r.err.find("waits 10 s for a reply") != std::string::npos, warns) << wait << r.err;
  }
  const ProgramResult help = testing::RunProgram(kProgram, {"read", "--help"});
  EXPECT_NE(help.out.find("0.25 or less waits 10 s"), std::string::npos) << help.out;
}

TEST_F(Cli, TraceMarksLateRepliesAndCountsStrangers) {
  // The simulator sends each reply twice.
  Serve([] {
    auto o = AsSim();
    o.duplicate = true;
    return o;
  }());
  // Three polls, 0.1 s apart, each traced.
  ProgramResult r = Run({"watch", "D0", "1", "--count", "3", "--interval", "0.1", "--trace"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each request's own reply. Its duplicate is marked when it comes while
  // the command still reads its socket; one that comes later meets that
  // socket closed and is never seen. Never a second reply unmarked.
  const std::string request = "-> 50 00 00 FF FF 03 00 0C 00 04 00 01 04 00 00 00 00 00 A8 01 00\n";
  // The reply to a one-word read of D0, which holds 0.
  const std::string reply = "<- D0 00 00 FF FF 03 00 04 00 00 00 00 00";
  // Each of the three requests is followed at once by its reply, exactly once.
  EXPECT_EQ(Occurrences(r.err, request + reply + "\n"), 3u) << r.err;
  // No reply line comes twice in a row: a duplicate, where seen, is marked rather than traced as a
  // reply.
  EXPECT_EQ(Occurrences(r.err, reply + "\n" + reply + "\n"), 0u) << r.err;

  // A reply that comes after its command gave up goes to the socket that
  // command sent from, closed by then: the next command never sees it.
  Serve([] {
    auto o = AsSim();
    // Replies come 1.5 s late, after the 0.5 s wait, and polls are 2 s apart.
    o.delay_ms = 1500;
    return o;
  }());
  // Both polls give up: the first late reply reaches a socket closed by then, and the second poll
  // ends before its reply would come.
  r = Run({"watch", "D0", "1", "--count", "2", "--interval", "2", "--wait", "0.5", "--trace"});
  EXPECT_EQ(r.status, 1);
  // The same request with the --wait of 0.5 these commands carry; it differs from request above in
  // one field, 02 00 against 04 00.
  const std::string half_second =
      "-> 50 00 00 FF FF 03 00 0C 00 02 00 01 04 00 00 00 00 00 A8 01 00\n";
  EXPECT_EQ(Occurrences(r.err, half_second), 2u) << r.err;
  // No reply is traced at all.
  EXPECT_EQ(r.err.find("<- D0"), std::string::npos) << r.err;

  Serve([] {
    auto o = AsSim();
    // The simulator replies from an address or port other than the one the request went to.
    o.stray_reply = true;
    return o;
  }());
  r = Run({"read", "D0", "1", "--wait", "0.5", "--trace"});
  EXPECT_EQ(r.status, 1);
  // The foreign datagram is dropped and counted, and the read still fails for want of a reply.
  EXPECT_NE(r.err.find(half_second +
                       "<- dropped 1 datagram from an address or port other than the PLC's\n"),
            std::string::npos)
      << r.err;
}

TEST_F(Cli, ReadStringEscapesControlBytesOnATerminalOnly) {
  // "A", ESC "[2J", a backslash, the C1 byte 85, "z"
  const uint16_t words[] = {'A' | 0x1B << 8, '[' | '2' << 8, 'J' | '\\' << 8, 0x85 | 'z' << 8, 0};
  // Low byte first: 'A' then ESC, '[' then '2', 'J' then '\\', 0x85 then 'z', and a zero word
  // ending the text.
  for (uint32_t i = 0; i < 5; ++i) plc->SetWord('D', 300 + i, words[i]);

  PtyProgram terminal(kProgram, {"read-string", "D300", "10", "--plc", target});
  EXPECT_EQ(terminal.Wait(), 0);
  // On a terminal, ESC and 0x85 are shown as \x escapes and the backslash is doubled, so stored
  // control bytes are shown rather than acted on; the pty turns \n into \r\n.
  EXPECT_EQ(terminal.output(), "A\\x1B[2J\\\\\\x85z\r\n");

  const ProgramResult piped = Run({"read-string", "D300", "10"});
  // Piped, the bytes go out unescaped, 0x85 as its UTF-8 form C2 85.
  EXPECT_EQ(piped.out, "A\x1b[2J\\\xC2\x85z\n") << "redirected, the text is as stored";
}

TEST(CliWatch, ExitStatusIsThatOfTheLastPoll) {
  // A 1E reply with the value 7, and a refusal with end code 58.
  const std::string ok = "81 00 07 00";
  const std::string refused = "81 58";
  struct Case {
    std::vector<std::string> replies;
    int status;
  };
  const Case cases[] = {
      {{ok}, 0},
      {{refused}, 1},
      {{ok, refused}, 1},
      {{refused, ok}, 0},
  };
  for (const Case& c : cases) {
    const auto peer = ScriptedPlc(c.replies);
    const ProgramResult r =
        testing::RunProgram(kProgram, {"watch", "D0", "1", "--count", "2", "--interval", "0",
                                       "--frame", "1E", "--plc", At(peer->port())});
    // The status follows the second of the two polls: {refused, ok} exits 0, {ok, refused} exits
    // 1.
    EXPECT_EQ(r.status, c.status) << r.out;
    // Both polls print a line, failed or not.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  }
}

TEST_F(Cli, WatchPrintsOneLinePerPollWhenNotATerminal) {
  plc->SetBit('M', 1, true);
  const ProgramResult r = Run({"watch", "M0", "3", "--bits", "--interval", "0", "--count", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  // Not a terminal: one plain line per poll, no escape sequences.
  EXPECT_NE(r.out.find(" M0=0 M1=1 M2=0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(Cli, WatchJsonAndLogsKeepEveryPollWithItsTime) {
  plc->SetWord('D', 1, 5);
  const auto dir =
      std::filesystem::temp_directory_path() / ("ravodur_cli_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string csv = (dir / "d0.csv").string();
  const std::string jsonl = (dir / "d0.jsonl").string();

  // The poll lines go to standard output and, the same, to the --jsonl file; the CSV log gets a
  // row per poll.
  ProgramResult r = Run({"watch", "D0", "2", "--count", "2", "--interval", "0", "--json", "--log",
                         csv, "--jsonl", jsonl});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string good_line = "\\{\"time\": \"" + kIso +
                                "\", \"ok\": true, \"values\": \\[0, 5\\], \"addresses\": "
                                "\\[\"D0\", \"D1\"\\], \"type\": \"int16\"\\}\n";
  EXPECT_TRUE(std::regex_match(r.out, std::regex("(" + good_line + "){2}"))) << r.out;
  EXPECT_EQ(Contents(jsonl), r.out) << "--jsonl holds the same lines";

  // A failing poll, appended to the same files.
  const auto refusing = ScriptedPlc({"81 58"});
  // The log files kept from the run above are appended to.
  r = Run({"watch", "D0", "2", "--count", "1", "--log", csv, "--jsonl", jsonl, "--plc",
           At(refusing->port()), "--frame", "1E"});
  EXPECT_EQ(r.status, 1);
  // The header is written once; the failed poll's row has ok 0, empty values and the error quoted.
  const std::regex csv_rows("time,ok,D0,D1,error\n(" + kIso + ",1,0,5,\n){2}" + kIso +
                            ",0,,,\"end code 58\"\n");
  EXPECT_TRUE(std::regex_match(Contents(csv), csv_rows)) << Contents(csv);
  EXPECT_NE(Contents(jsonl).find("\"ok\": false, \"errn\": -1"), std::string::npos);
  // last_ok is null: this second watch never had a good poll.
  EXPECT_NE(
      Contents(jsonl).find("\"error\": \"end code 58\", \"end_code\": \"58\", \"last_ok\": null, "
                           "\"addresses\": [\"D0\", \"D1\"], \"type\": \"int16\"}"),
      std::string::npos)
      << Contents(jsonl);
  std::filesystem::remove_all(dir);

  // A log file that cannot be opened is refused with status 2.
  r = Run({"watch", "D0", "1", "--log", "/nonexistent/dir/x.csv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot open the log file /nonexistent/dir/x.csv"), std::string::npos);
}

// The frames a terminal shows: the text between one "go home" and the next.
std::vector<std::string> Frames(const std::string& output) {
  // Each frame runs from one cursor-home sequence to the next; the text after the last one is left
  // out.
  std::vector<std::string> frames;
  size_t at = output.find("\x1b[H");
  while (at != std::string::npos) {
    const size_t next = output.find("\x1b[H", at + 1);
    if (next == std::string::npos) break;
    frames.push_back(output.substr(at, next - at));
    at = next;
  }
  return frames;
}

TEST_F(Cli, WatchRedrawsInPlaceFittedToTheTerminal) {
  plc->SetWord('D', 49, 49);
  // A 20-row, 80-column pseudo-terminal; 50 words polled every 0.05 s.
  PtyProgram watch(kProgram, {"watch", "D0", "50", "--interval", "0.05", "--plc", target}, 20, 80);
  ASSERT_TRUE(watch.ReadUntil([](const std::string& s) { return Frames(s).size() >= 2; }))
      << watch.output();
  // Changed only after two frames, so a later frame shows it as a change.
  plc->SetWord('D', 1, 42);
  ASSERT_TRUE(watch.ReadUntil([](const std::string& s) {
    // A changed value is drawn in reverse video and marked with *.
    return s.find("\x1b[7m    42\x1b[0m*") != std::string::npos;
  })) << watch.output();
  const std::string out = watch.output();
  // The output starts by switching to the alternate screen and never clears the whole screen.
  EXPECT_EQ(out.rfind("\x1b[?1049h", 0), 0u) << "on the alternate screen: no scrollback";
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
  for (const std::string& frame : Frames(out)) {
    // At most 19 line breaks in 20 rows: a 20th would scroll the screen.
    EXPECT_LE(std::count(frame.begin(), frame.end(), '\n'), 19) << "never scrolls 20 rows";
    EXPECT_NE(frame.find("ravodur watch D0 x50 words"), std::string::npos) << "the header stays";
    EXPECT_NE(frame.find("D49     49"), std::string::npos) << "all 50 fit in columns";
  }
  // SIGINT ends watch with status 0; it shows the cursor again, leaves the alternate screen and
  // prints the last table on the main screen.
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(), 0);
  const std::string& end = watch.output();
  const size_t main_screen = end.find("\x1b[?25h\x1b[?1049l");
  ASSERT_NE(main_screen, std::string::npos) << "the terminal is given back";
  EXPECT_NE(end.find("D49     49", main_screen), std::string::npos) << "the last table stays";

  // 256 words cannot all show on 10 rows; those left out are counted, here 231.
  PtyProgram small(kProgram, {"watch", "D0", "256", "--count", "1", "--plc", target}, 10, 80);
  EXPECT_EQ(small.Wait(), 0);
  EXPECT_NE(small.output().find("+231 more not shown"), std::string::npos) << small.output();
}

TEST(CliWatch, ValuesGoStaleVisiblyWhenThePlcStopsAnswering) {
  // The first poll is answered with 7, every later one not at all.
  const auto plc = ScriptedPlc({"81 00 07 00", ""});
  PtyProgram watch(kProgram, {"watch", "D0", "1", "--interval", "0.1", "--wait", "0.5", "--frame",
                              "1E", "--plc", At(plc->port())});
  ASSERT_TRUE(watch.ReadUntil([](const std::string& s) {
    return s.find("FAILED: no reply within 1 s; values below are ") != std::string::npos;
  })) << watch.output();
  // The stale 7 is dimmed and followed by ?.
  EXPECT_NE(watch.output().find("D0 \x1b[2m     7?\x1b[0m"), std::string::npos)
      << "dimmed and marked" << watch.output();
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(), 1) << "the last poll failed";
}

// --- Other frames, codes and transports, through the typed client ---------

// One simulator serving every combination the tests use, on one memory.
class CliClient : public Cli {
 protected:
  void SetUp() override {
    auto o = AsSim();
    // Each listed combination becomes an extra endpoint on the same simulator; 3E binary UDP is
    // not listed because the main endpoint, from AsSim, serves it.
    for (const auto& [f, c, t] : kCombinations) o.more_endpoints.push_back({f, c, t, 0});
    Serve(std::move(o));
  }

  // "--frame 3E --code ascii --transport tcp --plc 127.0.0.1:PORT" for the
  // endpoint serving that combination.
  std::vector<std::string> Aim(const std::string& frame, const std::string& code,
                               const std::string& transport) {
    for (const sim::Endpoint& e : plc->endpoints()) {
      // Describe is matched against the three words, such as "3E ascii tcp".
      if (sim::Describe(e) == frame + " " + code + " " + transport)
        return {"--frame", frame, "--code", code, "--transport", transport, "--plc", At(e.port)};
    }
    ADD_FAILURE() << "no endpoint " << frame << " " << code << " " << transport;
    // An empty aim lets Run add the main endpoint's --plc: the command still runs, though the test
    // has already failed.
    return {};
  }

  ProgramResult RunAt(std::vector<std::string> args, const std::string& combination) {
    std::istringstream words(combination);
    std::string f, c, t;
    words >> f >> c >> t;
    const std::vector<std::string> aim = Aim(f, c, t);
    args.insert(args.end(), aim.begin(), aim.end());
    return Run(args);
  }

  static constexpr std::tuple<sim::Frame, sim::Code, sim::Transport> kCombinations[] = {
      {sim::Frame::k1E, sim::Code::kBinary, sim::Transport::kUdp},
      {sim::Frame::k3E, sim::Code::kBinary, sim::Transport::kTcp},
      {sim::Frame::k3E, sim::Code::kAscii, sim::Transport::kUdp},
      {sim::Frame::k3E, sim::Code::kAscii, sim::Transport::kTcp},
      {sim::Frame::k4E, sim::Code::kBinary, sim::Transport::kUdp},
      {sim::Frame::k4E, sim::Code::kAscii, sim::Transport::kTcp},
      {sim::Frame::k1E, sim::Code::kAscii, sim::Transport::kTcp},
  };
};

// Each row writes typed values over one combination, checks the words in
// the PLC's memory, and reads them back over another, in human and JSON form.
TEST_F(CliClient, TypedValuesRoundTripOverEveryFrameCodeAndTransport) {
  struct Case {
    std::string type;
    std::vector<std::string> values;
    std::string write_over;
    std::vector<uint16_t> words;  // D100.. afterwards
    std::string read_over;
    std::string count;
    std::string human;  // read back
    std::string json_values;
  };
  // Each type is written over one combination and read over another; words are listed as they
  // stand from D100, low word first: -100000 is 0xFFFE7960, 4294967295 is all ones and reads as
  // int32 -1, 1.5 as a float is 0x3FC00000, 0.1 as a double is 0x3FB999999999999A.
  const Case cases[] = {
      {"int32",
       {"-100000", "4294967295"},
       "1E binary udp",
       {0x7960, 0xFFFE, 0xFFFF, 0xFFFF},
       "3E binary tcp",
       "2",
       "D100\t-100000\nD102\t-1\n",
       "[-100000, -1]"},
      {"uint32",
       {"0xFFFFFFFE", "7"},
       "3E ascii udp",
       {0xFFFE, 0xFFFF, 7, 0},
       "4E binary udp",
       "2",
       "D100\t4294967294\nD102\t7\n",
       "[4294967294, 7]"},
      {"float",
       {"1.5", "-2.25e10"},
       "3E binary tcp",
       {0x0000, 0x3FC0, 0xA358, 0xD0A7},
       "1E ascii tcp",
       "2",
       "D100\t1.5\nD102\t-2.25e+10\n",
       "[1.5, -2.25e+10]"},
      {"double",
       {"0.1"},
       "4E ascii tcp",
       {0x999A, 0x9999, 0x9999, 0x3FB9},
       "3E ascii tcp",
       "1",
       "D100\t0.1\n",
       "[0.1]"},
      {"int16",
       {"-2", "0x8000"},
       "4E binary udp",
       {0xFFFE, 0x8000},
       "1E binary udp",
       "2",
       "D100\t-2\nD101\t-32768\n",
       "[-2, -32768]"},
      {"uint16",
       {"65535"},
       "1E ascii tcp",
       {0xFFFF},
       "3E binary udp",
       "1",
       "D100\t65535\n",
       "[65535]"},
      {"text",
       {"hello"},
       "3E ascii tcp",
       {'h' | 'e' << 8, 'l' | 'l' << 8, 'o'},
       "4E ascii tcp",
       "8",
       "hello\n",
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> write = {"write", "D100"};
    write.insert(write.end(), c.values.begin(), c.values.end());
    write.insert(write.end(), {"--type", c.type});
    ProgramResult r = RunAt(write, c.write_over);
    EXPECT_EQ(r.status, 0) << c.type << " " << c.write_over << ": " << r.err;
    // Each word is checked in the simulator's memory before the read back.
    for (size_t i = 0; i < c.words.size(); ++i)
      EXPECT_EQ(plc->Word('D', 100 + static_cast<uint32_t>(i)), c.words[i]) << c.type << " " << i;

    r = RunAt({"read", "D100", c.count, "--type", c.type}, c.read_over);
    EXPECT_EQ(r.status, 0) << c.type << " " << c.read_over << ": " << r.err;
    EXPECT_EQ(r.out, c.human) << c.type << " over " << c.read_over;
    if (!c.json_values.empty()) {
      r = RunAt({"read", "D100", c.count, "--type", c.type, "--json"}, c.read_over);
      // The frames follow, through the control and the client alike.
      const std::string json =
          "{\"ok\": true, \"address\": \"D100\", \"values\": " + c.json_values + ", \"tx\": \"";
      // Only the start is compared: the frames' hex follows.
      EXPECT_EQ(r.out.rfind(json, 0), 0u) << r.out;
    }
    // D100 to D103 cleared, the most any case writes, so no word of a case is left for the next
    // one.
    for (uint32_t i = 0; i < 4; ++i) plc->SetWord('D', 100 + i, 0);
  }

  // Bits and the old commands go the same way.
  ProgramResult r = RunAt({"write", "M30", "1", "0", "1", "--type", "bit"}, "4E ascii tcp");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(plc->Bit('M', 30) && !plc->Bit('M', 31) && plc->Bit('M', 32));
  r = RunAt({"read-bits", "M30", "3"}, "3E binary udp");
  EXPECT_EQ(r.out, "M30\t1\nM31\t0\nM32\t1\n");
  // --replace stores 日 as '?', which reads back beside the typed '?'.
  r = RunAt({"write-string", "D10", "4", "ｶﾅ?日", "--replace"}, "3E ascii udp");
  EXPECT_EQ(r.status, 0) << r.err;
  r = RunAt({"read-string", "D10", "4", "--json"}, "1E ascii tcp");
  EXPECT_EQ(r.out.rfind("{\"ok\": true, \"address\": \"D10\", \"text\": \"ｶﾅ??\", \"tx\": ", 0), 0u)
      << r.out;
}

TEST_F(CliClient, RandomReadsTakeSeveralAddressesInOneRequest) {
  // 0xFFFF reads as -1; M17 is bit 1 of the word from M16, so that word reads 2.
  plc->SetWord('D', 100, 0xFFFF);
  plc->SetBit('M', 17, true);
  plc->SetWord("TN", 3, 42);
  const uint64_t before = plc->requests();
  ProgramResult r = RunAt({"read", "D100", "M16", "TN3"}, "3E binary tcp");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "D100\t-1\nM16\t2\nTN3\t42\n");
  // The three addresses, of different devices, go in a single request.
  EXPECT_EQ(plc->requests(), before + 1) << "one request for all";

  // D200:D201 is 0x3FC00000, 1.5 as a float; D100:D101 becomes 0x7FC0FFFF, a NaN.
  plc->SetWord('D', 200, 0x0000);
  plc->SetWord('D', 201, 0x3FC0);
  plc->SetWord('D', 101, 0x7FC0);
  r = RunAt({"read", "D200", "D100", "--type", "float", "--json"}, "4E ascii tcp");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out.rfind(
          "{\"ok\": true, \"addresses\": [\"D200\", \"D100\"], \"values\": [1.5, \"nan\"], ", 0),
      0u)
      << "D100:D101 is FFFF 7FC0, a NaN: \"nan\" in JSON";
  r = RunAt({"read", "D200", "D100", "--type", "uint32"}, "3E ascii udp");
  // The same words as uint32: 0x3FC00000 is 1069547520 and 0x7FC0FFFF is 2143354879.
  EXPECT_EQ(r.out, "D200\t1069547520\nD100\t2143354879\n");
}

// The CPU's commands change what the simulator shows; pause and reset do
// not exist in the 1E frame and are refused before anything is sent.
TEST_F(CliClient, RunStopPauseResetAndModel) {
  struct Case {
    std::vector<std::string> args;
    std::string over;
    std::string out;
    sim::RunState state;
  };
  // The cases run in order, each from the state the last left: stop, run, pause, run --force,
  // stop, then reset, after which the simulator is in RUN; model leaves the state as it is, and
  // over 1E gives only the code.
  const Case cases[] = {
      {{"stop"}, "1E binary udp", "remote STOP done\n", sim::RunState::kStop},
      {{"run"}, "1E ascii tcp", "remote RUN done\n", sim::RunState::kRun},
      {{"pause", "--json"},
       "3E binary tcp",
       "{\"ok\": true, \"command\": \"pause\", ",
       sim::RunState::kPause},
      {{"run", "--force"}, "4E ascii tcp", "remote RUN done\n", sim::RunState::kRun},
      {{"stop"}, "3E ascii udp", "remote STOP done\n", sim::RunState::kStop},
      {{"reset"}, "4E binary udp", "remote RESET done\n", sim::RunState::kRun},
      {{"model"}, "3E binary udp", "RAVODUR-SIM\tcode 0052\n", sim::RunState::kRun},
      {{"model", "--json"},
       "4E ascii tcp",
       "{\"ok\": true, \"model\": \"RAVODUR-SIM\", \"code\": \"0052\", ",
       sim::RunState::kRun},
      {{"model"}, "1E binary udp", "code 0052\n", sim::RunState::kRun},
  };
  for (const Case& c : cases) {
    const ProgramResult r = RunAt(c.args, c.over);
    EXPECT_EQ(r.status, 0) << c.args[0] << " " << r.err;
    // JSON: the fields before the frames.
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.args[0] << " over " << c.over;
    // A human form ends in a newline and must match whole; a JSON form must end by closing a
    // string value.
    EXPECT_TRUE(c.out.ends_with("\n") ? r.out == c.out : r.out.ends_with("\"}\n")) << r.out;
    EXPECT_EQ(plc->run_state(), c.state) << c.args[0] << " over " << c.over;
  }
  const uint64_t before = plc->requests();
  for (const char* command : {"pause", "reset"}) {
    // Run aims at the main endpoint, but --frame 1E is refused first, since 1E has no pause or
    // reset.
    const ProgramResult r = Run({command, "--frame", "1E"});
    EXPECT_EQ(r.status, 2) << command;
    EXPECT_NE(r.err.find("1E has no remote "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("give --frame 3E or 4E"), std::string::npos) << r.err;
  }
  EXPECT_EQ(plc->requests(), before);
}

// Input the client would refuse, or that does not fit its type: exit 2 with
// the reason, nothing sent, nothing written.
TEST_F(CliClient, BadInputIsRefusedBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // All refused while parsing: values outside the type (-2147483649 is below int32, 0x1FFFFFFFF
  // needs 33 bits, 1e39 is past float's range), devices or reads the frame lacks, and frame, code
  // and type names not in their lists, which are matched in their exact case.
  const Case cases[] = {
      {{"write", "D0", "1", "2", "x", "--type", "int32", "--frame", "3E"},
       "VALUE must be a whole number or 0x and hex digits for int32, not 'x'"},
      {{"write", "D0", "2147483648", "-2147483649", "--type", "int32", "--frame", "3E"},
       "VALUE must be from -2147483648 to 4294967295 (or 0x00000000 to 0xFFFFFFFF) for int32, "
       "not -2147483649"},
      {{"write", "D0", "-1", "--type", "uint16", "--frame", "3E"},
       "VALUE must be from 0 to 65535 (or 0x0000 to 0xFFFF) for uint16, not -1"},
      {{"write", "D0", "0x1FFFFFFFF", "--type", "uint32"}, "for uint32, not 0x1FFFFFFFF"},
      {{"write", "D0", "1", "1e39", "--type", "float", "--transport", "tcp"},
       "VALUE does not fit float"},
      {{"write", "D0", "nan", "--type", "double", "--frame", "4E"},
       "VALUE must be a decimal number for double, not 'nan'"},
      {{"write", "D0", "hello", "--type", "text", "--size", "3", "--frame", "3E"},
       "the text has 5 characters and --size is 3"},
      {{"write", "D0", "a", "b", "--type", "text", "--frame", "3E"}, "usage: ravodur write"},
      {{"write", "M0", "1", "2", "--type", "bit", "--frame", "3E"}, "a bit must be 0 or 1"},
      {{"write", "D0", "1", "--type", "bit", "--frame", "3E"},
       "D0 is a word device: --type bit takes a bit device"},
      {{"write", "D0", "1", "--size", "4"}, "--size goes with --type text"},
      {{"read", "QQ0", "1", "--frame", "3E"}, "QQ0 is not an address"},
      {{"read", "D16777216", "1", "--frame", "3E"}, "D16777216 is past the last D address"},
      {{"read", "D0", "961", "--frame", "3E"}, "COUNT must be from 1 to 960, not 961"},
      {{"read", "SM0", "1", "--type", "int32", "--frame", "1E"}, "1E has no device SM"},
      {{"read", "D0", "D1", "--type", "double", "--frame", "3E"},
       "a random read reads int16, uint16 (a word) or int32, uint32, float (a double word)"},
      {{"read", "D0", "D1", "--frame", "1E"}, "1E has no random read: give --frame 3E or 4E"},
      {{"read", "D0", "1", "--frame", "2E"}, "--frame must be one of 1E, 3E, 4E, not '2E'"},
      {{"read", "D0", "1", "--code", "ASCII"}, "--code must be one of binary, ascii"},
      {{"read", "D0", "1", "--type", "int64"}, "--type must be one of int16, uint16"},
      {{"watch", "M0", "2", "--bits", "--type", "int32"},
       "--bits reads bit points: it does not go with --type int32"},
      {{"run", "now"}, "usage: ravodur run [options]"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args[1] << " " << c.args[2];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(plc->requests(), 0u) << "bad input sends nothing";
  // D0 still 0: none of the writes reached it.
  EXPECT_EQ(plc->Word('D', 0), 0) << "nothing written";
}

// Every path a PLC command takes: the control's (1E binary UDP, for read)
// and the client's (the rest, and model on every one).
const std::vector<std::vector<std::string>> kEveryPath = {
    {"--frame", "1E", "--code", "binary", "--transport", "udp"},
    {"--frame", "1E", "--code", "binary", "--transport", "tcp"},
    {"--frame", "3E", "--code", "binary", "--transport", "udp"},
    {"--frame", "3E", "--code", "ascii", "--transport", "tcp"},
    {"--frame", "4E", "--code", "binary", "--transport", "udp"},
    {"--frame", "4E", "--code", "ascii", "--transport", "tcp"},
};
const std::vector<std::vector<std::string>> kReadAndModel = {{"read", "D0", "1"}, {"model"}};

// What lies with this machine's set-up and is found before anything is sent
// exits 2 with the error's number and hint on every path, in text and JSON.
struct SetUpFailure {
  // Options that aim the tool at the failure, put after the path's own.
  std::vector<std::string> aim;
  int errn;
  std::string hint;
};

// On every path both read and model must exit 2 with "error N" first and the hint somewhere, and
// as JSON with status 2 and errn N; path[1], path[3] and path[5] are the frame, code and transport
// values.
void ExpectExitTwoOnEveryPath(const std::function<ProgramResult(std::vector<std::string>)>& run,
                              const std::function<SetUpFailure(bool tcp)>& failure) {
  for (const auto& path : kEveryPath) {
    // Built per path, as some failures depend on the transport.
    const SetUpFailure f = failure(path[5] == "tcp");
    for (const auto& command : kReadAndModel) {
      std::vector<std::string> args = command;
      args.insert(args.end(), path.begin(), path.end());
      args.insert(args.end(), f.aim.begin(), f.aim.end());
      const std::string what = command[0] + " " + path[1] + " " + path[3] + " " + path[5];
      ProgramResult r = run(args);
      EXPECT_EQ(r.status, 2) << what << "\n" << r.err;
      // The error comes first, after any warning about the options.
      std::string err = r.err;
      while (err.rfind("ravodur: warning:", 0) == 0) err.erase(0, err.find('\n') + 1);
      // Once the warning lines are stripped, "ravodur: error N: " has to lead.
      EXPECT_EQ(err.rfind("ravodur: error " + std::to_string(f.errn) + ": ", 0), 0u) << what << "\n"
                                                                                     << r.err;
      EXPECT_NE(r.err.find(f.hint), std::string::npos) << what << "\n" << r.err;
      args.push_back("--json");
      r = run(args);
      EXPECT_EQ(r.out.rfind(
                    "{\"ok\": false, \"status\": 2, \"errn\": " + std::to_string(f.errn) + ",", 0),
                0u)
          << what << "\n"
          << r.out;
    }
  }
}

// A PLC that takes requests and never answers, over UDP and over TCP (the
// kernel completes connections to a listening socket that never accepts).
struct SilentPlc {
  // A TCP socket bound to the loopback and listening: the kernel completes connections, but
  // nothing accepts or answers them.
  SilentPlc() : tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    tcp_port = testing::BindLoopback(tcp);
    ::listen(tcp, 8);
  }
  ~SilentPlc() { ::close(tcp); }
  testing::UdpSocket udp;
  int tcp;
  uint16_t tcp_port = 0;
};

// The same failure reads the same on every frame, code and transport: the
// same exit status, summary and explanation, naming only what was used.
TEST(CliFailures, TheSameFailureIsReportedAlikeOnEveryPath) {
  SilentPlc silent;
  for (const auto& path : kEveryPath) {
    const bool tcp = path[5] == "tcp";
    // The silent socket of the path's transport.
    const std::string port = std::to_string(tcp ? silent.tcp_port : silent.udp.port());
    std::vector<std::string> args = {"read",  "D0",    "--timeout",
                                     "200ms", "--plc", "127.0.0.1:" + port};
    args.insert(args.end(), path.begin(), path.end());
    const std::string what = path[1] + " " + path[3] + " " + path[5];
    ProgramResult r = testing::RunProgram(kProgram, args);
    EXPECT_EQ(r.status, 1) << what;
    // The message follows the options used: the address, 200 ms shown as 0.2 s, the transport, the
    // code and the frame.
    EXPECT_EQ(r.err, "error -1: no reply from 127.0.0.1:" + port +
                         " within 200 ms\nNo reply within 0.2 s. Check the address and port, "
                         "that the PLC is on and reachable, and that the PLC's Ethernet settings "
                         "open this port for " +
                         (tcp ? "TCP" : "UDP") + " in " +
                         (path[3] == "ascii" ? "ASCII" : "binary") + " code (" + path[1] +
                         " frame).\n")
        << what;
    args.push_back("--json");
    r = testing::RunProgram(kProgram, args);
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out.rfind("{\"ok\": false, \"status\": 1, \"errn\": -1, \"errm\": \"no reply "
                          "from 127.0.0.1:" +
                              port +
                              " within 200 ms\", \"hint\": \"No reply within "
                              "0.2 s.",
                          0),
              0u)
        << what << "\n"
        << r.out;
    // The request bytes are given as tx even with no reply.
    EXPECT_NE(r.out.find("\"end_code\": null, \"tx\": \""), std::string::npos) << r.out;

    // Nothing listening: the socket's error, the same words over each
    // transport.
    args = {"read", "D0", "--timeout", "1s", "--plc", At(testing::ClosedPort())};
    args.insert(args.end(), path.begin(), path.end());
    r = testing::RunProgram(kProgram, args);
    EXPECT_EQ(r.status, 1) << what;
    // Error 111 over TCP and UDP alike, with an explanation naming the transport.
    EXPECT_EQ(r.err.rfind("error 111: ", 0), 0u) << what << r.err;
    EXPECT_NE(r.err.find("\nConnection refused usually means nothing listens on that " +
                         std::string(tcp ? "TCP" : "UDP") + " port"),
              std::string::npos)
        << what << r.err;
  }
}

TEST_F(CliClient, UnresolvableHostAndLocalPortInUseExitTwoOnEveryPath) {
  uint16_t tcp_port = 0;
  // Any TCP endpoint will do; the last one found is kept.
  for (const sim::Endpoint& e : plc->endpoints())
    if (e.transport == sim::Transport::kTcp) tcp_port = e.port;
  const auto run = [&](std::vector<std::string> args) { return Run(std::move(args)); };
  ExpectExitTwoOnEveryPath(run, [](bool) {
    return SetUpFailure{{"--plc", "no.such.host.invalid:5000"}, 1003, "did not resolve"};
  });
  // The simulator holds the local port asked for, and is the PLC aimed at:
  // it must see nothing.
  ExpectExitTwoOnEveryPath(run, [&](bool tcp) {
    // The port the simulator holds on the path's transport, given both as the PLC and as the local
    // port, so binding fails with EADDRINUSE and the simulator receives nothing.
    const uint16_t held = tcp ? tcp_port : plc->port();
    return SetUpFailure{
        {"--plc", At(held), "--local-port", std::to_string(held)}, EADDRINUSE, "local port"};
  });
  // Neither failure reached the simulator.
  EXPECT_EQ(plc->requests(), 0u);
}

// In a network namespace of its own, with no interface up, no address is
// reachable: the send or connect fails at once and nothing leaves.
TEST(CliSetUp, NoRouteToTheAddressExitsTwoOnEveryPath) {
  const std::string unshare = "/usr/bin/unshare";
  if (testing::RunProgram(unshare, {"-n", "true"}).status != 0)
    GTEST_SKIP() << "no network namespace can be made here";
  ExpectExitTwoOnEveryPath(
      [&](std::vector<std::string> args) {
        // Each run in a fresh network namespace, where no interface is up.
        args.insert(args.begin(), {"-n", kProgram});
        return testing::RunProgram(unshare, args);
      },
      [](bool) {
        return SetUpFailure{{"--plc", "192.0.2.1:5000"}, ENETUNREACH, "no route to that address"};
      });
}

// The client's failures exit 1 with the same JSON fields as the control's,
// and an end code of 3E/4E brings where the refused request went.
TEST(CliClientFaults, FailuresAreExplainedInTextAndJson) {
  auto o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  o.transport = sim::Transport::kTcp;
  // Every request is answered with end code C051.
  o.end_code = 0xC051;
  const auto refusing = testing::StartSimulator(o);
  ProgramResult r =
      testing::RunProgram(kProgram, {"read", "D0", "1", "--frame", "3E", "--transport", "tcp",
                                     "--json", "--plc", At(refusing->port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.out.rfind("{\"ok\": false, \"status\": 1, \"errn\": -1, \"errm\": \"end code C051", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("\"hint\": \"The PLC answered with end code C051: "), std::string::npos)
      << r.out;
  // For 3E the error information names where the refused request went: network 0, PC 255, module
  // I/O 03FF, station 0, the command and its subcommand.
  EXPECT_NE(r.out.find("\"end_code\": \"C051\", \"error_info\": {\"network\": 0, \"pc\": 255, "
                       "\"module_io\": \"03FF\", \"station\": 0, \"command\": \"0401\", "
                       "\"subcommand\": \"0000\"}, \"tx\": \"500000FF"),
            std::string::npos)
      << r.out;

  struct Case {
    std::vector<std::string> args;
    int errn;
    std::string in_err;
  };
  testing::UdpSocket silent;
  const auto plc_1e = testing::StartSimulator();  // answers a 3E request as 1E
  const Case cases[] = {
      {{"read", "D0", "1", "--frame", "3E", "--wait", "0.5", "--plc", At(silent.port())},
       -1,
       "No reply within 1 s. Check the address and port"},
      {{"write", "D0", "1", "--transport", "tcp", "--plc", At(testing::ClosedPort())},
       111,
       "Connection refused usually means nothing listens on that TCP port"},
      // (4E drops a datagram that is no 4E reply, and waits on.)
      {{"read", "D0", "1", "--frame", "3E", "--plc", At(plc_1e->port())},
       -1,
       "The reply did not fit the request"},
  };
  for (const Case& c : cases) {
    r = testing::RunProgram(kProgram, c.args);
    EXPECT_EQ(r.status, 1) << c.in_err;
    EXPECT_EQ(r.err.rfind("error " + std::to_string(c.errn) + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    std::vector<std::string> json = c.args;
    json.push_back("--json");
    r = testing::RunProgram(kProgram, json);
    EXPECT_EQ(r.status, 1);
    // The same failure as JSON, with status 1 and the same number.
    EXPECT_EQ(r.out.rfind("{\"ok\": false, \"status\": 1, \"errn\": " + std::to_string(c.errn), 0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find(c.in_err), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"end_code\": null, \"tx\": \""), std::string::npos) << r.out;
  }

  // Refused input through the client is JSON with status 2 as well.
  r = testing::RunProgram(
      kProgram, {"read", "D0", "D1", "--json", "--frame", "1E", "--plc", At(plc_1e->port())});
  // A refusal by the client is JSON with status 2 as well.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.rfind("{\"ok\": false, \"status\": 2, \"errn\": -1, \"errm\": \"1E has no random "
                        "read",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("nothing was sent"), std::string::npos) << r.out;
}

TEST_F(CliClient, WatchTracesAndLogsTypedValues) {
  plc->SetWord('D', 0, 0x0000);
  plc->SetWord('D', 1, 0x3FC0);
  const auto dir =
      std::filesystem::temp_directory_path() / ("ravodur_cli_typed_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string csv = (dir / "f.csv").string();
  // A float takes two words, so two values are D0:D1 and D2:D3, read as four words.
  ProgramResult r = RunAt({"watch", "D0", "2", "--type", "float", "--count", "2", "--interval", "0",
                           "--json", "--log", csv, "--trace"},
                          "3E binary tcp");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string line = "\\{\"time\": \"" + kIso +
                           "\", \"ok\": true, \"values\": \\[1.5, 0\\], \"addresses\": "
                           "\\[\"D0\", \"D2\"\\], \"type\": \"float\"\\}\n";
  // D0:D1 is 1.5 and D2:D3 zero; the addresses shown are D0 and D2.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("(" + line + "){2}"))) << r.out;
  EXPECT_TRUE(std::regex_match(Contents(csv),
                               std::regex("time,ok,D0,D2,error\n(" + kIso + ",1,1.5,0,\n){2}")))
      << Contents(csv);
  // Each frame traced: a 3E request for 4 words, its reply with them.
  EXPECT_EQ(Occurrences(r.err,
                        "-> 50 00 00 FF FF 03 00 0C 00 04 00 01 04 00 00 00 00 00 A8 04 00\n"
                        "<- D0 00 00 FF FF 03 00 0A 00 00 00 00 00 C0 3F 00 00 00 00\n"),
            2u)
      << r.err;

  // A text is one value, quoted where it must be.
  plc->SetWord('D', 10, 'a' | ',' << 8);
  // A text with a comma: the line shows it plain, the CSV quotes it.
  r = Run({"watch", "D10", "4", "--type", "text", "--count", "1", "--log", csv + ".2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" D10=a,\n"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_match(Contents(csv + ".2"),
                               std::regex("time,ok,D10,error\n" + kIso + ",1,\"a,\",\n")))
      << Contents(csv + ".2");
  std::filesystem::remove_all(dir);
}

TEST(CliHelp, EveryCommandHasHelp) {
  for (const char* command :
       {"read", "write", "read-bits", "write-bits", "read-string", "write-string", "watch", "run",
        "stop", "pause", "reset", "model", "sim", "demo"}) {
    // Both --help and help COMMAND, for every command.
    for (const auto& args :
         {std::vector<std::string>{command, "--help"}, std::vector<std::string>{"help", command}}) {
      const ProgramResult r = testing::RunProgram(kProgram, args);
      EXPECT_EQ(r.status, 0) << command;
      EXPECT_EQ(r.out.rfind("usage: ravodur " + std::string(command), 0), 0u) << r.out;
    }
  }
  const ProgramResult r = testing::RunProgram(kProgram, {"read", "--help"});
  EXPECT_NE(r.out.find("default 1"), std::string::npos) << "the default wait is stated";
  const ProgramResult watch = testing::RunProgram(kProgram, {"watch", "--help"});
  EXPECT_NE(watch.out.find("Exit status: 0 when the last poll succeeded"), std::string::npos);
}

// The options a command's help lists: "  --name" at the start of a line.
std::vector<std::string> HelpOptions(const std::string& command) {
  const ProgramResult r = testing::RunProgram(kProgram, {command, "--help"});
  std::vector<std::string> out;
  // Option names at the start of a line after two spaces, the form the help lists them in.
  const std::regex option("\n  (--[a-z-]+)");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), option);
       it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// The PLC commands, whose help options are checked against completion and the man page.
const char* const kPlcCommands[] = {"read",        "write",        "read-bits", "write-bits",
                                    "read-string", "write-string", "watch",     "run",
                                    "stop",        "pause",        "reset",     "model",
                                    "ping",        "unlock",       "lock",      "clear-error"};

// Completes words as bash would: the candidates, one a line.
std::string Complete(const std::string& script, const std::vector<std::string>& words) {
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  // Sources the completion script, sets COMP_WORDS with COMP_CWORD at the last word, calls
  // _ravodur and prints COMPREPLY one candidate a line; each word is put in single quotes.
  const ProgramResult r = testing::RunProgram(
      "/bin/bash", {"-c", "source " + script + "; COMP_WORDS=(" + array +
                              "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                              "; _ravodur; printf '%s\\n' \"${COMPREPLY[@]}\""});
  return r.out;
}

TEST(CliCompletion, OffersWhatTheParserTakes) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("ravodur_completion_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string script = (dir / "ravodur").string();
  { std::ofstream(script) << testing::RunProgram(kProgram, {"completion", "bash"}).out; }
  // An empty file for file-name completion to find.
  std::ofstream(dir / "poll-log.csv") << "";

  EXPECT_EQ(Complete(script, {"ravodur", "read-"}), "read-bits\nread-string\n");
  EXPECT_EQ(Complete(script, {"ravodur", "--plc", "h:1", "watch", "D0", "1", "--in"}),
            "--interval\n");
  EXPECT_EQ(Complete(script, {"ravodur", "write-string", "D0", "1", "x", "--tr"}),
            "--trace\n--truncate\n--transport\n");
  EXPECT_EQ(Complete(script, {"ravodur", "read", "D0", "1", "--type", "u"}), "uint16\nuint32\n");
  EXPECT_EQ(Complete(script, {"ravodur", "--frame", ""}), "1E\n3E\n4E\n");
  // --log completes file names.
  EXPECT_EQ(Complete(script, {"ravodur", "watch", "D0", "1", "--log", (dir / "poll-").string()}),
            (dir / "poll-log.csv").string() + "\n");
  // The commands that parse their own options: theirs, their values, and
  // the file collect and view take.
  EXPECT_EQ(Complete(script, {"ravodur", "sim", "--profile", ""}), "default\nsmall\n");
  EXPECT_EQ(Complete(script, {"ravodur", "collect", "x.toml", "--log-l"}), "--log-level\n");
  EXPECT_EQ(Complete(script, {"ravodur", "collect", "--stdout", "j"}), "jsonl\n");
  EXPECT_EQ(Complete(script, {"ravodur", "collect", "--db", (dir / "poll-").string()}),
            (dir / "poll-log.csv").string() + "\n");
  EXPECT_EQ(Complete(script, {"ravodur", "collect", (dir / "poll-").string()}),
            (dir / "poll-log.csv").string() + "\n");
  EXPECT_EQ(Complete(script, {"ravodur", "view", "--http", ":8080", (dir / "poll-").string()}),
            (dir / "poll-log.csv").string() + "\n");
  EXPECT_EQ(Complete(script, {"ravodur", "view", "--se"}), "--seconds\n");
  // With no candidates, printf still prints its format once, so an empty COMPREPLY gives a single
  // "\n".
  EXPECT_EQ(Complete(script, {"ravodur", "sim", "x"}), "\n") << "sim takes no file";
  for (const char* command : kPlcCommands) {
    // Every option the command's help lists must be offered after "--".
    const std::string offered = Complete(script, {"ravodur", command, "D0", "--"});
    for (const std::string& option : HelpOptions(command))
      EXPECT_NE(offered.find(option + "\n"), std::string::npos) << command << " " << option;
  }
  std::filesystem::remove_all(dir);
}

TEST(CliManPage, DocumentsEveryCommandAndOption) {
  const std::string page = Contents(std::filesystem::path(RAVODUR_SOURCE_DIR) / "docs/ravodur.1");
  // Contents gives an empty string for a missing file, caught here.
  ASSERT_FALSE(page.empty());
  // The option list is made from the parser's tables.
  const size_t begin = page.find(".SH OPTIONS\n");
  // From .SH OPTIONS up to .SH JSON, compared with what help --roff prints.
  const std::string section = page.substr(begin, page.find(".SH JSON\n") - begin);
  EXPECT_EQ(section, testing::RunProgram(kProgram, {"help", "--roff"}).out)
      << "docs/ravodur.1 and the option tables differ: put the output of 'ravodur help --roff' "
         "in place of its OPTIONS section";
  for (const char* command : kPlcCommands) {
    EXPECT_NE(page.find(".BI \"" + std::string(command) + " \""), std::string::npos) << command;
    for (std::string option : HelpOptions(command)) {
      // roff writes each hyphen as \-; the search steps two past each one to skip the hyphen just
      // moved: "--trace" becomes "\-\-trace".
      for (size_t at = option.find('-'); at != std::string::npos; at = option.find('-', at + 2))
        option.insert(at, "\\");
      EXPECT_NE(page.find(option), std::string::npos) << command << " " << option;
    }
  }
}

// The examples of the README's command-line section, run as printed, but
// aimed at the test's simulator and with watch stopping by itself.
TEST_F(Cli, ReadmeExamplesWorkAsPrinted) {
  Serve([] {
    auto o = AsSim();
    o.more_endpoints.push_back({sim::Frame::k3E, sim::Code::kBinary, sim::Transport::kTcp, 0});
    return o;
  }());
  const std::string readme = Contents(std::filesystem::path(RAVODUR_SOURCE_DIR) / "README.md");
  const size_t section = readme.find("## The command-line tool");
  ASSERT_NE(section, std::string::npos);
  // 6 is the length of "```sh\n", so the block starts after it and ends at the next fence.
  const size_t begin = readme.find("```sh\n", section) + 6;
  const std::string block = readme.substr(begin, readme.find("```", begin) - begin);

  // The examples meet 'ravodur sim' at the defaults, 127.0.0.1:5000; here
  // the simulator is on a port the kernel picked.
  std::string script = "set -e\nexport RAVODUR_PLC=" + target + "\n";
  std::istringstream lines(block);
  int commands = 0;
  for (std::string line; std::getline(lines, line);) {
    // Drops a trailing comment that starts with two spaces and #.
    line = line.substr(0, line.find("  #"));
    // The test runs the simulator itself, and PATH is set below.
    if (line.starts_with("export PATH") || line.find(" sim ") != std::string::npos) continue;
    for (size_t at = line.find("127.0.0.1:5000"); at != std::string::npos;
         at = line.find("127.0.0.1:5000"))
      line.replace(at, 14, target);
    for (size_t at = line.find("127.0.0.1:5001"); at != std::string::npos;
         at = line.find("127.0.0.1:5001"))
      line.replace(at, 14, At(plc->port(0, 1)));
    // watch would otherwise run until stopped.
    if (line.starts_with("ravodur watch")) line += " --count 2";
    script += line + "\n";
    commands += line.starts_with("ravodur") ? 1 : 0;
  }
  // At least six tool commands, so an emptied or moved block cannot pass.
  ASSERT_GE(commands, 6) << block;
  const auto dir =
      std::filesystem::temp_directory_path() / ("ravodur_readme_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The built tool's directory goes first on PATH, so "ravodur" in the examples is this build.
  const std::string bin = std::filesystem::path(kProgram).parent_path().string();
  // set -e stops the script at the first example that fails.
  const ProgramResult r = testing::RunProgram(
      "/bin/bash", {"-c", "cd " + dir.string() + " && PATH=" + bin + ":$PATH\n" + script});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.status, 0) << script << r.out << r.err;
  EXPECT_NE(r.out.find("D100\t1\t0x0001\nD101\t-2\t0xFFFE\nD102\t-1\t0xFFFF\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("hello\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("wrote 1 bit(s) from D100.3\nD100.3\t1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("D300\t-100000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("RAVODUR-SIM\tcode 0052\n"), std::string::npos) << r.out;
  // The examples stop the PLC and then run it again.
  EXPECT_EQ(plc->run_state(), sim::RunState::kRun) << "stopped, then run again";
}

TEST(CliDemo, RunsAgainstItsOwnSimulator) {
  const ProgramResult r = testing::RunProgram(kProgram, {"demo"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("request  01 FF 04 00 64 00 00 00 20 44 03 00"), std::string::npos);
  EXPECT_NE(r.out.find("(3E binary tcp)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("read words D100..D102 (written over 1E above)\n  values   1234, -1, 32767"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("values   RAVODUR-SIM, code 0052"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("demo: 10 of 10 exchanges succeeded"), std::string::npos) << r.out;
}

TEST(CliSim, ServesFromTheCommandLineAndStopsOnSigterm) {
  PtyProgram sim(kProgram, {"sim", "--port", "0", "--trace"});
  ASSERT_TRUE(
      sim.ReadUntil([](const std::string& s) { return s.find("\n") != std::string::npos; }));
  const std::string& out = sim.output();
  ASSERT_EQ(out.rfind("listening on 127.0.0.1:", 0), 0u) << out;
  const std::string port = out.substr(23, out.find_first_of("\r\n") - 23);
  const ProgramResult r =
      testing::RunProgram(kProgram, {"read", "R5", "1", "--plc", "127.0.0.1:" + port});
  EXPECT_EQ(r.status, 0) << r.err;
  // The trace line of the reply shows the request was handled before the simulator is stopped.
  ASSERT_TRUE(
      sim.ReadUntil([](const std::string& s) { return s.find("send ") != std::string::npos; }));
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_NE(sim.output().find("stopped after 1 request(s)"), std::string::npos) << sim.output();
}

// 'ravodur sim' and a PLC command meet with no options at all. They need
// 127.0.0.1:5000, so they run in a network namespace of their own, where
// nothing else can hold that port.
TEST(CliSim, MeetsTheToolWithNoOptions) {
  const std::string unshare = "/usr/bin/unshare";
  // -r maps the caller to root in a user namespace too, so -rn needs no privilege; where even that
  // fails, the test is skipped.
  if (testing::RunProgram(unshare, {"-rn", "true"}).status != 0)
    GTEST_SKIP() << "no network namespace can be made here";
  // Brings the loopback up (exit 99 otherwise), starts sim in the background, polls its output for
  // "listening" up to 100 times 0.05 s, then writes and reads with no options, stops sim and
  // prints its output last.
  const std::string script =
      "ip link set lo up || exit 99\n"
      "'" +
      kProgram +
      "' sim > sim.out & sim=$!\n"
      "for i in $(seq 100); do grep -q listening sim.out 2>/dev/null && break; sleep 0.05; done\n"
      "'" +
      kProgram + "' write D100 7 8 9 && '" + kProgram +
      "' read D100 3; status=$?\n"
      "kill $sim; wait $sim; cat sim.out; exit $status\n";
  const auto dir =
      std::filesystem::temp_directory_path() / ("ravodur_meet_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // RAVODUR_PLC emptied and no PLC file, so the tool aims at its defaults only.
  const ProgramResult r = testing::RunProgram(
      unshare, {"-rn", "/bin/sh", "-c", "cd '" + dir.string() + "' && " + script},
      {"RAVODUR_PLC=", "RAVODUR_CONFIG=/nonexistent/plcs.toml"});
  std::filesystem::remove_all(dir);
  // 99 means the loopback could not be brought up.
  if (r.status == 99) GTEST_SKIP() << "no loopback in the namespace";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The tool's lines come first, then the simulator's, printed after it stopped: two requests, the
  // write and the read.
  EXPECT_EQ(r.out,
            "wrote 3 word(s) from D100\nD100\t7\nD101\t8\nD102\t9\n"
            "listening on 127.0.0.1:5000\nstopped after 2 request(s)\n")
      << r.err;
}

// A PLC named in the PLC file: its address and settings, the command line
// over them, and clear refusals of what the file gets wrong.
TEST_F(Cli, NamedPlcsComeFromThePlcFile) {
  Serve([] {
    auto o = AsSim();
    o.more_endpoints.push_back({sim::Frame::k4E, sim::Code::kAscii, sim::Transport::kTcp, 0});
    return o;
  }());
  plc->SetWord('D', 100, 42);
  const auto dir =
      std::filesystem::temp_directory_path() / ("ravodur_plcs_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "xdg/ravodur");
  const std::string file = (dir / "plcs.toml").string();
  // press1 uses the extra 4E ASCII TCP endpoint with its settings; line-2 gives only a port, the
  // main endpoint's.
  std::ofstream(file) << "[[plc]]\nname = \"press1\"\nhost = \"127.0.0.1\"\nport = "
                      << plc->port(0, 1)
                      << "\nframe = \"4E\"\ncode = \"ascii\"\ntransport = \"tcp\"\n"
                         "timeout_ms = 500\n\n[[plc]]\nname = \"line-2\"\nport = "
                      << plc->port() << "\n";
  const std::string env = "RAVODUR_CONFIG=" + file;

  // The file's frame, code and transport are used: the trace shows 4E ASCII.
  ProgramResult r = Run({"read", "D100", "--plc", "press1", "--trace"}, {env});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "D100\t42\n");
  // 4E in ASCII code; the ASCII trace runs its characters together, where binary spaces the bytes
  // as "54 00".
  EXPECT_EQ(r.err.rfind("-> 5400", 0), 0u) << r.err;
  // A name given through RAVODUR_PLC is looked up too.
  r = Run({"read", "D100"}, {env, "RAVODUR_PLC=line-2"});
  EXPECT_EQ(r.out, "D100\t42\n") << r.err;
  // The command line wins over the file.
  r = Run({"read", "D100", "--plc", "press1", "--code", "binary", "--trace"}, {env});
  // --code binary wins over the file's ascii, so the bytes are spaced.
  EXPECT_EQ(r.err.rfind("-> 54 00", 0), 0u) << r.err;
  // Without RAVODUR_CONFIG, XDG_CONFIG_HOME's file.
  std::filesystem::copy_file(file, dir / "xdg/ravodur/plcs.toml");
  // An empty RAVODUR_CONFIG falls back to XDG_CONFIG_HOME's ravodur/plcs.toml.
  r = Run({"read", "D100", "--plc", "press1"},
          {"RAVODUR_CONFIG=", "XDG_CONFIG_HOME=" + (dir / "xdg").string()});
  EXPECT_EQ(r.out, "D100\t42\n") << r.err;

  struct Case {
    std::string toml;
    std::string name;
    std::string err;
  };
  // Each case rewrites the file; the first keeps the file above, so its message lists the names
  // that file has; the file's line numbers count from 1.
  const Case cases[] = {
      {"", "press9", "no PLC named 'press9' in " + file + "; it names press1, line-2"},
      {"[[plc]]\nname = \"a\"\nprot = 5000\n", "a", file + ":3: plc[0].prot: unknown key"},
      {"[[plc]]\nname = \"a\"\nframe = \"2E\"\n", "a",
       file + ":3: plc[0].frame: '2E' is not 1E, 3E or 4E"},
      {"[[plc]]\nname = \"a\"\nport = 70000\n", "a",
       file + ":3: plc[0].port: 70000 is out of range 1..65535"},
      {"[[plc]]\nname = \"a\"\n[[plc]]\nname = \"a\"\n", "a",
       file + ":4: plc[1].name: 'a' is already the name of the PLC on line 1"},
      {"[[plc]\n", "a", file + ":1: (syntax)"},
  };
  const uint64_t sent = plc->requests();
  for (const Case& c : cases) {
    // An empty toml leaves the file as it is.
    if (!c.toml.empty()) std::ofstream(file) << c.toml;
    r = Run({"read", "D100", "--plc", c.name}, {env});
    EXPECT_EQ(r.status, 2) << c.toml;
    EXPECT_EQ(
        r.err.rfind(
            "ravodur: error 1012: --plc " + c.name + " names a PLC of the PLC file: " + c.err, 0),
        0u)
        << r.err;
  }
  // A path with no file behind it.
  r = Run({"read", "D100", "--plc", "press1"}, {"RAVODUR_CONFIG=" + (dir / "none.toml").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot read the PLC file"), std::string::npos) << r.err;
  std::filesystem::remove_all(dir);
  // None of the file errors sent a request.
  EXPECT_EQ(plc->requests(), sent) << "a PLC file at fault sends nothing";
}

}  // namespace
}  // namespace ravodur
