// The library's exceptions raised as the Python classes of ravodur._errors,
// which carry the end code, the error information and errno as attributes.
#include <cerrno>
#include <memory>

#include "bindings/python/ext/bindings.h"
#include "ravodur/client.h"
#include "ravodur/error.h"

namespace ravodur::python {
namespace {

py::object ErrorClass(const char* name) {
  return py::module_::import("ravodur._errors").attr(name);
}

// type(*args) with .written set (see PlcError::written).
py::object Make(const char* type, const py::tuple& args, size_t written) {
  py::object error = ErrorClass(type)(*args);
  error.attr("written") = written;
  return error;
}

void Raise(const py::object& error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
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

py::object ErrorObject(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const PasswordError& e) {
    return Make(
        "PasswordError",
        py::make_tuple(e.what(), e.end_code(), e.meaning(), InfoObject(e.error_info()), e.locked()),
        e.written());
  } catch (const EndCodeError& e) {
    return Make("EndCodeError",
                py::make_tuple(e.what(), e.end_code(), e.meaning(), InfoObject(e.error_info())),
                e.written());
  } catch (const ReplyTimeout& e) {
    return Make("ReplyTimeout", py::make_tuple(e.what()), e.written());
  } catch (const ProtocolError& e) {
    return Make("ProtocolError", py::make_tuple(e.what()), e.written());
  } catch (const ConnectionError& e) {
    // OSError's two-argument form sets .errno and .strerror.
    if (e.system_error() != 0) {
      return Make("ConnectionError", py::make_tuple(e.system_error(), e.what()), e.written());
    }
    return Make("ConnectionError", py::make_tuple(e.what()), e.written());
  } catch (const PlcError& e) {
    return Make("PlcError", py::make_tuple(e.what()), e.written());
  } catch (const Error& e) {
    py::object error = ErrorClass("Error")(e.what(), e.Number(), e.IsSystemError());
    return error;
  } catch (py::error_already_set& e) {
    return e.value();
  } catch (const std::invalid_argument& e) {
    return py::reinterpret_borrow<py::object>(PyExc_ValueError)(e.what());
  } catch (const std::exception& e) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(e.what());
  }
}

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
    if (!p) return;
    try {
      std::rethrow_exception(p);
    } catch (const Interrupted&) {
      std::unique_ptr<py::error_already_set> signalled = std::move(t_signalled);
      if (signalled) {
        signalled->restore();
      } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
      }
    } catch (const PlcError&) {
      Raise(ErrorObject(p));
    } catch (const Error&) {
      Raise(ErrorObject(p));
    }
  });
  (void)m;
}

}  // namespace ravodur::python
