// What ravodur.Client and ravodur.aio.Client share: their options from
// Python arguments, and their results as Python lists.
#ifndef RAVODUR_BINDINGS_PYTHON_CLIENT_OPTIONS_H_
#define RAVODUR_BINDINGS_PYTHON_CLIENT_OPTIONS_H_

#include <string>
#include <vector>

#include "bindings/python/ext/arguments.h"
#include "bindings/python/ext/bindings.h"
#include "ravodur/client.h"

namespace ravodur::python {

// The constructor's arguments checked (ValueError, TypeError) as options.
ClientOptions ClientOptionsFrom(const std::string& host, IntArg port, const std::string& frame,
                                const std::string& code, const std::string& transport,
                                double timeout, IntArg local_port, IntArg network, IntArg pc,
                                IntArg module_io, IntArg station, IntArg monitoring_timer,
                                bool octal_xy, IntArg retries);
ClearMode ClearFrom(const std::string& name);
const char* FrameName(Frame f);
// type(host, port, frame=..., code=..., transport=...)
std::string ClientRepr(const char* type, const ClientOptions& o);

template <typename T>
py::list ListOf(const std::vector<T>& values) {
  py::list out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = py::cast(values[i]);
  return out;
}
py::list ListOf(const std::vector<bool>& values);

}  // namespace ravodur::python

#endif  // RAVODUR_BINDINGS_PYTHON_CLIENT_OPTIONS_H_
