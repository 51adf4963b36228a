// The extension module ravodur._ravodur; the package ravodur re-exports it.
#include "bindings/python/ext/bindings.h"
#include "ravodur/version.h"

PYBIND11_MODULE(_ravodur, m) {
  m.doc() = "Ravodur's MC protocol client, control and simulator (use the package ravodur).";
  m.attr("__version__") = RAVODUR_VERSION_STRING;
  ravodur::python::RegisterErrors(m);
  ravodur::python::BindClient(m);
  ravodur::python::BindAioClient(m);
  ravodur::python::BindKerrow(m);
  ravodur::python::BindSimulator(m);
}
