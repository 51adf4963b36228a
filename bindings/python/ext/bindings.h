// The parts of the extension module, each bound by its own file.
#ifndef RAVODUR_BINDINGS_PYTHON_BINDINGS_H_
#define RAVODUR_BINDINGS_PYTHON_BINDINGS_H_

#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

namespace ravodur::python {

namespace py = pybind11;

// C++ exceptions of the library as the Python classes of ravodur._errors.
void RegisterErrors(py::module_& m);
// The Python exception (an instance) a C++ exception is raised as: the
// library's as above, std::invalid_argument as ValueError, a Python error
// as itself, others as RuntimeError.
py::object ErrorObject(std::exception_ptr error);
// For a call's interrupted hook, while the call waits without the
// interpreter lock: runs the signal handlers due (Ctrl-C's raises
// KeyboardInterrupt) and says whether one raised. The exception is kept and
// raised in place of the ravodur::Interrupted that abandons the call.
bool PythonSignalled();
void BindClient(py::module_& m);
// _AioClient: the asyncio client's core (ravodur.aio wraps it).
void BindAioClient(py::module_& m);
void BindKerrow(py::module_& m);
void BindSimulator(py::module_& m);

// Runs f without the interpreter lock: the call waits for a PLC (or a
// thread) and touches no Python object.
template <typename F>
auto Unlocked(F&& f) {
  py::gil_scoped_release release;
  return std::forward<F>(f)();
}

}  // namespace ravodur::python

#endif  // RAVODUR_BINDINGS_PYTHON_BINDINGS_H_
