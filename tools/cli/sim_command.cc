/*
 * Turns the sim subcommand's command line into simulator options, then serves requests until a
 * stop signal. RunSim reads flags and values through Args, checks how they combine (one password
 * source, a state file only with one PLC, a 1E-sized end code), fills sim::SimulatorOptions and
 * builds a Simulator from them. It then points the signal handlers at that simulator through
 * g_running, opens it, prints a listening line for each endpoint of each PLC and runs it. The
 * handlers and RunSim share only g_running, which is set before Open and cleared on every path
 * after it. The exit status is 0 after a clean stop and 2 when Open fails or Run throws.
 */
#include "tools/cli/sim_command.h"

#include <signal.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "client/secret_file.h"
#include "sim/extra_options.h"
#include "sim/simulator.h"
#include "tools/cli/args.h"

namespace ravodur::cli {

// Help for ravodur sim; its option names match the flag and value lists given to Args in RunSim,
// so an option added there belongs here as well.
const char kSimHelp[] =
    "usage: ravodur sim [options]\n"
    "A PLC simulator: the MC protocol's 1E, 3E and 4E frames in binary or ASCII\n"
    "code, over UDP or TCP, all on one device memory. Prints a line\n"
    "'listening on HOST:PORT' per endpoint when ready (followed by the frame,\n"
    "code and transport in brackets unless they are 3E binary udp); stops on\n"
    "Ctrl-C or SIGTERM; SIGUSR1 saves the state file.\n"
    "  --bind ADDRESS     address to listen on (default 127.0.0.1)\n"
    "  --port N           port (default 5000, 0: any)\n"
    "  --frame F          3E (default), 1E or 4E\n"
    "  --code C           binary (default) or ascii\n"
    "  --transport T      udp (default) or tcp\n"
    "  --endpoints LIST   more endpoints on the same memory, each\n"
    "                     FRAME/CODE/TRANSPORT/PORT, comma-separated:\n"
    "                     3E/binary/tcp/5001,4E/ascii/udp/0\n"
    "  --plcs N           N independent PLCs, each with its own memory, PLC i on\n"
    "                     each endpoint's port + i (port 0: any, for each); one\n"
    "                     thread serves them all (default 1)\n"
    "  --profile NAME     limits: default (65,536 points of each device; Z 20,\n"
    "                     ZR 1,048,576) or small (a small CPU: fewer points, no\n"
    "                     ZR; 1E: 32 words read, 10 written, 64 bits read, 160\n"
    "                     written); both: 1E 256 points, 3E/4E batch 960 words\n"
    "                     or 7,168 bits, random 192 points, multi-block 120\n"
    "                     blocks of 960 words in all\n"
    "  --series S         ql (default) or iqr: the CPU family; iqr takes the\n"
    "                     iQ-R form of the device commands as well as the\n"
    "                     Q/L form (ql refuses the iQ-R form with C059) and\n"
    "                     has LTN, LSTN, LCN, LZ, RD...\n"
    "  --modules LIST     modules with buffer memory, MODULE:WORDS,... (3E0:4096:\n"
    "                     U3E0\\G0 to U3E0\\G4095)\n"
    "  --password-env VAR the remote password is in the environment variable\n"
    "                     VAR; 3E/4E commands are refused (C201) until a\n"
    "                     connection (TCP) or sender (UDP) unlocks\n"
    "  --password-file F  the remote password is in the file F (mode 600)\n"
    "  --octal-xy         X and Y heads in octal in 3E/4E ASCII code, as small\n"
    "                     CPUs number them\n"
    "  --state FILE       device memory loaded at start and saved on exit and on\n"
    "                     SIGUSR1; the simulator refuses to start when the file\n"
    "                     is damaged or cannot be written, and reports a failed\n"
    "                     save on standard error at once (one PLC only)\n"
    "  --trace            each request and reply on standard output (ASCII code\n"
    "                     as text, binary as hex), connections, RUN/STOP/PAUSE\n"
    "Faults, for tests, on every frame:\n"
    "  --drop RATE        leave this share of requests unanswered (0-1)\n"
    "  --seed N           seed of the drop decisions (default 1)\n"
    "  --delay MS         answer this many milliseconds late\n"
    "  --wrong-code       answer with a reply code (1E) or subheader (3E, 4E) one\n"
    "                     too high\n"
    "  --end-code HEX     answer every request with this end code, after carrying\n"
    "                     it out (1E: 00-FF; 3E/4E: 0000-FFFF, with the error\n"
    "                     information)\n"
    "  --duplicate        send every reply twice\n"
    "  --duplicate-late   send every reply again just before the next one, so\n"
    "                     that it crosses the next request\n"
    "  --stray-reply      send UDP replies from another port (TCP replies can\n"
    "                     only come on their connection: no effect there)\n"
    "Devices: SM SD X Y M L F V B D W TS TC TN SS SC SN CS CC CN SB SW S DX DY\n"
    "Z R ZR (1E: X Y M B D R W TN TS CN CS S F). Commands: 1E 00-03 batch\n"
    "read/write, 04/05 random bit/word write, 13/14 remote RUN/STOP, 15 CPU\n"
    "model; 3E/4E 0401/1401 batch read/write (subcommand 0000 words, 0001\n"
    "bits), 0403 random read, 1402 random write, 0406 multi-block read,\n"
    "1001/1002/1003/1006 remote RUN/STOP/PAUSE/RESET, 0101 CPU model\n"
    "(RAVODUR-SIM). Reads and writes work in STOP too, as on a CPU.\n"
    "1E end codes: 50 unknown command, 54 ASCII not hex, 56 unknown device, 57\n"
    "malformed request, bit value other than 0/1 or points past the profile, 58\n"
    "past the device or in the wrong unit (TS, CS: bits only), 5B 10 00 a PC\n"
    "No. other than FF; an empty datagram is ignored. 3E/4E: C050 ASCII not\n"
    "convertible, C051-C054 points out of range, C056 past the device, C058\n"
    "length field, C059 command or subcommand, C05B device, C05C request\n"
    "content (word units from a bit device head not a multiple of 16, a bit\n"
    "value other than 0/1), C061 data against the points. Over TCP a request\n"
    "whose length cannot be told (1E unknown command, 3E/4E length field not\n"
    "hex or past the longest request) is answered with its end code, then the\n"
    "connection is closed; bytes that cannot start a request close it at once.\n";

namespace {

// The simulator the signal handlers act on, atomic so that a handler reads a whole pointer; while
// it is null a signal does nothing.
std::atomic<sim::Simulator*> g_running{nullptr};

// Only asks the simulator to stop; the stopping itself happens in the simulator, outside the
// handler.
void OnStopSignal(int) {
  if (sim::Simulator* plc = g_running.load()) plc->RequestStop();
}

// Only asks for a save; the file is written by the simulator, outside the handler.
void OnSaveSignal(int) {
  if (sim::Simulator* plc = g_running.load()) plc->RequestSave();
}

// Case does not matter here, so "3e" and "3E" both give 3E; `what` names the option or endpoint
// field in the message.
sim::Frame ParseFrame(std::string text, const std::string& what) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (text == "1E") return sim::Frame::k1E;
  if (text == "3E") return sim::Frame::k3E;
  if (text == "4E") return sim::Frame::k4E;
  throw UsageError(what + " must be 1E, 3E or 4E, not '" + text + "'");
}

// Matched exactly in lower case: "ASCII" or "Binary" is refused.
sim::Code ParseCode(const std::string& text, const std::string& what) {
  if (text == "binary") return sim::Code::kBinary;
  if (text == "ascii") return sim::Code::kAscii;
  throw UsageError(what + " must be binary or ascii, not '" + text + "'");
}

sim::Transport ParseTransport(const std::string& text, const std::string& what) {
  if (text == "udp") return sim::Transport::kUdp;
  if (text == "tcp") return sim::Transport::kTcp;
  throw UsageError(what + " must be udp or tcp, not '" + text + "'");
}

// "3E/binary/tcp/5001,4E/ascii/udp/0"
std::vector<sim::Endpoint> ParseEndpoints(const std::string& list) {
  std::vector<sim::Endpoint> out;
  std::istringstream entries(list);
  std::string entry;
  // Each comma-separated entry must split on '/' into exactly four fields; "4E/ascii/udp/0" gives
  // the 4E frame, ASCII code, UDP and port 0. An empty entry, as in "a,,b", has no fields and is
  // refused.
  while (std::getline(entries, entry, ',')) {
    std::vector<std::string> parts;
    std::istringstream fields(entry);
    for (std::string part; std::getline(fields, part, '/');) parts.push_back(part);
    if (parts.size() != 4)
      throw UsageError("--endpoints takes FRAME/CODE/TRANSPORT/PORT entries, not '" + entry + "'");
    // Prefixes every field's error with its entry, e.g. "--endpoints 4E/ascii/udp/0: the frame
    // must be ...".
    const std::string what = "--endpoints " + entry + ":";
    out.push_back(sim::Endpoint{
        ParseFrame(parts[0], what + " the frame"), ParseCode(parts[1], what + " the code"),
        ParseTransport(parts[2], what + " the transport"),
        static_cast<uint16_t>(ParseInteger(parts[3], what + " the port", 0, 65535))});
  }
  // Reached only when the list itself is empty, since any entry that is not four fields has
  // already thrown.
  if (out.empty()) throw UsageError("--endpoints lists no endpoint");
  return out;
}

// Never a value on the command line, where every user's ps shows it.
std::string PasswordOf(const Args& args) {
  // At most one source may be given; when one is, an empty password counts as missing rather than
  // as no password.
  const auto env = args.Value("password-env");
  const auto file = args.Value("password-file");
  if (env && file) throw UsageError("give --password-env or --password-file, not both");
  std::string password;
  if (env) {
    const char* value = std::getenv(env->c_str());
    if (value == nullptr || *value == '\0')
      throw UsageError("--password-env: the environment has no " + *env);
    password = value;
  } else if (file) {
    // ReadSecretFile returns an empty text on success, or a problem that is appended to the path
    // in the message.
    const std::string problem = ReadSecretFile(*file, password);
    if (!problem.empty()) throw UsageError("--password-file: " + *file + problem);
    if (password.empty()) throw UsageError("--password-file: " + *file + " is empty");
  }
  // Empty when neither option is given.
  return password;
}

// The handler is installed with no extra signals blocked during it; the return value of sigaction
// is not checked.
void InstallHandler(int signal, void (*handler)(int)) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = handler;
  // A signal must not cut short the reading of the state file.
  sa.sa_flags = SA_RESTART;
  sigaction(signal, &sa, nullptr);
}

}  // namespace

int RunSim(const std::vector<std::string>& argv) {
  // The first list holds the options that take no value (read with Has), the second those that
  // take one (read with Value).
  const Args args(
      argv, {"trace", "octal-xy", "wrong-code", "duplicate", "duplicate-late", "stray-reply"},
      {"bind", "port", "frame", "code", "transport", "endpoints", "plcs", "profile", "state",
       "drop", "seed", "delay", "end-code", "series", "modules", "password-env", "password-file"},
      "sim");
  if (!args.positional().empty()) throw UsageError("ravodur sim takes no arguments");
  sim::SimulatorOptions o;
  // The tool's own defaults, so that 'ravodur sim' and 'ravodur read D100'
  // meet without options.
  o.frame = sim::Frame::k3E;
  if (auto v = args.Value("bind")) o.bind = *v;
  if (auto v = args.Value("port"))
    o.port = static_cast<uint16_t>(ParseInteger(*v, "--port", 0, 65535));
  if (auto v = args.Value("frame")) o.frame = ParseFrame(*v, "--frame");
  if (auto v = args.Value("code")) o.code = ParseCode(*v, "--code");
  if (auto v = args.Value("transport")) o.transport = ParseTransport(*v, "--transport");
  if (auto v = args.Value("endpoints")) o.more_endpoints = ParseEndpoints(*v);
  // From 1 to 10000 PLCs; each PLC i listens on each endpoint's port + i, as the help says.
  if (auto v = args.Value("plcs")) o.plcs = static_cast<int>(ParseInteger(*v, "--plcs", 1, 10000));
  // FindProfile writes into o.profile and returns false for an unknown name; without --profile the
  // options' own profile stays.
  if (auto v = args.Value("profile"); v && !sim::FindProfile(*v, o.profile)) {
    throw UsageError("unknown profile '" + *v + "' (default, small)");
  }
  // Set after the profile is chosen, so that the profile FindProfile writes cannot undo the flag.
  o.profile.octal_xy = args.Has("octal-xy");
  // The sim parsers report bad text as std::invalid_argument; it becomes a UsageError so that it
  // is reported like every other option error.
  try {
    if (auto v = args.Value("series")) o.series = sim::ParseSeries(*v);
    if (auto v = args.Value("modules")) o.modules = sim::ParseModules(*v);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  o.password = PasswordOf(args);
  if (auto v = args.Value("state")) o.state_file = *v;
  // Checked once both options are read, so the order they are given in does not matter.
  if (!o.state_file.empty() && o.plcs > 1)
    throw UsageError("--state keeps the memory of one PLC: it does not go with --plcs");
  if (auto v = args.Value("drop")) {
    // The rate is read as a decimal number through ParseSeconds; values above 1 are refused here.
    o.drop_rate = ParseSeconds(*v, "--drop");
    if (o.drop_rate > 1) throw UsageError("--drop must be from 0 to 1");
  }
  if (auto v = args.Value("seed"))
    o.seed = static_cast<uint32_t>(ParseInteger(*v, "--seed", 0, 0xFFFFFFFFL));
  if (auto v = args.Value("delay"))
    o.delay_ms = static_cast<int>(ParseInteger(*v, "--delay", 0, 600000));
  if (auto v = args.Value("end-code")) {
    // The option is hex without a prefix; "0x" is put in front so that ParseInteger reads it as
    // hex: "C059" gives 0xC059, 49241.
    o.end_code = static_cast<int>(ParseInteger("0x" + *v, "--end-code", 0, 0xFFFF));
    bool one_e = o.frame == sim::Frame::k1E;
    // One end code answers every frame, so the 1E limit holds when the main frame or any extra
    // endpoint is 1E: --frame 3E --endpoints 1E/binary/udp/0 --end-code C059 is refused.
    for (const auto& e : o.more_endpoints) one_e = one_e || e.frame == sim::Frame::k1E;
    if (one_e && o.end_code > 0xFF) throw UsageError("--end-code of the 1E frame is 00 to FF");
  }
  o.wrong_code = args.Has("wrong-code");
  o.duplicate = args.Has("duplicate");
  o.duplicate_late = args.Has("duplicate-late");
  o.stray_reply = args.Has("stray-reply");
  // Tracing goes to standard output only when asked for; errors always go to standard error.
  if (args.Has("trace")) o.trace = &std::cout;
  o.errors = &std::cerr;

  sim::Simulator plc(o);
  // Before the state file is read: a signal that comes while it loads
  // must find a handler, not the default that ends the process.
  g_running = &plc;
  InstallHandler(SIGINT, OnStopSignal);
  InstallHandler(SIGTERM, OnStopSignal);
  InstallHandler(SIGUSR1, OnSaveSignal);
  // After any exception from Open the pointer is cleared before returning, since plc is destroyed
  // when RunSim returns and a later signal must not reach it.
  try {
    plc.Open();
  } catch (const std::exception& e) {
    g_running = nullptr;
    std::cerr << "ravodur sim: " << e.what() << std::endl;
    return 2;
  }

  // An address with ':' is an IPv6 one and gets brackets, so "::1" shows as "[::1]:5000".
  const std::string host = o.bind.find(':') != std::string::npos ? "[" + o.bind + "]" : o.bind;
  // Ports are taken from the simulator after Open, not from the options, so each line shows the
  // port the simulator holds for that PLC.
  for (int i = 0; i < plc.plcs(); ++i) {
    for (const sim::Endpoint& e : plc.endpoints(i)) {
      const std::string kind = sim::Describe(e);
      std::cout << "listening on " << host << ":" << e.port
                << (kind == "3E binary udp" ? "" : " (" + kind + ")") << "\n";
    }
  }
  // One flush after all the lines, so that a reader waiting for them sees them all before Run
  // blocks.
  std::cout << std::flush;
  int status = 0;
  // Any exception from Run is reported as a failed save of the state at exit; the request count is
  // still printed and the status is 2.
  try {
    plc.Run();
  } catch (const std::exception& e) {
    std::cerr << "ravodur sim: cannot save the state at exit: " << e.what() << std::endl;
    status = 2;
  }
  // Cleared before plc is destroyed at the end of RunSim, so that a signal that comes later finds
  // no simulator.
  g_running = nullptr;
  std::cout << "stopped after " << plc.requests() << " request(s)" << std::endl;
  return status;
}

}  // namespace ravodur::cli
