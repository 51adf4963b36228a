// The module _ravodur_bench for bench/python_bench.py: the C++ client's time
// for read_words over 3E binary UDP, measured in the same process as the
// Python call it is compared with. A module of its own, so the package
// ravodur does not ship a benchmark's helper.
#include <pybind11/pybind11.h>

#include <chrono>
#include <string>

#include "ravodur/client.h"

namespace py = pybind11;

PYBIND11_MODULE(_ravodur_bench, m) {
  m.doc() = "The benchmark's helper for bench/python_bench.py (not part of the package).";
  m.def(
      "read_words_seconds",
      [](const std::string& host, uint16_t port, const std::string& address, size_t count,
         size_t iterations) {
        ravodur::ClientOptions o;
        o.host = host;
        o.port = port;
        o.frame = ravodur::Frame::k3E;
        ravodur::Client client(o);
        // The calls touch no Python object: the lock is released as the
        // package's calls release it.
        py::gil_scoped_release release;
        client.ReadWords(address, count);  // opens the socket
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < iterations; ++i) client.ReadWords(address, count);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      },
      py::arg("host"), py::arg("port"), py::arg("address"), py::arg("count"), py::arg("iterations"),
      "Seconds the C++ Client takes for iterations ReadWords calls (3E binary UDP).");
}
