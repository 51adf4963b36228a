// ravodur.Simulator: the built-in PLC simulator in-process, for users' own
// tests: a kernel-chosen loopback port, served on a thread of its own.
#include <memory>
#include <stdexcept>

#include "bindings/python/ext/arguments.h"
#include "bindings/python/ext/bindings.h"
#include "sim/extra_options.h"
#include "sim/simulator.h"

namespace ravodur::python {
namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127. Lowering lets "3e" and
// "3E" both match.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A box goes from created to started to stopped, one way only. Start refuses a second run, so a
// stopped simulator cannot be started again.
struct SimulatorBox {
  std::unique_ptr<sim::Simulator> simulator;
  bool started = false;
  bool stopped = false;

  // Raises RuntimeError both before start() and after stop(). Its callers are the members whose
  // values exist only while serving.
  sim::Simulator& Running(const char* what) {
    if (!started || stopped) {
      throw std::runtime_error(std::string(what) + ": the simulator is not running (start() it)");
    }
    return *simulator;
  }
};

// Every argument is checked and converted into SimulatorOptions before the simulator is
// constructed. The simulator is not started here.
std::unique_ptr<SimulatorBox> MakeSimulator(const std::string& frame, const std::string& code,
                                            const std::string& transport, IntArg port,
                                            const std::string& bind, IntArg plcs,
                                            const std::string& profile, double drop_rate,
                                            IntArg delay_ms, bool wrong_code, py::object end_code,
                                            bool duplicate, bool duplicate_late, bool stray_reply,
                                            IntArg seed, const std::string& series,
                                            py::object password, py::dict modules) {
  sim::SimulatorOptions o;
  // The lowered copies are only for matching; the error messages quote the text as the caller gave
  // it.
  const std::string f = Lower(frame), c = Lower(code), t = Lower(transport);
  if (f == "1e") {
    o.frame = sim::Frame::k1E;
  } else if (f == "3e") {
    o.frame = sim::Frame::k3E;
  } else if (f == "4e") {
    o.frame = sim::Frame::k4E;
  } else {
    throw py::value_error("frame must be \"1E\", \"3E\" or \"4E\", not \"" + frame + "\"");
  }
  if (c == "binary") {
    o.code = sim::Code::kBinary;
  } else if (c == "ascii") {
    o.code = sim::Code::kAscii;
  } else {
    throw py::value_error("code must be \"binary\" or \"ascii\", not \"" + code + "\"");
  }
  if (t == "udp") {
    o.transport = sim::Transport::kUdp;
  } else if (t == "tcp") {
    o.transport = sim::Transport::kTcp;
  } else {
    throw py::value_error("transport must be \"udp\" or \"tcp\", not \"" + transport + "\"");
  }
  // Port 0 is allowed and, as the docstring says, lets the kernel choose the port.
  o.port = static_cast<uint16_t>(IntegerIn(port, 0, 65535, "port"));
  o.bind = bind;
  o.plcs = static_cast<int>(IntegerIn(plcs, 1, 10000, "plcs"));
  if (!sim::FindProfile(profile, o.profile)) {
    throw py::value_error("profile must be \"default\" or \"small\", not \"" + profile + "\"");
  }
  // The condition is negated rather than written as drop_rate < 0 || drop_rate > 1 so that NaN is
  // also rejected, because every comparison with NaN is false.
  if (!(drop_rate >= 0 && drop_rate <= 1)) throw py::value_error("drop_rate must be 0..1");
  o.drop_rate = drop_rate;
  // The limit of 3600000 ms is one hour.
  o.delay_ms = static_cast<int>(IntegerIn(delay_ms, 0, 3600000, "delay_ms"));
  o.wrong_code = wrong_code;
  // With None, o.end_code is left unset; otherwise the value must lie in 0..0xFFFF.
  if (!end_code.is_none())
    o.end_code = static_cast<int>(IntegerIn(end_code, 0, 0xFFFF, "end_code"));
  o.duplicate = duplicate;
  o.duplicate_late = duplicate_late;
  o.stray_reply = stray_reply;
  // The range 0..0xFFFFFFFF fits uint32_t, so the cast loses nothing.
  o.seed = static_cast<uint32_t>(IntegerIn(seed, 0, 0xFFFFFFFF, "seed"));
  try {
    // ParseSeries reports a bad name as std::invalid_argument. Here it is turned into a ValueError
    // that lists the accepted names.
    o.series = sim::ParseSeries(series);
  } catch (const std::invalid_argument&) {
    throw py::value_error("series must be \"ql\" or \"iqr\", not \"" + series + "\"");
  }
  if (!password.is_none()) o.password = password.cast<std::string>();
  // Each dict item maps a module number (0..0xFFF) to its buffer size in words (1..0x3FFFFFFF).
  // For example, {0x3E0: 1024} gives U3E0 1024 words, which buffer_word then reads.
  for (const auto& [module, words] : modules) {
    o.modules.push_back({static_cast<uint16_t>(IntegerIn(module, 0, 0xFFF, "module")),
                         static_cast<uint32_t>(IntegerIn(words, 1, 0x3FFFFFFF, "words"))});
  }
  auto box = std::make_unique<SimulatorBox>();
  box->simulator = std::make_unique<sim::Simulator>(std::move(o));
  return box;
}

// started is set only after simulator->Start returns. If binding fails and Start throws, started
// stays false, so start() can be tried again.
void Start(SimulatorBox& b) {
  if (b.started) throw std::runtime_error("the simulator was started already");
  Unlocked([&] { b.simulator->Start(); });
  b.started = true;
}

// Does nothing before start or on a second call. stopped is set before the simulator's Stop runs,
// so it stays set even if Stop throws.
void Stop(SimulatorBox& b) {
  if (!b.started || b.stopped) return;
  b.stopped = true;
  Unlocked([&] { b.simulator->Stop(); });
}

}  // namespace

void BindSimulator(py::module_& m) {
  py::class_<SimulatorBox> s(m, "Simulator", R"doc(
The built-in PLC simulator, served in-process on a thread of its own: the 1E,
3E and 4E frames in binary or ASCII code over UDP or TCP.

    with ravodur.Simulator() as sim, ravodur.Client("127.0.0.1", sim.port) as plc:
        sim.set_word("D", 100, 1234)
        assert plc.read_words("D100", 1) == [1234]

By default it listens on 127.0.0.1 on a port the kernel chooses (.port), 3E
binary UDP, as Client's defaults. Faults for tests: drop_rate (share of
requests unanswered), delay_ms, wrong_code, end_code (every request answered
with it), duplicate, duplicate_late (each reply sent again just before the
next one, so that it crosses the next request), stray_reply.)doc");
  // py::kw_only makes every argument keyword-only; the defaults are those the docstring describes.
  s.def(py::init(&MakeSimulator), py::kw_only(), py::arg("frame") = "3E",
        py::arg("code") = "binary", py::arg("transport") = "udp", py::arg("port") = 0,
        py::arg("bind") = "127.0.0.1", py::arg("plcs") = 1, py::arg("profile") = "default",
        py::arg("drop_rate") = 0.0, py::arg("delay_ms") = 0, py::arg("wrong_code") = false,
        py::arg("end_code") = py::none(), py::arg("duplicate") = false,
        py::arg("duplicate_late") = false, py::arg("stray_reply") = false, py::arg("seed") = 1,
        py::arg("series") = "ql", py::arg("password") = py::none(),
        py::arg("modules") = py::dict());
  s.def("start", &Start, "Binds its endpoint and serves on its own thread.");
  s.def("stop", &Stop,
        "Stops serving (waits for its thread) and closes its sockets and connections: its "
        "clients see the PLC go away.");
  // self is taken as a py::object so that the same Python object is returned and bound by "with
  // ... as sim".
  s.def("__enter__", [](py::object self) {
    Start(self.cast<SimulatorBox&>());
    return self;
  });
  // Returning False lets any exception raised in the with block propagate. Stop itself raises
  // nothing for a simulator that was never started.
  s.def("__exit__", [](SimulatorBox& b, py::args) {
    Stop(b);
    return false;
  });
  // Unlike port, host does not go through Running, so it can be read before start().
  s.def_property_readonly("host", [](SimulatorBox& b) { return b.simulator->host(); });
  s.def_property_readonly(
      "port", [](SimulatorBox& b) { return b.Running("port").port(); },
      "The port of the first PLC, once started.");
  s.def(
      "port_of", [](SimulatorBox& b, int plc) { return b.Running("port_of").port(plc, 0); },
      py::arg("plc"), "The port of PLC plc (0..plcs-1), once started.");
  // requests does not go through Running, and neither do the device accessors below it.
  s.def_property_readonly(
      "requests", [](SimulatorBox& b) { return b.simulator->requests(); },
      "Requests received so far.");
  s.def(
      "word",
      [](SimulatorBox& b, const std::string& device, uint32_t index, int plc) {
        return b.simulator->Word(device, index, plc);
      },
      py::arg("device"), py::arg("index"), py::arg("plc") = 0,
      "The word at device index (\"D\", 100); IndexError for an unknown device or point.");
  s.def(
      "set_word",
      [](SimulatorBox& b, const std::string& device, uint32_t index, IntArg value, int plc) {
        // The value is checked by IntegerIn before it is narrowed, so 70000 or -1 is refused
        // instead of wrapping to another word.
        const auto v = static_cast<uint16_t>(IntegerIn(value, 0, 65535, "word"));
        b.simulator->SetWord(device, index, v, plc);
      },
      py::arg("device"), py::arg("index"), py::arg("value"), py::arg("plc") = 0);
  s.def(
      "bit",
      [](SimulatorBox& b, const std::string& device, uint32_t point, int plc) {
        return b.simulator->Bit(device, point, plc);
      },
      py::arg("device"), py::arg("point"), py::arg("plc") = 0);
  s.def(
      "set_bit",
      [](SimulatorBox& b, const std::string& device, uint32_t point, bool on, int plc) {
        b.simulator->SetBit(device, point, on, plc);
      },
      py::arg("device"), py::arg("point"), py::arg("on"), py::arg("plc") = 0);
  s.def(
      "dword",
      [](SimulatorBox& b, const std::string& device, uint32_t point, int plc) {
        return b.simulator->Dword(device, point, plc);
      },
      py::arg("device"), py::arg("point"), py::arg("plc") = 0,
      "The 32-bit value of a point of LTN, LSTN, LCN or LZ.");
  s.def(
      "set_dword",
      [](SimulatorBox& b, const std::string& device, uint32_t point, uint32_t value, int plc) {
        // value is uint32_t, so pybind11 itself refuses a negative or over-large int with
        // TypeError.
        b.simulator->SetDword(device, point, value, plc);
      },
      py::arg("device"), py::arg("point"), py::arg("value"), py::arg("plc") = 0);
  s.def(
      "buffer_word",
      [](SimulatorBox& b, uint16_t module, uint32_t address, int plc) {
        return b.simulator->BufferWord(module, address, plc);
      },
      py::arg("module"), py::arg("address"), py::arg("plc") = 0,
      "A word of a module's buffer memory (module 0x3E0 for U3E0).");
  // The run state is returned by its name rather than as a number.
  s.def(
      "run_state",
      [](SimulatorBox& b, int plc) { return sim::RunStateName(b.simulator->run_state(plc)); },
      py::arg("plc") = 0, "\"RUN\", \"STOP\" or \"PAUSE\".");
}

}  // namespace ravodur::python
