// The tool's commands for current PLCs, run as a user runs them against
// the simulator: the iQ-R series (D, long timers, module buffer memory),
// ping on every frame, and the remote password, which no output of the
// tool ever shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/run_program.h"
#include "tests/running_simulator.h"

namespace ravodur {
namespace {

using testing::ProgramResult;

// The tool under test, at the path the build gives as RAVODUR_CLI_PATH; each test runs it as a
// separate process and checks only its exit status, its output and the simulator's memory.
const std::string kProgram = RAVODUR_CLI_PATH;

std::string At(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// The simulator with an endpoint for each of combinations (the first its
// main one), on kernel-chosen ports.
std::unique_ptr<sim::Simulator> Serve(sim::SimulatorOptions o,
                                      const std::vector<sim::Endpoint>& combinations) {
  // Port 0 asks the kernel for a free port, so runs side by side do not clash; the ports actually
  // taken are read back from endpoints().
  o.port = 0;
  // The first combination becomes the main endpoint, so combinations must hold at least one entry:
  // front() of an empty vector is undefined.
  o.frame = combinations.front().frame;
  o.code = combinations.front().code;
  o.transport = combinations.front().transport;
  for (size_t i = 1; i < combinations.size(); ++i) o.more_endpoints.push_back(combinations[i]);
  return testing::StartSimulator(std::move(o));
}

// The options that aim the tool at the endpoint e.
std::vector<std::string> Aim(const sim::Endpoint& e) {
  // Indexed by the enum's underlying value, so this table has to list the frames in the order
  // sim::Frame declares k1E, k3E and k4E.
  const char* frames[] = {"1E", "3E", "4E"};
  return {"--plc",       At(e.port),
          "--frame",     frames[static_cast<int>(e.frame)],
          "--code",      e.code == sim::Code::kAscii ? "ascii" : "binary",
          "--transport", e.transport == sim::Transport::kTcp ? "tcp" : "udp"};
}

ProgramResult Tool(std::vector<std::string> args, const std::vector<std::string>& aim,
                   const std::vector<std::string>& env = {}) {
  args.insert(args.end(), aim.begin(), aim.end());
  // Empties RAVODUR_PLC and RAVODUR_PASSWORD and points RAVODUR_CONFIG at a file that does not
  // exist, so a variable or PLC file of the machine running the tests can neither aim nor unlock
  // the tool.
  std::vector<std::string> clean = {
      "RAVODUR_PLC=", "RAVODUR_PASSWORD=", "RAVODUR_CONFIG=/nonexistent/plcs.toml"};
  // The caller's entries come after these; the password tests pass RAVODUR_PASSWORD=... here and
  // expect it to take effect over the empty one.
  clean.insert(clean.end(), env.begin(), env.end());
  return testing::RunProgram(kProgram, args, clean);
}

// D, the long timers' 32-bit values and a module's buffer memory, written
// and read back through the iQ-R form on every frame and code that has it,
// and checked in the PLC's memory.
TEST(CliSeries, IqrReadsAndWritesDLongTimersAndBufferMemory) {
  sim::SimulatorOptions o;
  o.series = sim::Series::kIQR;
  // One module at I/O number 3E0 with 100 words of buffer memory, reached below as U3E0\G10 and
  // U3E0\G11.
  o.modules = {{0x3E0, 100}};
  // Only the 3E and 4E frames, each in both codes, spread over both transports: the combinations
  // the iQ-R form is tried on.
  auto plc = Serve(o, {{sim::Frame::k3E, sim::Code::kBinary, sim::Transport::kUdp, 0},
                       {sim::Frame::k3E, sim::Code::kAscii, sim::Transport::kTcp, 0},
                       {sim::Frame::k4E, sim::Code::kBinary, sim::Transport::kTcp, 0},
                       {sim::Frame::k4E, sim::Code::kAscii, sim::Transport::kUdp, 0}});
  // A different value per endpoint, so a word left by the previous pass cannot make this pass's
  // checks succeed.
  uint16_t n = 0;
  for (const sim::Endpoint& e : plc->endpoints()) {
    SCOPED_TRACE(sim::Describe(e));
    std::vector<std::string> aim = Aim(e);
    aim.insert(aim.end(), {"--series", "iqr"});
    ++n;
    // -2 goes into D101 as its 16-bit two's complement, 0xFFFE, and reads back signed.
    ProgramResult r = Tool({"write", "D100", std::to_string(n), "-2"}, aim);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plc->Word('D', 100), n);
    EXPECT_EQ(plc->Word('D', 101), 0xFFFE);
    r = Tool({"read", "D100", "2"}, aim);
    EXPECT_EQ(r.out, "D100\t" + std::to_string(n) + "\nD101\t-2\n") << r.err;

    // An LTN point holds a whole 32-bit value, so the two int32 values fill LTN7 and LTN8 rather
    // than four points; -3 is stored as 0xFFFFFFFD.
    r = Tool({"write", "LTN7", std::to_string(70000 + n), "-3", "--type", "int32"}, aim);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plc->Dword("LTN", 7), 70000u + n) << "one 32-bit value a point";
    EXPECT_EQ(plc->Dword("LTN", 8), 0xFFFFFFFDu);
    // Read as uint32, the -3 stored above comes back as 4294967293; only the start of the JSON is
    // compared, since the frames' hex follows it.
    r = Tool({"read", "LTN7", "2", "--type", "uint32", "--json"}, aim);
    EXPECT_EQ(r.out.rfind("{\"ok\": true, \"address\": \"LTN7\", \"values\": [" +
                              std::to_string(70000 + n) + ", 4294967293], ",
                          0),
              0u)
        << r.out << r.err;

    // Long timer coils: written by random bit write, read as status words.
    r = Tool({"write-bits", "LTC2", "1", "0", "1"}, aim);
    // Writing 1 0 1 from LTC2 sets LTC2 and LTC4 and clears LTC3, so LTC4 being set shows the
    // third value reached the third point.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(plc->Bit("LTC", 4));
    // Set directly in the simulator and alternating with n's parity, 1 on the first pass and 0 on
    // the second, so each pass's read must see the value set for it.
    plc->SetBit("LTS", 3, n % 2 == 1);
    r = Tool({"read-bits", "LTC2", "3"}, aim);
    EXPECT_EQ(r.out, "LTC2\t1\nLTC3\t0\nLTC4\t1\n") << r.err;
    r = Tool({"read-bits", "LTS3", "1"}, aim);
    EXPECT_EQ(r.out, std::string("LTS3\t") + (n % 2 == 1 ? "1" : "0") + "\n") << r.err;

    // U3E0\G10 is word 10 of module 3E0's buffer memory; the C++ string doubles the backslash.
    // 0x1234 is taken as hex and lands in G11.
    r = Tool({"write", "U3E0\\G10", std::to_string(n), "0x1234"}, aim);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plc->BufferWord(0x3E0, 10), n);
    EXPECT_EQ(plc->BufferWord(0x3E0, 11), 0x1234);
    EXPECT_EQ(plc->Word('D', 10), 0) << "buffer memory is not the device memory";
    // As int32, G10 is the low word and G11 the high one: on the first pass 0x12340000 + 1 =
    // 305397761.
    r = Tool({"read", "U3E0\\G10", "1", "--type", "int32"}, aim);
    EXPECT_EQ(r.out, "U3E0\\G10\t" + std::to_string(0x12340000 + n) + "\n") << r.err;
    r = Tool({"read", "U3E0\\G10", "2"}, aim);
    EXPECT_EQ(r.out, "U3E0\\G10\t" + std::to_string(n) + "\nU3E0\\G11\t4660\n") << r.err;
  }

  // Refused before sending: a long timer's words, a long timer on the Q/L
  // series (named), buffer memory as bits.
  const std::vector<std::string> aim = Aim(plc->endpoints().front());
  // The request count before the refused cases; unchanged at the end, it shows none of them sent
  // anything.
  const uint64_t sent = plc->requests();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // aim here comes from Aim alone, with no --series iqr, so only the first case states the iQ-R
  // series; the second meets the default series and names it in its refusal.
  const Case cases[] = {
      {{"read", "LTN0", "--series", "iqr"}, "LTN0 holds a 32-bit value a point: give --type"},
      {{"read", "LTN0", "--type", "int32"}, "series"},
      {{"read", "U3E0\\G10", "1", "--type", "bit"}, "buffer memory"},
      {{"read", "U3E0G10"}, "U3E0G10"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = Tool(c.args, aim);
    // Status 2 is refused input; a failed exchange with the PLC exits 1 instead.
    EXPECT_EQ(r.status, 2) << c.args[1];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(plc->requests(), sent);
}

TEST(CliPing, EchoesOnEveryFrame) {
  auto plc = Serve({}, {{sim::Frame::k1E, sim::Code::kBinary, sim::Transport::kUdp, 0},
                        {sim::Frame::k1E, sim::Code::kAscii, sim::Transport::kTcp, 0},
                        {sim::Frame::k3E, sim::Code::kBinary, sim::Transport::kTcp, 0},
                        {sim::Frame::k3E, sim::Code::kAscii, sim::Transport::kUdp, 0},
                        {sim::Frame::k4E, sim::Code::kBinary, sim::Transport::kUdp, 0},
                        {sim::Frame::k4E, sim::Code::kAscii, sim::Transport::kTcp, 0}});
  for (const sim::Endpoint& e : plc->endpoints()) {
    SCOPED_TRACE(sim::Describe(e));
    ProgramResult r = Tool({"ping"}, Aim(e));
    EXPECT_EQ(r.status, 0) << r.err;
    // With no data, ping echoes 16 characters and gives the time in milliseconds with one decimal.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(echoed 16 characters in \d+\.\d ms\n)")))
        << r.out;
    r = Tool({"ping", "0A1B", "--json"}, Aim(e));
    EXPECT_EQ(r.out.rfind("{\"ok\": true, \"data\": \"0A1B\", \"ms\": ", 0), 0u) << r.out;
  }
  // Data the command cannot carry is refused before sending.
  const uint64_t sent = plc->requests();
  // G is no hex digit, so the data is refused with status 2 before anything goes out.
  const ProgramResult r = Tool({"ping", "12G"}, Aim(plc->endpoints().front()));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("0-9 and A-F"), std::string::npos) << r.err;
  EXPECT_EQ(plc->requests(), sent);
  // A PLC that does not answer: the failure of every command.
  const ProgramResult none = Tool({"ping", "--timeout", "100ms"}, {"--plc", At(1)});
  // Port 1 of the loopback host, with the tool's default frame, code and transport and a 100 ms
  // timeout: it fails as an exchange, so status 1.
  EXPECT_EQ(none.status, 1) << none.err;
}

// The password's text and its hex, as a binary trace and JSON show bytes.
std::vector<std::string> Forms(const std::string& secret) {
  // The secret as typed, as unspaced hex and as hex bytes with spaces between: "Pw1z" gives
  // "Pw1z", "5077317A" and "50 77 31 7A".
  std::string hex, spaced;
  const char* digits = "0123456789ABCDEF";
  for (unsigned char c : secret) {
    // The high nibble then the low one; the byte is taken as unsigned char, so a byte from 0x80 up
    // still indexes digits within 0 to 15.
    hex += {digits[c >> 4], digits[c & 15]};
    spaced += std::string(spaced.empty() ? "" : " ") + digits[c >> 4] + digits[c & 15];
  }
  return {secret, hex, spaced};
}

class CliPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimulatorOptions o;
    o.password = kSecret;
    plc = Serve(o, {{sim::Frame::k3E, sim::Code::kBinary, sim::Transport::kTcp, 0},
                    {sim::Frame::k4E, sim::Code::kAscii, sim::Transport::kUdp, 0},
                    {sim::Frame::k4E, sim::Code::kBinary, sim::Transport::kUdp, 0}});
    plc->SetWord('D', 5, 55);
  }

  // Every output of the tool, for the grep at the end.
  ProgramResult Seen(ProgramResult r) {
    // Collects standard output and error of every run passed through it, so the test can finally
    // look for the password in any of them.
    all += r.out + r.err;
    return r;
  }

  static constexpr char kSecret[] = "Pw1z";
  static constexpr char kWrong[] = "Qx9y";
  std::unique_ptr<sim::Simulator> plc;
  std::string all;
};

TEST_F(CliPassword, UnlocksFromEveryTheSourceAndShowsItNowhere) {
  const std::string good = std::string("RAVODUR_PASSWORD=") + kSecret;
  const std::string bad = std::string("RAVODUR_PASSWORD=") + kWrong;
  for (const sim::Endpoint& e : plc->endpoints()) {
    SCOPED_TRACE(sim::Describe(e));
    const std::vector<std::string> aim = Aim(e);
    // Locked: the PLC refuses, and the tool says why.
    ProgramResult r = Seen(Tool({"read", "D5"}, aim));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("locked by a remote password"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("RAVODUR_PASSWORD"), std::string::npos) << r.err;

    r = Seen(Tool({"unlock", "--trace", "--json"}, aim, {good}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"command\": \"unlock\""), std::string::npos) << r.out;
    // The trace masks each character: as '*' characters in ASCII code and as 2A, the byte of '*',
    // in binary code, one per character of the four-character secret.
    EXPECT_NE(r.err.find(e.code == sim::Code::kAscii ? "****" : "2A 2A 2A 2A"), std::string::npos)
        << "the trace shows it masked: " << r.err;
    r = Seen(Tool({"read", "D5", "--trace", "--json"}, aim, {good}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"values\": [55]"), std::string::npos) << r.out;
    r = Seen(Tool({"write", "D6", "66", "--trace"}, aim, {good}));
    EXPECT_EQ(r.status, 0) << r.err;
    // Locking again at the end of the pass makes the next endpoint's pass start from a locked PLC,
    // which its first read expects.
    r = Seen(Tool({"lock", "--trace"}, aim, {good}));
    EXPECT_EQ(r.status, 0) << r.err;

    // A wrong password: its own message, exit status 1, in both forms.
    r = Seen(Tool({"unlock", "--trace"}, aim, {bad}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refused the remote password"), std::string::npos) << r.err;
    r = Seen(Tool({"read", "D5", "--json", "--trace"}, aim, {bad}));
    EXPECT_EQ(r.status, 1);
    // In JSON the PLC's refusal shows as end code C200, with the word password in the explanation.
    EXPECT_NE(r.out.find("\"end_code\": \"C200\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("password"), std::string::npos) << r.out;
  }
  EXPECT_EQ(plc->Word('D', 6), 66);

  // unlock with no password and no terminal to ask on: refused, unsent.
  const uint64_t sent = plc->requests();
  // No password from anywhere and standard input is no terminal, so unlock cannot ask: status 2,
  // nothing sent.
  ProgramResult r = Seen(Tool({"unlock"}, Aim(plc->endpoints()[0])));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no remote password"), std::string::npos) << r.err;
  r = Seen(Tool({"read", "D5", "--password-prompt"}, Aim(plc->endpoints()[0])));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--password-prompt asks on a terminal"), std::string::npos) << r.err;
  EXPECT_EQ(plc->requests(), sent);

  // Every form of both passwords is searched for in everything any run above printed.
  for (const char* secret : {kSecret, kWrong})
    for (const std::string& form : Forms(secret))
      EXPECT_EQ(all.find(form), std::string::npos) << form << " is in an output:\n" << all;
}

// The PLC file's password, taken only from a file of its owner's alone.
TEST_F(CliPassword, ComesFromAPlcFileOfItsOwnersAlone) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("ravodur_pw_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "plcs.toml").string();
  std::ofstream(file) << "[[plc]]\nname = \"locked\"\nport = " << plc->endpoints()[0].port
                      << "\ntransport = \"tcp\"\npassword = \"" << kSecret << "\"\n";
  // Mode 0600, readable and writable by the owner alone, so the tool takes the password from it.
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string env = "RAVODUR_CONFIG=" + file;
  ProgramResult r = Seen(Tool({"read", "D5", "--trace"}, {"--plc", "locked"}, {env}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "D5\t55\n");

  // Adding group read gives mode 0640, and the tool then refuses the file with status 2 before
  // sending.
  std::filesystem::permissions(file, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  const uint64_t sent = plc->requests();
  r = Seen(Tool({"read", "D5"}, {"--plc", "locked"}, {env}));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is open to others (mode 0640)"), std::string::npos) << r.err;
  EXPECT_EQ(plc->requests(), sent);
  std::filesystem::remove_all(dir);
  for (const std::string& form : Forms(kSecret))
    EXPECT_EQ(all.find(form), std::string::npos) << form << " is in an output:\n" << all;
}

// The prompt: asked on the terminal with the echo off, so the typed
// password never shows; unlock asks when no password is given.
TEST_F(CliPassword, IsAskedOnTheTerminalWithoutEcho) {
  // PtyProgram is given no environment list here, so the variables are set in this process's own
  // environment before the tool starts.
  unsetenv("RAVODUR_PASSWORD");
  setenv("RAVODUR_CONFIG", "/nonexistent/plcs.toml", 1);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"unlock"}, {"read", "D5", "--password-prompt"}}) {
    // This local list shadows the fixture's all; these runs are checked on the terminal's output
    // below, not through Seen.
    std::vector<std::string> all = args;
    const std::vector<std::string> aim = Aim(plc->endpoints()[0]);
    all.insert(all.end(), aim.begin(), aim.end());
    testing::PtyProgram tool(kProgram, all);
    ASSERT_TRUE(tool.ReadUntil(
        [](const std::string& s) { return s.find("remote password: ") != std::string::npos; }));
    ASSERT_TRUE(tool.Type(std::string(kSecret) + "\n"));
    EXPECT_EQ(tool.Wait(), 0) << tool.output();
    EXPECT_NE(tool.output().find(args[0] == "unlock" ? "unlocked" : "D5\t55"), std::string::npos)
        << tool.output();
    // A terminal echoes what is typed unless echo is off, so the secret showing in the output
    // would mean it was echoed.
    EXPECT_EQ(tool.output().find(kSecret), std::string::npos) << "echoed: " << tool.output();
  }
  unsetenv("RAVODUR_CONFIG");
}

// ravodur sim takes its password from the environment or a file, never
// as a value, and its trace shows it masked.
TEST(CliSimPassword, ServesTheIqrSeriesModulesAndAPassword) {
  const std::string secret = "s3cret-word";
  setenv("RAVODUR_TEST_SIM_PASSWORD", secret.c_str(), 1);
  EXPECT_EQ(testing::RunProgram(kProgram, {"sim", "--password", secret}).status, 2)
      << "a password as an option's value is refused";
  testing::PtyProgram sim(
      kProgram, {"sim", "--port", "0", "--transport", "tcp", "--series", "iqr", "--modules",
                 "3E0:16", "--password-env", "RAVODUR_TEST_SIM_PASSWORD", "--trace"});
  // Removed once the simulator has started, so the tool runs below get the password only from
  // their own env entries.
  unsetenv("RAVODUR_TEST_SIM_PASSWORD");
  ASSERT_TRUE(
      sim.ReadUntil([](const std::string& s) { return s.find('\n') != std::string::npos; }));
  const std::string& out = sim.output();
  ASSERT_EQ(out.rfind("listening on 127.0.0.1:", 0), 0u) << out;
  const std::string port = out.substr(23, out.find_first_of(" \r\n", 23) - 23);
  const std::vector<std::string> aim = {"--plc", "127.0.0.1:" + port, "--transport",
                                        "tcp",   "--series",          "iqr"};
  const std::vector<std::string> env = {"RAVODUR_PASSWORD=" + secret};
  ProgramResult r = Tool({"read", "D0"}, aim);
  EXPECT_EQ(r.status, 1) << "locked: " << r.out << r.err;
  r = Tool({"write", "U3E0\\G15", "7"}, aim, env);
  EXPECT_EQ(r.status, 0) << r.err;
  r = Tool({"read", "U3E0\\G15", "1"}, aim, env);
  EXPECT_EQ(r.out, "U3E0\\G15\t7\n") << r.err;
  // The module was given 16 words, G0 to G15, so G16 is past its buffer memory and the PLC refuses
  // it: status 1.
  r = Tool({"read", "U3E0\\G16", "1"}, aim, env);
  EXPECT_EQ(r.status, 1) << "past the module's 16 words: " << r.out;
  r = Tool({"write", "LZ1", "-70000", "--type", "int32"}, aim, env);
  EXPECT_EQ(r.status, 0) << r.err;
  r = Tool({"read", "LZ1", "--type", "int32"}, aim, env);
  EXPECT_EQ(r.out, "LZ1\t-70000\n") << r.err;
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_NE(sim.output().find("30 16 00 00"), std::string::npos)
      << "the unlock is traced: " << sim.output();
  EXPECT_EQ(sim.output().find(secret), std::string::npos) << sim.output();
  for (const std::string& form : Forms(secret))
    EXPECT_EQ(sim.output().find(form), std::string::npos) << form;
}

}  // namespace
}  // namespace ravodur
