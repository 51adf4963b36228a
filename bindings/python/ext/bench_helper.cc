// The C++ client's time for read_words over 3E binary UDP, measured in the
// same process as the Python call it is compared with.
#include <chrono>

#include "bindings/python/ext/bindings.h"
#include "ravodur/client.h"

namespace ravodur::python {

void BindBenchHelper(py::module_& m) {
  m.def(
      "_bench_read_words",
      [](const std::string& host, uint16_t port, const std::string& address, size_t count,
         size_t iterations) {
        ClientOptions o;
        o.host = host;
        o.port = port;
        o.frame = Frame::k3E;
        Client client(o);
        return Unlocked([&] {
          client.ReadWords(address, count);  // opens the socket
          const auto start = std::chrono::steady_clock::now();
          for (size_t i = 0; i < iterations; ++i) client.ReadWords(address, count);
          return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
      },
      py::arg("host"), py::arg("port"), py::arg("address"), py::arg("count"), py::arg("iterations"),
      "Seconds the C++ Client takes for iterations ReadWords calls (3E binary UDP); for "
      "bench/python_bench.py.");
}

}  // namespace ravodur::python
