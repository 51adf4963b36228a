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
// series ("ql", "iqr") and password (a str, or None for none) into o.
void SetSeriesAndPassword(ClientOptions& o, const std::string& series, const py::object& password);
// The named-PLC file: the path given (str or os.PathLike), else the
// default place.
std::string PathOrDefault(const py::object& path);
ClearMode ClearFrom(const std::string& name);
const char* FrameName(Frame f);
// "binary"/"ascii", "udp"/"tcp", "ql"/"iqr": as the constructors take them.
const char* CodeName(Code c);
const char* TransportName(Transport t);
const char* SeriesName(Series s);

// The read-only options both clients show: series, host, port, frame, code,
// transport and timeout (seconds).
template <typename C>
void BindOptionProperties(py::class_<C>& c) {
  c.def_property_readonly("series", [](const C& s) { return SeriesName(s.options().series); });
  c.def_property_readonly("host", [](const C& s) { return s.options().host; });
  c.def_property_readonly("port", [](const C& s) { return s.options().port; });
  c.def_property_readonly("frame", [](const C& s) { return FrameName(s.options().frame); });
  c.def_property_readonly("code", [](const C& s) { return CodeName(s.options().code); });
  c.def_property_readonly("transport",
                          [](const C& s) { return TransportName(s.options().transport); });
  c.def_property_readonly("timeout",
                          [](const C& s) { return s.options().timeout.count() / 1000.0; });
}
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
