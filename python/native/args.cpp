/*
 * Turns Python call arguments into C++ values: match_arguments sorts fast-call positional and
 * keyword arguments into one borrowed slot per parameter, and the read_ functions convert one slot
 * into a device id, a context number or a UTF-8 path, each returning false with an exception set
 * so the caller can return null at once.
 */
#include "args.h"

#include <cstring>

#include "py_ref.h"

namespace vm::py {

bool match_arguments(const char* call, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::initializer_list<const char*> parameters, std::size_t required, PyObject** found) {
  const auto count = static_cast<Py_ssize_t>(parameters.size());
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", call, count, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) found[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t index = 0;
    for (const char* parameter : parameters) {
      if (PyUnicode_CompareWithASCIIString(name, parameter) == 0) break;
      ++index;
    }
    if (index == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", call, name);
      return false;
    }
    // A slot already filled by a position or by an earlier keyword of the same name counts as a
    // duplicate.
    if (found[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", call, name);
      return false;
    }
    // Keyword values follow the positional ones in `args`, so keyword k is args[nargs + k];
    // parameters {a, b, c}, nargs 1 and kwnames ("c",) give found = {args[0], null, args[1]}.
    found[index] = args[nargs + k];
  }
  std::size_t i = 0;
  for (const char* parameter : parameters) {
    if (i < required && found[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", call, parameter);
      return false;
    }
    ++i;
  }
  return true;
}

bool read_aid(PyObject* value, Py_ssize_t item, std::uint32_t& aid) {
  if (PyLong_Check(value) && !PyBool_Check(value)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0 && v >= 0 && v <= 0xFFFFFFFFLL) {
      aid = static_cast<std::uint32_t>(v);
      return true;
    }
    // Overflow returns -1 with no exception set, as an in-range -1 does, so both fall to the
    // ValueError below; only a conversion failure keeps its own exception.
    if (v == -1 && PyErr_Occurred()) return false;
  }
  if (item >= 0)
    PyErr_Format(PyExc_ValueError, "item %zd: aid must be an int from 0 to 4294967295, not %R", item, value);
  else
    PyErr_Format(PyExc_ValueError, "aid must be an int from 0 to 4294967295, not %R", value);
  return false;
}

bool read_ctx_id(PyObject* value, std::uint64_t& ctx_id) {
  if (PyLong_Check(value) && !PyBool_Check(value)) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(value);
    // ULLONG_MAX is also the error value, so only a set exception marks failure and 2**64 - 1
    // itself is accepted; the OverflowError for a negative or too large int is cleared and
    // replaced by the ValueError below.
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      ctx_id = v;
      return true;
    }
    PyErr_Clear();
  }
  PyErr_Format(PyExc_ValueError, "ctx_id must be an int from 0 to 2**64 - 1, not %R", value);
  return false;
}

bool read_path(PyObject* value, const char* name, std::optional<std::string>& path) {
  // Reset first, so None, a missing argument and a failure all leave `path` empty.
  path.reset();
  if (value == nullptr || value == Py_None) return true;
  Ref fs_path(PyOS_FSPath(value));
  if (!fs_path) return false;
  // PyOS_FSPath may also give bytes, which are refused here.
  if (!PyUnicode_Check(fs_path.get())) {
    PyErr_Format(PyExc_TypeError, "%s must be a str or path-like object, not %s", name,
                 Py_TYPE(fs_path.get())->tp_name);
    return false;
  }
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(fs_path.get(), &size);
  if (utf8 == nullptr) return false;
  if (size > 0) path.emplace(utf8, static_cast<std::size_t>(size));
  return true;
}

bool read_registry_root(PyObject* value, std::optional<std::string>& root) {
  return read_path(value, "registry_root", root);
}

}  // namespace vm::py
