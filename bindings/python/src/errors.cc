// The library's exceptions raised as the Python classes of ravodur._errors,
// which carry the end code, the error information and errno as attributes.
#include <cerrno>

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

py::object InfoObject(const std::optional<ErrorInfo>& info) {
  if (!info) return py::none();
  return ErrorClass("ErrorInfo")(info->network, info->pc, info->module_io, info->station,
                                 info->command, info->subcommand);
}

}  // namespace

void RegisterErrors(py::module_& m) {
  // Imported now so that a broken package fails at import, not at the
  // first failure.
  py::module_::import("ravodur._errors");
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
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
