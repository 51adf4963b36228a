// ravodur.Kerrow: the control with its own member names, for porting a host
// program. Counts that the control writes back through a reference come back
// as the second item of a tuple: (result, count).
#include <memory>
#include <mutex>

#include "bindings/python/ext/bindings.h"
#include "host/interruptible_pump.h"
#include "ravodur/client.h"
#include "ravodur/endpoint.h"
#include "ravodur/kerrow.h"
#include "ravodur/variant.h"

namespace ravodur::python {
namespace {

// The control is not thread-safe: a Python object may be reached from
// several threads, so its calls take turns here.
struct KerrowBox {
  // Members are built in declaration order: poll_pump before pump, which wraps *poll_pump, and
  // endpoint's nullptr before control. Control's initialiser calls NewEndpoint, which sets
  // endpoint, so endpoint must stay declared before control; declared after it, its nullptr
  // initialiser would run later and wipe out the pointer.
  KerrowBox()
      : poll_pump(MakePollEventPump()),
        pump(*poll_pump,
             [this] {
               // The pump calls this hook while a command waits. Off the main thread, or with no
               // signal pending, it returns and the wait goes on. Otherwise PythonSignalled has
               // already stored the handler's exception for this thread.
               if (!PythonSignalled()) return;
               // The abandoned request's reply must find the socket gone.
               endpoint->Close();
               // The Interrupted leaves the command and reaches the translator in RegisterErrors.
               // The translator restores the exception stored by PythonSignalled, which is
               // KeyboardInterrupt for Ctrl-C under the default handler.
               throw Interrupted("the command was interrupted");
             }),
        control(HostServices{nullptr, &pump, nullptr}, NewEndpoint()) {}

  // Called once, from control's initialiser. It keeps a plain pointer to the endpoint before
  // ownership moves into the control, so that the interrupt hook can close that endpoint later.
  std::unique_ptr<Endpoint> NewEndpoint() {
    auto made = MakeUdpEndpoint(pump);
    endpoint = made.get();
    return made;
  }

  // A command waits through pump, which lets Ctrl-C abandon it.
  std::unique_ptr<EventPump> poll_pump;
  InterruptiblePump pump;
  // Not owned: the endpoint belongs to control, and this pointer is used only by the interrupt
  // hook.
  Endpoint* endpoint = nullptr;  // the control's, made by NewEndpoint
  Kerrow control;
  // Serialises every call on the control, including the buffer reads and property accesses.
  std::mutex mutex;
  // The frame-trace lambda holds only a raw PyObject*, so this reference is what keeps that
  // callable alive.
  py::object trace;  // the callable given to SetFrameTrace, kept alive
};

// Maps each Variant type to its Python counterpart and converts arrays item by item, recursively.
// The final return covers a type value that matches no case.
py::object ToPython(const Variant& v) {
  switch (v.type()) {
    case Variant::Type::kEmpty:
      return py::none();
    case Variant::Type::kInteger:
      return py::int_(v.AsInteger());
    case Variant::Type::kLong:
      return py::int_(v.AsLong());
    case Variant::Type::kByte:
      return py::int_(v.AsByte());
    case Variant::Type::kDouble:
      return py::float_(v.AsDouble());
    case Variant::Type::kText:
      return py::str(v.AsText());
    case Variant::Type::kArray: {
      py::list out;
      for (const Variant& item : v.AsArray()) out.append(ToPython(item));
      return out;
    }
  }
  return py::none();
}

// A PLC command that normalises its count: (1 or 0, the count it used).
template <typename Command>
py::tuple CountedCommand(KerrowBox& k, int16_t siz, Command command) {
  // The command gets n as a reference to siz. Whatever count the control writes back replaces siz,
  // and that changed value becomes the second item of the tuple. The turn is held only for the
  // command itself.
  Variant result = Unlocked([&] {
    std::lock_guard lock(k.mutex);
    return command(k.control, siz);
  });
  return py::make_tuple(ToPython(result), siz);
}

// Takes the control's turn without the interpreter lock: a command of
// another thread may hold the turn while its frame trace waits for the
// interpreter lock.
template <typename F>
auto Locked(KerrowBox& k, F&& f) {
  // The interpreter lock is given up before the mutex is taken. Otherwise this thread could hold
  // the interpreter lock while waiting for the mutex, and the mutex holder's frame trace could
  // wait for the interpreter lock: a deadlock. Because f runs without the interpreter lock, it
  // must touch no Python object.
  py::gil_scoped_release release;
  std::lock_guard lock(k.mutex);
  return f(k.control);
}

}  // namespace

void BindKerrow(py::module_& m) {
  py::class_<KerrowBox> k(m, "Kerrow", R"doc(
The 1E binary UDP control with its C++ member names, for porting a host program.

    k = ravodur.Kerrow()
    k.AcpuWait = 1.0
    k.InitUDP("127.0.0.1", 5000, 0)
    ok, n = k.ReadWordCmd("D100", 3)      # (1 or 0, the normalised count)
    if ok == 1:
        print([k.ReadWord(i) for i in range(1, n + 1)])
    else:
        print(k.UDPErrn(), k.UDPErrm())

Python passes no int by reference: the commands whose count the control
normalises in the caller's variable return (result, count) instead.
AcpuWait, TxStr and RxStr are properties. Misuse raises ravodur.Error.
Calls on one Kerrow from several threads take turns. Ctrl-C stops a command
that waits for its reply at once (KeyboardInterrupt); the next command sends
from a new socket.)doc");
  // Default construction builds the pump, the UDP endpoint and the control together.
  k.def(py::init<>());

  k.def(
      "ReadWordCmd",
      [](KerrowBox& b, const std::string& adr, int16_t siz) {
        // Because siz is int16_t, pybind11 refuses a Python int outside -32768..32767 with
        // TypeError before the lambda runs.
        return CountedCommand(b, siz, [&](Kerrow& c, int16_t& n) { return c.ReadWordCmd(adr, n); });
      },
      py::arg("adr"), py::arg("siz"),
      "Reads siz words into the word buffer; returns (1 or 0, the count used).");
  k.def(
      "WriteWordCmd",
      [](KerrowBox& b, const std::string& adr, int16_t siz) {
        return CountedCommand(b, siz,
                              [&](Kerrow& c, int16_t& n) { return c.WriteWordCmd(adr, n); });
      },
      py::arg("adr"), py::arg("siz"),
      "Writes siz words from the word buffer; returns (1 or 0, the count used).");
  k.def(
      "ReadBitCmd",
      [](KerrowBox& b, const std::string& adr, int16_t siz) {
        return CountedCommand(b, siz, [&](Kerrow& c, int16_t& n) { return c.ReadBitCmd(adr, n); });
      },
      py::arg("adr"), py::arg("siz"),
      "Reads siz bit points into the bit buffer; returns (1 or 0, the count used).");
  k.def(
      "WriteBitCmd",
      [](KerrowBox& b, const std::string& adr, int16_t siz) {
        return CountedCommand(b, siz, [&](Kerrow& c, int16_t& n) { return c.WriteBitCmd(adr, n); });
      },
      py::arg("adr"), py::arg("siz"),
      "Writes siz bit points from the bit buffer; returns (1 or 0, the count used).");

  // The word and bit buffers belong to the control and are shared with the commands. ReadWord
  // after ReadWordCmd therefore reads what that command stored, with the indices of the
  // docstring's example.
  k.def(
      "ResizeWordData",
      [](KerrowBox& b, int16_t siz) { Locked(b, [&](Kerrow& c) { c.ResizeWordData(siz); }); },
      py::arg("siz"));
  k.def(
      "ReadWord",
      [](KerrowBox& b, int16_t index) {
        return Locked(b, [&](Kerrow& c) { return c.ReadWord(index); });
      },
      py::arg("index"));
  k.def(
      "WriteWord",
      [](KerrowBox& b, int16_t index, int16_t dt) {
        Locked(b, [&](Kerrow& c) { c.WriteWord(index, dt); });
      },
      py::arg("index"), py::arg("dt"));
  k.def("WordCount",
        [](KerrowBox& b) { return Locked(b, [](Kerrow& c) { return c.WordCount(); }); });
  k.def(
      "ResizeBitData",
      [](KerrowBox& b, int16_t siz) { Locked(b, [&](Kerrow& c) { c.ResizeBitData(siz); }); },
      py::arg("siz"));
  k.def(
      "ReadBit",
      [](KerrowBox& b, int16_t index) {
        return Locked(b, [&](Kerrow& c) { return c.ReadBit(index); });
      },
      py::arg("index"));
  k.def(
      "WriteBit",
      [](KerrowBox& b, int16_t index, uint8_t dt) {
        Locked(b, [&](Kerrow& c) { c.WriteBit(index, dt); });
      },
      py::arg("index"), py::arg("dt"));
  k.def("BitCount", [](KerrowBox& b) { return Locked(b, [](Kerrow& c) { return c.BitCount(); }); });

  k.def(
      "ReadString",
      [](KerrowBox& b, const std::string& adr, int16_t siz) {
        return Locked(b, [&](Kerrow& c) { return c.ReadString(adr, siz); });
      },
      py::arg("adr"), py::arg("siz"),
      "Reads the text stored from adr, at most siz characters (\"\" on failure).");
  k.def(
      "WriteString",
      [](KerrowBox& b, const std::string& adr, int16_t siz, const std::string& dt) {
        // WriteString returns a Variant, so ToPython converts it here, after the turn has been
        // released.
        Variant r = Locked(b, [&](Kerrow& c) { return c.WriteString(adr, siz, dt); });
        return ToPython(r);
      },
      py::arg("adr"), py::arg("siz"), py::arg("dt"),
      "Writes the first siz characters of dt padded with zero bytes; returns 1 or 0.");

  k.def(
      "InitUDP",
      [](KerrowBox& b, const std::string& ip, int32_t port, int32_t myport) {
        Locked(b, [&](Kerrow& c) { c.InitUDP(ip, port, myport); });
      },
      py::arg("ip"), py::arg("port"), py::arg("myport"),
      "Aims the control at the PLC at ip:port, sending from myport (0: any).");
  // CloseUDP takes the same turn as every other call, so it cannot cut into a command that is in
  // progress on another thread.
  k.def("CloseUDP", [](KerrowBox& b) { Locked(b, [](Kerrow& c) { c.CloseUDP(); }); });
  k.def(
      "UDPErrn", [](KerrowBox& b) { return Locked(b, [](Kerrow& c) { return c.UDPErrn(); }); },
      "0 after a success, -1 for a failure found by the control, else the socket's errno.");
  k.def(
      "UDPErrm", [](KerrowBox& b) { return Locked(b, [](Kerrow& c) { return c.UDPErrm(); }); },
      "The message of the last failure (Japanese).");

  k.def_property(
      "AcpuWait", [](KerrowBox& b) { return Locked(b, [](Kerrow& c) { return c.AcpuWait(); }); },
      [](KerrowBox& b, double v) { Locked(b, [&](Kerrow& c) { c.AcpuWait(v); }); },
      "PLC monitoring time in seconds (the control waits twice as long).");
  k.def_property(
      "TxStr", [](KerrowBox& b) { return Locked(b, [](Kerrow& c) { return c.TxStr(); }); },
      [](KerrowBox& b, const std::string& v) { Locked(b, [&](Kerrow& c) { c.TxStr(v); }); },
      "Hex text of the last request sent.");
  k.def_property(
      "RxStr", [](KerrowBox& b) { return Locked(b, [](Kerrow& c) { return c.RxStr(); }); },
      [](KerrowBox& b, const std::string& v) { Locked(b, [&](Kerrow& c) { c.RxStr(v); }); },
      "Hex text of the last reply judged.");
  k.def("UserControl_InitProperties",
        [](KerrowBox& b) { Locked(b, [](Kerrow& c) { c.UserControl_InitProperties(); }); });

  k.def(
      "GetDiagnostics",
      [](KerrowBox& b) {
        // The counters are copied out under the turn. The dict is built afterwards, once the
        // interpreter lock is held again.
        const Kerrow::Diagnostics d = Locked(b, [](Kerrow& c) { return c.GetDiagnostics(); });
        py::dict out;
        out["strangers_dropped"] = d.strangers_dropped;
        out["oversized_dropped"] = d.oversized_dropped;
        out["stale_drained"] = d.stale_drained;
        out["replies_replaced"] = d.replies_replaced;
        return out;
      },
      "Counters as a dict: strangers_dropped, oversized_dropped, stale_drained, "
      "replies_replaced.");
  k.def(
      "SetFrameTrace",
      [](KerrowBox& b, py::object trace) {
        Kerrow::FrameTrace call;
        // With None, call stays empty, and the control receives an empty FrameTrace.
        if (!trace.is_none()) {
          // Runs inside a command, on its thread, with the lock released.
          call = [fn = trace.ptr()](Kerrow::Direction d, const std::vector<uint8_t>& bytes) {
            // The command runs with the interpreter lock released, so the trace must take it back
            // before it calls into Python.
            py::gil_scoped_acquire gil;
            try {
              const py::handle callable(fn);
              callable(d == Kerrow::Direction::kSent ? "sent" : "received",
                       py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            } catch (py::error_already_set& e) {
              // An error raised by the trace is reported through sys.unraisablehook instead of
              // unwinding into the control's command.
              e.discard_as_unraisable("ravodur.Kerrow frame trace");
            }
          };
        }
        // The new trace is installed before b.trace is replaced. Until then the old callable is
        // still referenced, so the control never holds a pointer to a freed object. b.trace is
        // assigned after Locked returns, once the interpreter lock is held again.
        Locked(b, [&](Kerrow& c) { c.SetFrameTrace(std::move(call)); });
        b.trace = trace;
      },
      py::arg("trace"),
      "Calls trace(\"sent\" or \"received\", bytes) with every request sent and reply "
      "accepted; None stops it.");
}

}  // namespace ravodur::python
