// Python arguments checked and converted before anything is sent: a value of
// the wrong type raises TypeError, one out of its range ValueError.
#ifndef RAVODUR_BINDINGS_PYTHON_ARGUMENTS_H_
#define RAVODUR_BINDINGS_PYTHON_ARGUMENTS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/ext/bindings.h"
#include "ravodur/client.h"

namespace ravodur::python {

// An int (or an object with __index__) within [low, high].
int64_t IntegerIn(py::handle value, int64_t low, int64_t high, const char* what);

// Words to write: an object with the buffer protocol (bytes, bytearray,
// memoryview, array: 16-bit items as they are, bytes as little-endian
// pairs), an int, or an iterable of ints in 0..65535.
std::vector<uint16_t> WordsFrom(py::handle values);

// One value or an iterable of values, each an int in T's range.
template <typename T>
std::vector<T> IntegersFrom(py::handle values, const char* what);
// One value or an iterable of values, each an int or a float (float: within
// the range of a 32-bit float, or not finite).
template <typename T>
std::vector<T> RealsFrom(py::handle values);

// One bool or an iterable of them (ints 0 and 1 too).
std::vector<bool> BitsFrom(py::handle values);

// A count of points, words or characters: an int of at least 0.
size_t CountFrom(py::handle count);

// A mapping of address to value, or an iterable of (address, value) pairs.
template <typename T>
std::vector<std::pair<std::string, T>> PairsFrom(py::handle pairs, const char* what);

// An iterable of addresses (a single str is refused: it is iterable too).
std::vector<std::string> AddressesFrom(py::handle addresses);

// An iterable of (address, points) pairs: the blocks of a multi-block read.
std::vector<BlockSpec> BlocksFrom(py::handle blocks);

// An integer argument, checked by the call itself (IntegerIn, CountFrom) so
// that a bad one raises TypeError or ValueError with its name; shown as int
// in signatures.
struct IntArg {
  py::handle value;
  operator py::handle() const { return value; }
};

}  // namespace ravodur::python

namespace pybind11::detail {
template <>
struct type_caster<ravodur::python::IntArg> {
  PYBIND11_TYPE_CASTER(ravodur::python::IntArg, const_name("int"));
  bool load(handle src, bool) {
    value.value = src;
    return true;
  }
};
}  // namespace pybind11::detail

#endif  // RAVODUR_BINDINGS_PYTHON_ARGUMENTS_H_
