/*
 * Converts Python arguments into C++ integers and vectors for the client bindings. A wrong kind of
 * value raises TypeError and an out-of-range one raises ValueError, so nothing is sent when an
 * argument is bad. IntegerIn is the per-item range check behind IntegersFrom, BitsFrom, PairsFrom,
 * CountFrom and BlocksFrom; RealsFrom does its own float check. The scalar-or-iterable functions
 * test IsScalar first, then copy the iterable through Items into a py::list that keeps each item
 * alive while its borrowed handle is converted. WordsFrom prefers the buffer protocol and decodes
 * its bytes directly.
 */
#include "bindings/python/ext/arguments.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace ravodur::python {
namespace {

std::string TypeName(py::handle value) {
  // Uses the C type's tp_name, so messages name the Python type as Python does, e.g. "str" or
  // "list".
  return Py_TYPE(value.ptr())->tp_name;
}

bool IsScalar(py::handle value) {
  // A bool passes PyIndex_Check because it is an int, so it counts as one value, as does any
  // object with __index__; everything else is treated as an iterable.
  return PyIndex_Check(value.ptr()) || PyFloat_Check(value.ptr());
}

// The items of an iterable (str and bytes-like refused where items must be
// numbers or bools: their items are not).
std::vector<py::handle> Items(py::handle values, const char* what, py::list& keep) {
  // These are iterable, but their items are not numbers: iterating b"\x01\x02" would quietly yield
  // the ints 1 and 2, and "12" would yield one-character strs.
  if (PyUnicode_Check(values.ptr()) || PyBytes_Check(values.ptr()) ||
      PyByteArray_Check(values.ptr())) {
    throw py::type_error(std::string(what) + " must be a number or an iterable of numbers, not " +
                         TypeName(values));
  }
  if (!py::isinstance<py::iterable>(values)) {
    throw py::type_error(std::string(what) + " must be an iterable, not " + TypeName(values));
  }
  // One pass exhausts a generator only once, and keep holds a strong reference to each item. The
  // returned handles are borrowed from keep, so every caller declares keep in the scope that uses
  // them.
  for (py::handle item : values) keep.append(item);
  std::vector<py::handle> out;
  out.reserve(keep.size());
  for (py::handle item : keep) out.push_back(item);
  return out;
}

// A buffer's item format without its byte order mark; big is set for ">"
// and "!".
std::string ItemFormat(const char* format, bool& big) {
  // A null format means unsigned bytes. '<', '=' and '@' are dropped with big left false; '>' and
  // '!' set big, so ">H" gives "H" with big true.
  std::string f = format ? format : "B";
  big = false;
  if (!f.empty() && (f[0] == '<' || f[0] == '=' || f[0] == '@')) {
    f.erase(0, 1);
  } else if (!f.empty() && (f[0] == '>' || f[0] == '!')) {
    big = true;
    f.erase(0, 1);
  }
  return f;
}

std::vector<uint16_t> WordsFromBuffer(py::handle values) {
  Py_buffer view;
  // Asking for C-contiguity makes a strided view, such as memoryview(b)[::2], fail here. Its
  // Python error is cleared and replaced by this TypeError.
  if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    throw py::type_error("words to write: a buffer must be C-contiguous");
  }
  // The guard runs PyBuffer_Release on every exit, including the throws below, so the exporter's
  // buffer is released either way.
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  bool big = false;
  const std::string format = ItemFormat(view.format, big);
  const auto* bytes = static_cast<const uint8_t*>(view.buf);
  const size_t size = static_cast<size_t>(view.len);
  std::vector<uint16_t> words;
  // Each pair is assembled in the byte order the format states, whatever the host's order. For
  // bytes 0x34 0x12, little-endian gives 0x1234 and big gives 0x3412; signed 'h' items keep their
  // bit pattern.
  if (view.itemsize == 2 && (format == "H" || format == "h")) {
    words.resize(size / 2);
    for (size_t i = 0; i < words.size(); ++i) {
      const uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
      words[i] = big ? static_cast<uint16_t>(a << 8 | b) : static_cast<uint16_t>(b << 8 | a);
    }
  } else if (view.itemsize == 1 && (format == "B" || format == "b" || format == "c")) {
    // Three bytes, for example, would leave half a word, so an odd length is refused rather than
    // truncated.
    if (size % 2 != 0) {
      throw py::value_error("words to write: " + std::to_string(size) +
                            " bytes is not a whole number of 16-bit words");
    }
    words.resize(size / 2);
    for (size_t i = 0; i < words.size(); ++i) {
      // Bytes are always read as little-endian pairs: 0x01 0x02 becomes 0x0201.
      words[i] = static_cast<uint16_t>(bytes[2 * i + 1] << 8 | bytes[2 * i]);
    }
  } else {
    throw py::type_error("words to write: a buffer of items '" + format +
                         "' (16-bit 'H' or 'h', or bytes, expected)");
  }
  return words;
}

}  // namespace

int64_t IntegerIn(py::handle value, int64_t low, int64_t high, const char* what) {
  // Checking __index__ support first refuses floats, even 3.0, and strs with TypeError; bools are
  // accepted as 0 and 1.
  if (!PyIndex_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " must be an int, not " + TypeName(value));
  }
  // The new reference is stolen into index, so it is released on every path. A failing __index__
  // leaves its own Python error, which is raised as it is.
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  // An int beyond 64 bits, e.g. 2**70, sets overflow instead of an error. A result of -1 is a
  // failure only when an error is also set, because -1 is a valid value.
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v < low || v > high) {
    // The value is shown as Python prints it, e.g. "port 70000 is outside 0..65535".
    throw py::value_error(std::string(what) + " " + py::str(index).cast<std::string>() +
                          " is outside " + std::to_string(low) + ".." + std::to_string(high));
  }
  return v;
}

std::vector<uint16_t> WordsFrom(py::handle values) {
  // Bytes, bytearray, memoryview and array take the decoding path. An int or an iterable is
  // checked item by item against 0..65535, with "word" in messages.
  if (PyObject_CheckBuffer(values.ptr())) return WordsFromBuffer(values);
  return IntegersFrom<uint16_t>(values, "word");
}

template <typename T>
std::vector<T> IntegersFrom(py::handle values, const char* what) {
  // For every T instantiated below (16- and 32-bit), both limits fit in int64_t; uint32_t's high
  // is 4294967295.
  constexpr int64_t low = std::numeric_limits<T>::min();
  constexpr int64_t high = std::numeric_limits<T>::max();
  if (IsScalar(values)) return {static_cast<T>(IntegerIn(values, low, high, what))};
  py::list keep;
  std::vector<T> out;
  for (py::handle item : Items(values, what, keep)) {
    out.push_back(static_cast<T>(IntegerIn(item, low, high, what)));
  }
  return out;
}

template <typename T>
std::vector<T> RealsFrom(py::handle values) {
  auto one = [](py::handle v) {
    if (!PyFloat_Check(v.ptr()) && !PyIndex_Check(v.ptr())) {
      throw py::type_error("value must be a float or an int, not " + TypeName(v));
    }
    // PyFloat_AsDouble also takes ints, and an int too large for a double raises OverflowError,
    // which is rethrown as it is.
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // Only finite values are range-checked, on their magnitude: for float, 3.5e38 and -3.5e38 both
    // exceed FLT_MAX and are refused. Infinities and NaN pass through unchanged.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) {
      throw py::value_error("value " + py::str(v).cast<std::string>() +
                            " is outside the range of a 32-bit float");
    }
    return static_cast<T>(d);
  };
  if (IsScalar(values)) return {one(values)};
  py::list keep;
  std::vector<T> out;
  for (py::handle item : Items(values, "values", keep)) out.push_back(one(item));
  return out;
}

std::vector<bool> BitsFrom(py::handle values) {
  auto one = [](py::handle v) {
    // Other values go through IntegerIn in 0..1: 2 raises ValueError, and 1.0 raises TypeError
    // because a float has no __index__.
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
    return IntegerIn(v, 0, 1, "bit") == 1;
  };
  if (IsScalar(values)) return {one(values)};
  py::list keep;
  std::vector<bool> out;
  for (py::handle item : Items(values, "bits", keep)) out.push_back(one(item));
  return out;
}

size_t CountFrom(py::handle count) {
  // A count is capped at 2147483647; a negative one raises ValueError.
  return static_cast<size_t>(IntegerIn(count, 0, std::numeric_limits<int32_t>::max(), "count"));
}

template <typename T>
std::vector<std::pair<std::string, T>> PairsFrom(py::handle pairs, const char* what) {
  py::object items = py::reinterpret_borrow<py::object>(pairs);
  // A dict, or any object with items(), becomes its (key, value) view, e.g. {"D0": 1} yields
  // ("D0", 1); anything else is iterated as given.
  if (PyDict_Check(pairs.ptr()) || py::hasattr(pairs, "items")) items = pairs.attr("items")();
  py::list keep;
  std::vector<std::pair<std::string, T>> out;
  for (py::handle item : Items(items, what, keep)) {
    // A tuple (or tuple subclass) of exactly two items is required, so a list such as ["D0", 1] is
    // refused.
    if (!PyTuple_Check(item.ptr()) || PyTuple_Size(item.ptr()) != 2) {
      throw py::type_error(std::string(what) + " must be (address, value) pairs, not " +
                           TypeName(item));
    }
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (!PyUnicode_Check(pair[0].ptr())) {
      throw py::type_error("an address must be a str, not " + TypeName(pair[0]));
    }
    T value;
    if constexpr (std::is_same_v<T, bool>) {
      // Requiring a scalar stops BitsFrom from reading a list as several bits. True, 0 and 1 are
      // accepted; 2 raises ValueError.
      if (!IsScalar(pair[1])) throw py::type_error("a bit must be a bool");
      value = BitsFrom(pair[1])[0];
    } else {
      value = static_cast<T>(
          IntegerIn(pair[1], std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), what));
    }
    out.emplace_back(pair[0].cast<std::string>(), value);
  }
  return out;
}

std::vector<std::string> AddressesFrom(py::handle addresses) {
  // Iterating a str yields its characters, so "D100" would become four addresses.
  if (PyUnicode_Check(addresses.ptr())) {
    throw py::type_error("addresses must be a list of str, not a single str");
  }
  std::vector<std::string> out;
  // Items is not used here: an object that is not iterable raises Python's own TypeError when
  // iteration starts.
  for (py::handle item : addresses) {
    if (!PyUnicode_Check(item.ptr())) {
      throw py::type_error("an address must be a str, not " + TypeName(item));
    }
    out.push_back(item.cast<std::string>());
  }
  return out;
}

// The templates are defined only in this file, so these are the only types they can be used with
// from other files; any other T would fail to link.
template std::vector<uint16_t> IntegersFrom<uint16_t>(py::handle, const char*);
template std::vector<int16_t> IntegersFrom<int16_t>(py::handle, const char*);
template std::vector<uint32_t> IntegersFrom<uint32_t>(py::handle, const char*);
template std::vector<int32_t> IntegersFrom<int32_t>(py::handle, const char*);
template std::vector<float> RealsFrom<float>(py::handle);
template std::vector<double> RealsFrom<double>(py::handle);
template std::vector<std::pair<std::string, uint16_t>> PairsFrom<uint16_t>(py::handle, const char*);
template std::vector<std::pair<std::string, uint32_t>> PairsFrom<uint32_t>(py::handle, const char*);
template std::vector<std::pair<std::string, bool>> PairsFrom<bool>(py::handle, const char*);

std::vector<BlockSpec> BlocksFrom(py::handle blocks) {
  std::vector<BlockSpec> out;
  for (py::handle item : blocks) {
    auto pair = item.cast<py::tuple>();
    if (pair.size() != 2) throw py::type_error("a block is an (address, points) pair");
    // The point count must lie in 0..65535, and the address must convert to a C++ string.
    out.push_back({pair[0].cast<std::string>(),
                   static_cast<uint16_t>(IntegerIn(pair[1], 0, 65535, "points"))});
  }
  return out;
}

}  // namespace ravodur::python
