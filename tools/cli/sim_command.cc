#include "tools/cli/sim_command.h"

#include <signal.h>

#include <iostream>

#include "sim/simulator.h"
#include "tools/cli/args.h"

namespace ravodur::cli {

const char kSimHelp[] =
    "usage: ravodur sim [options]\n"
    "A PLC simulator: the 1E frame in binary code over UDP (commands 00-03;\n"
    "bit devices X Y M B, word devices D R W). Prints 'listening on HOST:PORT'\n"
    "when ready; stops on Ctrl-C or SIGTERM; SIGUSR1 saves the state file.\n"
    "  --bind ADDRESS     address to listen on (default 127.0.0.1)\n"
    "  --port N           UDP port (default 5000, 0: any)\n"
    "  --profile NAME     point limits: default (256 everywhere) or small\n"
    "                     (32 words read, 10 written, 64 bits read, 160 written)\n"
    "  --state FILE       device memory loaded at start, saved on exit\n"
    "  --trace            each request and reply as hex on standard output\n"
    "Faults, for tests:\n"
    "  --drop RATE        leave this share of requests unanswered (0-1)\n"
    "  --seed N           seed of the drop decisions (default 1)\n"
    "  --delay MS         answer this many milliseconds late\n"
    "  --wrong-code       answer with a reply code one too high\n"
    "  --end-code HEX     answer every request with this end code\n"
    "  --duplicate        send every reply twice\n"
    "  --stray-reply      send replies from another port\n"
    "Malformed requests (shorter than 12 bytes, data not matching the points)\n"
    "are answered with end code 57; an empty datagram is ignored.\n";

namespace {

sim::Simulator* g_running = nullptr;

void OnStopSignal(int) {
  if (g_running != nullptr) g_running->RequestStop();
}

void OnSaveSignal(int) {
  if (g_running != nullptr) g_running->RequestSave();
}

}  // namespace

int RunSim(const std::vector<std::string>& argv) {
  const Args args(argv, {"trace", "wrong-code", "duplicate", "stray-reply"},
                  {"bind", "port", "profile", "state", "drop", "seed", "delay", "end-code"});
  if (!args.positional().empty()) throw UsageError("ravodur sim takes no arguments");
  sim::SimulatorOptions o;
  if (auto v = args.Value("bind")) o.bind = *v;
  if (auto v = args.Value("port"))
    o.port = static_cast<uint16_t>(ParseInteger(*v, "--port", 0, 65535));
  if (auto v = args.Value("profile"); v && !sim::FindProfile(*v, o.profile)) {
    throw UsageError("unknown profile '" + *v + "' (default, small)");
  }
  if (auto v = args.Value("state")) o.state_file = *v;
  if (auto v = args.Value("drop")) {
    o.drop_rate = ParseSeconds(*v, "--drop");
    if (o.drop_rate > 1) throw UsageError("--drop must be from 0 to 1");
  }
  if (auto v = args.Value("seed"))
    o.seed = static_cast<uint32_t>(ParseInteger(*v, "--seed", 0, 0xFFFFFFFFL));
  if (auto v = args.Value("delay"))
    o.delay_ms = static_cast<int>(ParseInteger(*v, "--delay", 0, 600000));
  if (auto v = args.Value("end-code"))
    o.end_code = static_cast<int>(ParseInteger("0x" + *v, "--end-code", 0, 255));
  o.wrong_code = args.Has("wrong-code");
  o.duplicate = args.Has("duplicate");
  o.stray_reply = args.Has("stray-reply");
  if (args.Has("trace")) o.trace = &std::cout;

  sim::Simulator plc(o);
  try {
    plc.Open();
  } catch (const std::exception& e) {
    std::cerr << "ravodur sim: " << e.what() << std::endl;
    return 2;
  }
  g_running = &plc;
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnStopSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = OnSaveSignal;
  sigaction(SIGUSR1, &sa, nullptr);

  const std::string host = o.bind.find(':') != std::string::npos ? "[" + o.bind + "]" : o.bind;
  std::cout << "listening on " << host << ":" << plc.port() << std::endl;
  plc.Run();
  g_running = nullptr;
  std::cout << "stopped after " << plc.requests() << " request(s)" << std::endl;
  return 0;
}

}  // namespace ravodur::cli
