// ravodur.Client: the typed client with snake_case calls, Python values and
// the interpreter lock released while a call waits for the PLC.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bindings/python/ext/arguments.h"
#include "bindings/python/ext/bindings.h"
#include "bindings/python/ext/client_options.h"
#include "client/plc_file.h"
#include "ravodur/client.h"

namespace ravodur::python {
namespace {

std::string Lower(std::string s) {
  // The unsigned char cast keeps std::tolower defined for bytes above 127. Lowercasing lets "3e"
  // and "3E" both match below.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Frame FrameFrom(const std::string& name) {
  const std::string n = Lower(name);
  if (n == "1e") return Frame::k1E;
  if (n == "3e") return Frame::k3E;
  if (n == "4e") return Frame::k4E;
  // The message quotes the name as the caller gave it, e.g. "2E", not its lowercased form.
  throw py::value_error("frame must be \"1E\", \"3E\" or \"4E\", not \"" + name + "\"");
}

Code CodeFrom(const std::string& name) {
  const std::string n = Lower(name);
  if (n == "binary") return Code::kBinary;
  if (n == "ascii") return Code::kAscii;
  throw py::value_error("code must be \"binary\" or \"ascii\", not \"" + name + "\"");
}

Transport TransportFrom(const std::string& name) {
  const std::string n = Lower(name);
  if (n == "udp") return Transport::kUdp;
  if (n == "tcp") return Transport::kTcp;
  throw py::value_error("transport must be \"udp\" or \"tcp\", not \"" + name + "\"");
}

}  // namespace

// Matched case-insensitively, like the other name parsers, so "ALL" and "all" both select kAll.
ClearMode ClearFrom(const std::string& name) {
  const std::string n = Lower(name);
  if (n == "none") return ClearMode::kNone;
  if (n == "outside_latch") return ClearMode::kOutsideLatch;
  if (n == "all") return ClearMode::kAll;
  throw py::value_error("clear must be \"none\", \"outside_latch\" or \"all\", not \"" + name +
                        "\"");
}

const char* FrameName(Frame f) {
  // This is the inverse of FrameFrom, used for repr; any frame that is neither 1E nor 3E shows as
  // "4E".
  return f == Frame::k1E ? "1E" : f == Frame::k3E ? "3E" : "4E";
}

const char* CodeName(Code c) {
  return c == Code::kBinary ? "binary" : "ascii";
}

const char* TransportName(Transport t) {
  return t == Transport::kUdp ? "udp" : "tcp";
}

const char* SeriesName(Series s) {
  // Anything other than kIQR is shown as "ql".
  return s == Series::kIQR ? "iqr" : "ql";
}

ClientOptions ClientOptionsFrom(const std::string& host, IntArg port, const std::string& frame,
                                const std::string& code, const std::string& transport,
                                double timeout, IntArg local_port, IntArg network, IntArg pc,
                                IntArg module_io, IntArg station, IntArg monitoring_timer,
                                bool octal_xy, IntArg retries) {
  // Each argument is checked in parameter order, so the first bad one raises. IntArg lets that
  // check happen here, with the argument's name in the message, instead of during pybind11's
  // overload matching.
  ClientOptions o;
  o.host = host;
  o.port = static_cast<uint16_t>(IntegerIn(port, 0, 65535, "port"));
  o.frame = FrameFrom(frame);
  o.code = CodeFrom(code);
  o.transport = TransportFrom(transport);
  // Rejects NaN, infinity, zero, negative values and anything above 86400 seconds.
  if (!std::isfinite(timeout) || timeout <= 0 || timeout > 86400) {
    throw py::value_error("timeout must be a number of seconds above 0 (at most a day)");
  }
  // Seconds become milliseconds rounded to the nearest, with a floor of 1 ms: 1.5 s gives 1500 ms,
  // while 0.0004 s rounds to 0 and becomes 1 ms.
  o.timeout = std::chrono::milliseconds(std::max<int64_t>(1, std::llround(timeout * 1000)));
  o.local_port = static_cast<uint16_t>(IntegerIn(local_port, 0, 65535, "local_port"));
  o.network = static_cast<uint8_t>(IntegerIn(network, 0, 255, "network"));
  o.pc = static_cast<uint8_t>(IntegerIn(pc, 0, 255, "pc"));
  o.module_io = static_cast<uint16_t>(IntegerIn(module_io, 0, 65535, "module_io"));
  o.station = static_cast<uint8_t>(IntegerIn(station, 0, 255, "station"));
  o.monitoring_timer =
      static_cast<uint16_t>(IntegerIn(monitoring_timer, 0, 65535, "monitoring_timer"));
  o.octal_xy = octal_xy;
  // Retries are limited to 0..1000 and stored as an int.
  o.retries = static_cast<int>(IntegerIn(retries, 0, 1000, "retries"));
  return o;
}

py::list ListOf(const std::vector<bool>& values) {
  // The list is created at full length and each slot is then filled with True or False.
  py::list out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = py::bool_(values[i]);
  return out;
}

std::string ClientRepr(const char* type, const ClientOptions& o) {
  return std::string(type) + "(" + py::repr(py::str(o.host)).cast<std::string>() + ", " +
         std::to_string(o.port) + ", frame=\"" + FrameName(o.frame) + "\", code=\"" +
         CodeName(o.code) + "\", transport=\"" + TransportName(o.transport) + "\")";
}

void SetSeriesAndPassword(ClientOptions& o, const std::string& series, const py::object& password) {
  // Unlike frame or code, series is matched case-sensitively, so "IQR" raises. "ql" leaves
  // o.series as it already was.
  if (series == "iqr") {
    o.series = Series::kIQR;
  } else if (series != "ql") {
    throw py::value_error("series must be \"ql\" or \"iqr\", not \"" + series + "\"");
  }
  // None leaves o.password unchanged; any value that is not a str raises TypeError.
  if (!password.is_none()) {
    if (!py::isinstance<py::str>(password)) throw py::type_error("password must be a str or None");
    o.password = password.cast<std::string>();
  }
}

std::string PathOrDefault(const py::object& path) {
  if (path.is_none()) return PlcFilePath();
  // os.fspath accepts a str or an os.PathLike such as pathlib.Path and raises TypeError for other
  // objects.
  return py::str(py::module_::import("os").attr("fspath")(path)).cast<std::string>();
}

namespace {

std::unique_ptr<Client> MakeClient(const std::string& host, IntArg port, const std::string& frame,
                                   const std::string& code, const std::string& transport,
                                   double timeout, IntArg local_port, IntArg network, IntArg pc,
                                   IntArg module_io, IntArg station, IntArg monitoring_timer,
                                   bool octal_xy, IntArg retries, const std::string& series,
                                   py::object password) {
  // Every argument is validated before a Client exists, so a bad argument raises without opening
  // anything.
  ClientOptions o =
      ClientOptionsFrom(host, port, frame, code, transport, timeout, local_port, network, pc,
                        module_io, station, monitoring_timer, octal_xy, retries);
  SetSeriesAndPassword(o, series, password);
  // Ctrl-C (any signal handler that raises) abandons a waiting call.
  o.interrupted = PythonSignalled;
  // The unique_ptr becomes pybind11's holder, which then owns the Client for the life of the
  // Python object.
  return std::make_unique<Client>(std::move(o));
}

// read_<type>(address, count) and write_<type>(address, values).
template <typename T, auto Read, auto Write>
void BindTyped(py::class_<Client>& c, const char* read_name, const char* write_name,
               const char* type_name) {
  const std::string read_doc = "Reads count " + std::string(type_name) +
                               " values from consecutive words (low word first) as a list.";
  const std::string write_doc = "Writes one " + std::string(type_name) +
                                " value or an iterable of them to consecutive words.";
  c.def(
      read_name,
      [](Client& self, const std::string& address, IntArg count) {
        // The count is converted while the interpreter lock is still held, because CountFrom
        // touches Python objects and the Unlocked lambda must touch none.
        const size_t n = CountFrom(count);
        return ListOf(Unlocked([&] { return (self.*Read)(address, n); }));
      },
      py::arg("address"), py::arg("count") = 1, read_doc.c_str());
  c.def(
      write_name,
      [=](Client& self, const std::string& address, py::object values) {
        std::vector<T> v;
        if constexpr (std::is_floating_point_v<T>) {
          v = RealsFrom<T>(values);
        } else {
          v = IntegersFrom<T>(values, type_name);
        }
        // Every value has been converted before the lock is released, so no Python object is read
        // while the client waits.
        Unlocked([&] { (self.*Write)(address, v); });
      },
      py::arg("address"), py::arg("values"), write_doc.c_str());
}

}  // namespace

void BindClient(py::module_& m) {
  py::class_<CpuModel>(m, "CpuModel", "The CPU model: its name (1E: empty) and code.")
      .def_readonly("name", &CpuModel::name)
      .def_readonly("code", &CpuModel::code)
      .def("__repr__", [](const CpuModel& c) {
        // The code is printed as four uppercase hex digits, e.g. a code of 1185 shows as 0x04A1.
        return "CpuModel(name=" + py::repr(py::str(c.name)).cast<std::string>() + ", code=0x" +
               [&] {
                 char b[8];
                 std::snprintf(b, sizeof b, "%04X", c.code);
                 return std::string(b);
               }() +
               ")";
      });

  m.def(
      "plc_names", [](const py::object& path) { return ListOf(PlcNames(PathOrDefault(path))); },
      py::arg("path") = py::none(),
      "The names of the named-PLC file (see Client.named), in the file's order.");

  py::class_<Client> c(m, "Client", R"doc(
A typed client of a PLC over the MC protocol: the 1E, 3E and 4E frames in
binary or ASCII code over UDP or TCP.

    with ravodur.Client("127.0.0.1", 5000) as plc:
        print(plc.read_words("D100", 3))

Nothing is opened before the first call. Calls raise PlcError's subclasses
for failures at the PLC or on the wire, ValueError or TypeError for bad
arguments (before anything is sent). A Client may be shared by threads (its
calls are serialised); the interpreter lock is released while a call waits,
so clients of several PLCs run in parallel in threads. Ctrl-C stops a wait
at once with KeyboardInterrupt; the client stays usable. A write split into
several requests is not atomic: see PlcError.written.)doc");
  // After py::kw_only only host and port may be passed positionally; every option after them must
  // be named.
  c.def(py::init(&MakeClient), py::arg("host") = "127.0.0.1", py::arg("port") = 5000, py::kw_only(),
        py::arg("frame") = "3E", py::arg("code") = "binary", py::arg("transport") = "udp",
        py::arg("timeout") = 1.0, py::arg("local_port") = 0, py::arg("network") = 0,
        py::arg("pc") = 0xFF, py::arg("module_io") = 0x03FF, py::arg("station") = 0,
        py::arg("monitoring_timer") = 4, py::arg("octal_xy") = false, py::arg("retries") = 0,
        py::arg("series") = "ql", py::arg("password") = py::none(), R"doc(
host: a name, an IPv4 or IPv6 address; port: the PLC's port.
frame: "1E", "3E" or "4E"; code: "binary" or "ascii"; transport: "udp" or "tcp".
timeout: seconds a call waits for each reply (and for a TCP connection).
local_port: 0 lets the system choose. network, pc, module_io, station: the
3E/4E route (1E uses only pc). monitoring_timer: the PLC's own timer in 250 ms
units (0: no limit). octal_xy: X and Y numbered in octal. retries: further
tries of a read after a time-out (writes are never retried). series: "ql"
(Q/L CPUs) or "iqr" (the iQ-R form, and the devices LTN, LCN, LZ, RD...).
password: a remote password the client unlocks each connection with (take it
from os.environ or getpass, never from code); it is never shown.)doc");
  BindOptionProperties(c);
  c.def_static(
      "named",
      [](const std::string& name, const py::object& path) {
        ClientOptions o = LoadNamedPlc(PathOrDefault(path), name);
        // The same interrupt hook that MakeClient installs is set here, so Ctrl-C also abandons a
        // waiting call on a named client.
        o.interrupted = PythonSignalled;
        return std::make_unique<Client>(std::move(o));
      },
      py::arg("name"), py::arg("path") = py::none(), R"doc(
The client of the PLC called name in the named-PLC file: path, else
$RAVODUR_CONFIG, else $XDG_CONFIG_HOME/ravodur/plcs.toml, else
~/.config/ravodur/plcs.toml. The file's [[plc]] tables are the collector's
(name, host, port, frame, code, transport, timeout_ms, the route...), with
series and the remote password (the client unlocks with it; a file holding
one must be its owner's alone, mode 600). Raises ravodur.Error naming every
problem of the file with its line, or the names
it has when name is not one of them; a file that cannot be read raises it
with is_system_error set and the errno as its number.)doc");
  c.def("__repr__", [](const Client& s) { return ClientRepr("ravodur.Client", s.options()); });
  // Returns the same Python object, so "with ravodur.Client(...) as plc" binds the client itself.
  c.def("__enter__", [](py::object self) { return self; });
  c.def(
      "__exit__",
      [](Client& s, py::args) {
        // The socket is closed without the interpreter lock, like any other call that may wait.
        Unlocked([&] { s.Close(); });
        // Returning False lets an exception raised in the with-body propagate.
        return false;
      },
      "Closes the socket or connection.");
  c.def(
      "close", [](Client& s) { Unlocked([&] { s.Close(); }); },
      "Drops the socket or connection; the next call opens a new one.");

  c.def(
      "read_words",
      [](Client& s, const std::string& address, IntArg count) {
        const size_t n = CountFrom(count);
        return ListOf(Unlocked([&] { return s.ReadWords(address, n); }));
      },
      py::arg("address"), py::arg("count") = 1,
      "Reads count words from address (\"D100\"; on a bit device 16 points a word, the first "
      "in bit 0) as a list of int 0..65535.");
  c.def(
      "write_words",
      [](Client& s, const std::string& address, py::object values) {
        // Conversion, including buffer decoding, is finished before the lock is released.
        const std::vector<uint16_t> v = WordsFrom(values);
        Unlocked([&] { s.WriteWords(address, v); });
      },
      py::arg("address"), py::arg("values"),
      "Writes words from address: an int or an iterable of ints 0..65535, or a buffer "
      "(array('H'), memoryview, bytes as little-endian pairs).");
  c.def(
      "read_bits",
      [](Client& s, const std::string& address, IntArg count) {
        const size_t n = CountFrom(count);
        return ListOf(Unlocked([&] { return s.ReadBits(address, n); }));
      },
      py::arg("address"), py::arg("count") = 1,
      "Reads count bit points from address (\"M0\", \"X1F\") as a list of bool.");
  c.def(
      "write_bits",
      [](Client& s, const std::string& address, py::object values) {
        const std::vector<bool> v = BitsFrom(values);
        Unlocked([&] { s.WriteBits(address, v); });
      },
      py::arg("address"), py::arg("values"),
      "Writes bit points from address: a bool or an iterable of bools (or 0 and 1).");
  c.def(
      "read_words_many",
      [](Client& s, py::object areas) {
        std::vector<std::pair<std::string, size_t>> a;
        // Every area is checked before anything is sent: a two-item tuple, a str address and a
        // count through CountFrom.
        for (py::handle item : areas) {
          auto pair = item.cast<py::tuple>();
          if (pair.size() != 2) throw py::type_error("an area is an (address, count) pair");
          a.emplace_back(pair[0].cast<std::string>(), CountFrom(pair[1]));
        }
        auto result = Unlocked([&] { return s.ReadWordsMany(a); });
        py::list out;
        // One word list per area, in the order the areas were given.
        for (const auto& words : result) out.append(ListOf(words));
        return out;
      },
      py::arg("areas"),
      "Reads several (address, count) areas at once (4E: all in flight together); a list of "
      "word lists in the same order.");

  // Integer types convert through IntegersFrom and float32 and float64 through RealsFrom, as
  // BindTyped's write binding chooses.
  BindTyped<int16_t, &Client::ReadInt16, &Client::WriteInt16>(c, "read_int16", "write_int16",
                                                              "int16");
  BindTyped<uint16_t, &Client::ReadUInt16, &Client::WriteUInt16>(c, "read_uint16", "write_uint16",
                                                                 "uint16");
  BindTyped<int32_t, &Client::ReadInt32, &Client::WriteInt32>(c, "read_int32", "write_int32",
                                                              "int32");
  BindTyped<uint32_t, &Client::ReadUInt32, &Client::WriteUInt32>(c, "read_uint32", "write_uint32",
                                                                 "uint32");
  BindTyped<float, &Client::ReadFloat, &Client::WriteFloat>(c, "read_float", "write_float",
                                                            "float32");
  BindTyped<double, &Client::ReadDouble, &Client::WriteDouble>(c, "read_double", "write_double",
                                                               "float64");

  c.def(
      "read_text",
      [](Client& s, const std::string& address, IntArg chars) {
        // The character limit is checked like any count: an int from 0 to 2147483647.
        const size_t n = CountFrom(chars);
        return Unlocked([&] { return s.ReadText(address, n); });
      },
      py::arg("address"), py::arg("chars"),
      "Reads text stored two characters a word, low byte first, up to the first zero byte, at "
      "most chars characters.");
  c.def(
      "write_text",
      [](Client& s, const std::string& address, const std::string& text, IntArg size) {
        // The size is checked like any count, before the lock is released.
        const size_t n = CountFrom(size);
        Unlocked([&] { s.WriteText(address, text, n); });
      },
      py::arg("address"), py::arg("text"), py::arg("size"),
      "Writes text padded with zero bytes to size bytes (and a whole word). ValueError when it "
      "has more characters than size, or one with no byte.");
  c.def(
      "read_word_bit",
      [](Client& s, const std::string& address) {
        return Unlocked([&] { return s.ReadWordBit(address); });
      },
      py::arg("address"), "Reads one bit of a word device: \"D100.3\" (bit 0..F).");
  c.def(
      "read_modify_write_word_bit",
      [](Client& s, const std::string& address, bool on) {
        Unlocked([&] { s.ReadModifyWriteWordBit(address, on); });
      },
      py::arg("address"), py::arg("on"),
      "Sets or clears one bit of a word by reading the word and writing it back (another "
      "writer of that word in between is overwritten).");

  c.def(
      "read_random",
      [](Client& s, py::object words, py::object dwords) {
        // Both address lists are checked before the request. The default empty tuple means no
        // double words.
        const auto w = AddressesFrom(words);
        const auto d = AddressesFrom(dwords);
        auto r = Unlocked([&] { return s.ReadRandom(w, d); });
        return py::make_tuple(ListOf(r.words), ListOf(r.dwords));
      },
      py::arg("words"), py::arg("dwords") = py::tuple(),
      "Reads single words and double words at scattered addresses (3E/4E); a tuple (words, "
      "dwords) in the order asked.");
  c.def(
      "write_random_words",
      [](Client& s, py::object words, py::object dwords) {
        // Word values must lie in 0..65535 and double-word values in 0..4294967295, and messages
        // name "word" or "dword".
        const auto w = PairsFrom<uint16_t>(words, "word");
        const auto d = PairsFrom<uint32_t>(dwords, "dword");
        Unlocked([&] { s.WriteRandomWords(w, d); });
      },
      py::arg("words"), py::arg("dwords") = py::tuple(),
      "Writes words and double words at scattered addresses (3E/4E): a dict {address: value} "
      "or (address, value) pairs.");
  c.def(
      "write_random_bits",
      [](Client& s, py::object bits) {
        // Each value must be a bool, or the int 0 or 1.
        const auto b = PairsFrom<bool>(bits, "bit");
        Unlocked([&] { s.WriteRandomBits(b); });
      },
      py::arg("bits"),
      "Writes bit points at scattered addresses: a dict {address: bool} or pairs.");
  c.def(
      "read_blocks",
      [](Client& s, py::object word_blocks, py::object bit_blocks) {
        // Both block lists are converted before anything is sent; bit_blocks defaults to empty.
        const auto w = BlocksFrom(word_blocks);
        const auto b = BlocksFrom(bit_blocks);
        return ListOf(Unlocked([&] { return s.ReadBlocks(w, b); }));
      },
      py::arg("word_blocks"), py::arg("bit_blocks") = py::tuple(),
      "Multi-block read (3E/4E): (address, words) blocks of word devices, then of bit devices; "
      "the words of every block in order, as one list.");

  c.def(
      "remote_run",
      [](Client& s, bool force, const std::string& clear) {
        // A bad clear name raises ValueError before the PLC is contacted.
        const ClearMode mode = ClearFrom(clear);
        Unlocked([&] { s.RemoteRun(force, mode); });
      },
      py::arg("force") = false, py::arg("clear") = "none",
      "Puts the CPU in RUN; clear: \"none\", \"outside_latch\" or \"all\" (3E/4E).");
  c.def(
      "remote_stop", [](Client& s) { Unlocked([&] { s.RemoteStop(); }); }, "Puts the CPU in STOP.");
  c.def(
      "remote_pause", [](Client& s, bool force) { Unlocked([&] { s.RemotePause(force); }); },
      py::arg("force") = false, "Puts the CPU in PAUSE (3E/4E).");
  c.def(
      "remote_reset", [](Client& s) { Unlocked([&] { s.RemoteReset(); }); },
      "Resets the CPU (3E/4E).");
  c.def(
      "cpu_model", [](Client& s) { return Unlocked([&] { return s.ReadCpuModel(); }); },
      "Reads the CPU model: a CpuModel with .name and .code.");
  c.def(
      "unlock",
      [](Client& s, const std::string& password) { Unlocked([&] { s.Unlock(password); }); },
      py::arg("password"),
      "Unlocks the port with a remote password (3E/4E); PasswordError when refused.");
  c.def(
      "lock", [](Client& s, const std::string& password) { Unlocked([&] { s.Lock(password); }); },
      py::arg("password"), "Locks the port again with the remote password (3E/4E).");
  c.def(
      "ping", [](Client& s, const std::string& data) { Unlocked([&] { s.Ping(data); }); },
      py::arg("data") = "0123456789ABCDEF",
      "Loopback test (3E/4E): the PLC echoes data (0-9, A-F); a health check.");
  c.def(
      "clear_error", [](Client& s) { Unlocked([&] { s.ClearError(); }); },
      "Clears the module's error information and COM.ERR. light (3E/4E).");
  c.def(
      "register_monitor",
      [](Client& s, py::object words, py::object dwords) {
        const auto w = AddressesFrom(words);
        const auto d = AddressesFrom(dwords);
        Unlocked([&] { s.RegisterMonitor(w, d); });
      },
      py::arg("words"), py::arg("dwords") = py::tuple(),
      "Registers words and double words for monitoring (3E/4E).");
  c.def(
      "read_monitor",
      [](Client& s) {
        auto r = Unlocked([&] { return s.ReadMonitor(); });
        // Both lists are built after the lock is taken back, because they are Python objects.
        return py::make_tuple(ListOf(r.words), ListOf(r.dwords));
      },
      "The registered points' values: a tuple (words, dwords).");
  c.def(
      "statistics",
      [](const Client& s) {
        // Takes the client's turn: another thread's call may hold it for a while.
        const Client::Statistics st = Unlocked([&] { return s.statistics(); });
        // The counters are copied into a new dict, so later calls do not change a dict that was
        // already returned.
        py::dict d;
        d["requests"] = st.requests;
        d["retries"] = st.retries;
        d["strangers_dropped"] = st.strangers_dropped;
        d["unmatched_dropped"] = st.unmatched_dropped;
        d["stale_drained"] = st.stale_drained;
        d["reconnects"] = st.reconnects;
        return d;
      },
      "Counters as a dict: requests, retries, strangers_dropped, unmatched_dropped, "
      "stale_drained, reconnects.");
}

}  // namespace ravodur::python
