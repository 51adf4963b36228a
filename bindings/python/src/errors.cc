// The library's exceptions raised as the Python classes of ravodur._errors,
// which carry the end code, the error information and errno as attributes.
#include <cerrno>
#include <memory>

#include "bindings/python/src/bindings.h"
#include "ravodur/client.h"
#include "ravodur/error.h"

namespace ravodur::python {
namespace {

py::object ErrorClass(const char* name) {
  return py::module_::import("ravodur._errors").attr(name);
}

// Raises type(*args) with .written set (see PlcError::written).
void Raise(const py::object& type, const py::tuple& args, size_t written = 0) {
  py::object error = type(*args);
  error.attr("written") = written;
  PyErr_SetObject(type.ptr(), error.ptr());
}

// Python runs signal handlers on its main thread only.
unsigned long g_main_thread = 0;

// What a signal handler raised during a call of this thread, until the
// call's Interrupted reaches the translator.
thread_local std::unique_ptr<py::error_already_set> t_signalled;

py::object InfoObject(const std::optional<ErrorInfo>& info) {
  if (!info) return py::none();
  return ErrorClass("ErrorInfo")(info->network, info->pc, info->module_io, info->station,
                                 info->command, info->subcommand);
}

}  // namespace

bool PythonSignalled() {
  if (PyThread_get_thread_ident() != g_main_thread) return false;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() == 0) return false;
  t_signalled = std::make_unique<py::error_already_set>();
  return true;
}

void RegisterErrors(py::module_& m) {
  // Imported now so that a broken package fails at import, not at the
  // first failure.
  py::module_::import("ravodur._errors");
  g_main_thread =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Interrupted&) {
      std::unique_ptr<py::error_already_set> signalled = std::move(t_signalled);
      if (signalled) {
        signalled->restore();
      } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
      }
    } catch (const EndCodeError& e) {
      Raise(ErrorClass("EndCodeError"),
            py::make_tuple(e.what(), e.end_code(), e.meaning(), InfoObject(e.error_info())),
            e.written());
    } catch (const ReplyTimeout& e) {
      Raise(ErrorClass("ReplyTimeout"), py::make_tuple(e.what()), e.written());
    } catch (const ProtocolError& e) {
      Raise(ErrorClass("ProtocolError"), py::make_tuple(e.what()), e.written());
    } catch (const ConnectionError& e) {
      // OSError's two-argument form sets .errno and .strerror.
      if (e.system_error() != 0) {
        Raise(ErrorClass("ConnectionError"), py::make_tuple(e.system_error(), e.what()),
              e.written());
      } else {
        Raise(ErrorClass("ConnectionError"), py::make_tuple(e.what()), e.written());
      }
    } catch (const PlcError& e) {
      Raise(ErrorClass("PlcError"), py::make_tuple(e.what()), e.written());
    } catch (const Error& e) {
      Raise(ErrorClass("Error"), py::make_tuple(e.what(), e.Number(), e.IsSystemError()));
    }
  });
  (void)m;
}

}  // namespace ravodur::python
