// The ravodur program against the simulator: output, exit codes, bad input,
// and the live watch under a pseudo-terminal.
#include <gtest/gtest.h>

#include "tests/fakes.h"
#include "tests/run_program.h"
#include "tests/running_simulator.h"
#include "tests/udp_peer.h"

namespace ravodur {
namespace {

using testing::ProgramResult;
using testing::PtyProgram;

const std::string kProgram = RAVODUR_CLI_PATH;

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    plc = testing::StartSimulator();
    target = "127.0.0.1:" + std::to_string(plc->port());
  }

  // Runs the program aimed at the simulator, unless args aim it elsewhere.
  ProgramResult Run(std::vector<std::string> args) {
    if (std::find(args.begin(), args.end(), "--plc") == args.end()) {
      args.push_back("--plc");
      args.push_back(target);
    }
    return testing::RunProgram(kProgram, args);
  }

  std::unique_ptr<sim::Simulator> plc;
  std::string target;
};

TEST_F(Cli, WordsRoundTripInHumanAndJsonForm) {
  ProgramResult r = Run({"write", "D100", "1", "-2", "65535"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(plc->Word('D', 101), 0xFFFE);

  r = Run({"read", "D100", "3", "--hex"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "D100\t1\t0x0001\nD101\t-2\t0xFFFE\nD102\t-1\t0xFFFF\n");

  r = Run({"read", "D100", "2", "--json", "--trace"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"ok\": true, \"values\": [1, -2], \"tx\": \"01FF04006400000020440200\", "
            "\"rx\": \"81000100FEFF\"}\n");
  EXPECT_EQ(r.err, "-> 01 FF 04 00 64 00 00 00 20 44 02 00\n<- 81 00 01 00 FE FF\n");

  r = Run({"write", "W1F", "7", "--json"});
  EXPECT_EQ(r.out.find("\"values\""), std::string::npos) << "a write has no values";
  EXPECT_EQ(plc->Word('W', 0x1F), 7);
}

TEST_F(Cli, BitsAndStrings) {
  ProgramResult r = Run({"write-bits", "X1E", "1", "0", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Run({"read-bits", "X1E", "3"});
  EXPECT_EQ(r.out, "X1E\t1\nX1F\t0\nX20\t1\n") << "the pad point is not shown";

  r = Run({"write-string", "D10", "6", "ｶﾅ ok"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Run({"read-string", "D10", "6", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("{\"ok\": true, \"text\": \"ｶﾅ ok\", ", 0), 0u) << r.out;
}

TEST_F(Cli, PlcFailuresExitOneWithTheMessageAndAnExplanation) {
  struct Case {
    std::vector<std::string> args;
    std::string in_err;
  };
  const Case cases[] = {
      {{"read-bits", "D0", "1"}, "end code 58"},
      {{"read", "Q0", "1"}, "\xE3\x82\xB5\xE3\x83\x9D"},  // サポート...: nothing sent
  };
  for (const auto& c : cases) {
    const ProgramResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_NE(r.err.find("error -1: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
  }
  const ProgramResult json = Run({"read-bits", "D0", "1", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_NE(json.out.find("{\"ok\": false, \"errn\": -1, \"errm\": \""), std::string::npos);
  EXPECT_NE(json.out.find("\"rx\": \"8058\""), std::string::npos);
}

TEST(CliFaults, NoReplyRefusedPortAndAbnormalCode) {
  testing::UdpSocket silent;
  ProgramResult r = testing::RunProgram(kProgram, {"read", "D0", "1", "--wait", "0.5", "--plc",
                                                   "127.0.0.1:" + std::to_string(silent.port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No reply within 1 s"), std::string::npos) << r.err;

  r = testing::RunProgram(
      kProgram, {"read", "D0", "1", "--plc", "127.0.0.1:" + std::to_string(testing::ClosedPort())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error 111: "), std::string::npos) << r.err;

  testing::UdpPeer abnormal(testing::UdpPeer::Answer(testing::Bytes("81 5B 10 00")));
  r = testing::RunProgram(kProgram, {"read", "D0", "1"},
                          {"RAVODUR_PLC=127.0.0.1:" + std::to_string(abnormal.port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("end code 5B"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Abnormal code 10"), std::string::npos) << r.err;
}

TEST_F(Cli, BadInputExitsTwoWithAClearMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string in_err;
  };
  const Case cases[] = {
      {{"read", "D99999", "1"}, "error 6: Overflow"},
      {{"write", "D0", "70000"}, "VALUE must be from -32768 to 65535"},
      {{"read", "D0", "three"}, "COUNT must be a whole number"},
      {{"read", "D0", "0"}, "COUNT must be from 1 to 256"},
      {{"write-bits", "M0", "2"}, "a bit must be 0 or 1"},
      {{"read", "D0"}, "usage: ravodur read"},
      {{"frobnicate"}, "unknown command"},
      {{"read", "D0", "1", "--bogus"}, "unknown option --bogus"},
      {{"read", "D0", "1", "--plc", "nohost"}, "--plc must be HOST:PORT"},
      {{"read", "D0", "1", "--plc", std::string(70, 'a') + ".invalid:5000"}, "error 1003"},
  };
  for (const auto& c : cases) {
    ProgramResult r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
  }
  const ProgramResult missing = testing::RunProgram(kProgram, {"read", "D0", "1"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("no PLC given"), std::string::npos);
  EXPECT_EQ(plc->requests(), 0u) << "bad input sends nothing";
}

TEST(CliHelp, EveryCommandHasHelp) {
  for (const char* command : {"read", "write", "read-bits", "write-bits", "read-string",
                              "write-string", "watch", "sim", "demo"}) {
    const ProgramResult r = testing::RunProgram(kProgram, {command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.out.rfind("usage: ravodur " + std::string(command), 0), 0u) << r.out;
  }
  const ProgramResult r = testing::RunProgram(kProgram, {"read", "--help"});
  EXPECT_NE(r.out.find("default 1"), std::string::npos) << "the default wait is stated";
}

TEST(CliDemo, RunsAgainstItsOwnSimulator) {
  const ProgramResult r = testing::RunProgram(kProgram, {"demo"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("request  01 FF 04 00 64 00 00 00 20 44 03 00"), std::string::npos);
  EXPECT_NE(r.out.find("demo: 6 of 6 exchanges succeeded"), std::string::npos);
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
  ASSERT_TRUE(
      sim.ReadUntil([](const std::string& s) { return s.find("send ") != std::string::npos; }));
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_NE(sim.output().find("stopped after 1 request(s)"), std::string::npos) << sim.output();
}

TEST_F(Cli, WatchRefreshesInPlaceInATerminalAndMarksChanges) {
  PtyProgram watch(kProgram, {"watch", "D0", "2", "--interval", "0.05", "--plc", target});
  const auto tables = [](int n) {
    return [n](const std::string& s) {
      size_t count = 0;
      for (size_t at = s.find("\x1b[H\x1b[J"); at != std::string::npos;
           at = s.find("\x1b[H\x1b[J", at + 1))
        ++count;
      return count >= static_cast<size_t>(n);
    };
  };
  ASSERT_TRUE(watch.ReadUntil(tables(2))) << watch.output();
  plc->SetWord('D', 1, 42);
  ASSERT_TRUE(watch.ReadUntil([](const std::string& s) {
    return s.find("42\x1b[0m *") != std::string::npos;
  })) << watch.output();
  EXPECT_NE(watch.output().find("last error: none"), std::string::npos);
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(), 0);
  EXPECT_NE(watch.output().find("\x1b[?25h"), std::string::npos) << "the cursor is restored";
}

TEST_F(Cli, WatchPrintsOneLinePerPollWhenNotATerminal) {
  plc->SetBit('M', 1, true);
  const ProgramResult r = Run({"watch", "M0", "3", "--bits", "--interval", "0", "--count", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_NE(r.out.find(" M0=0 M1=1 M2=0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace ravodur
