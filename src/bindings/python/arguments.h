// Matching Python arguments against a method's parameter list and converting them to
// native values. Every failure is a Python exception, so every function here returns 0 on
// success and -1 with the exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tidewell::python {

// A parameter list of `Count` parameters: every parameter may be given by position or by
// keyword; the first `required` ones must be given, the others default to None. The
// arguments are matched into an array of the same compile-time size, so no method's list can
// outgrow the storage that holds it.
template <std::size_t Count>
struct Signature {
  const char* full_name;  // "PySignalProcessor.add_filter()", as the messages show it
  std::array<const char*, Count> names;
  std::size_t required;
};

template <std::size_t Count>
using Arguments = std::array<PyObject*, Count>;

// Matches a vectorcall's arguments (`args[0..nargs)` by position, then one argument per
// name in `kwnames`) against the parameter `names`, of which the first `required` must be
// given. Stores a borrowed reference per parameter in `out` (as long as `names`), NULL for
// an omitted optional one.
int parse_arguments(const char* full_name, std::span<const char* const> names, std::size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out);

template <std::size_t Count>
int parse_arguments(const Signature<Count>& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Arguments<Count>& out) {
  static_assert(Count > 0, "a method without parameters takes METH_NOARGS");
  return parse_arguments(signature.full_name, signature.names, signature.required, args, nargs, kwnames, out);
}

// Sets TypeError "'{type}' object cannot be converted to '{target}'" for `object`.
void set_cannot_convert(PyObject* object, const char* target);

// The conversions of each parameter type. `name` is the parameter's name: a TypeError
// raised while converting is re-raised as "argument '{name}': {message}".
int convert_str(PyObject* object, const char* name, std::string& out);
int convert_float(PyObject* object, const char* name, double& out);
int convert_bool(PyObject* object, const char* name, bool& out);
// The conversion for a record field, chosen by the field's type.
inline int convert(PyObject* object, const char* name, std::string& out) { return convert_str(object, name, out); }
inline int convert(PyObject* object, const char* name, double& out) { return convert_float(object, name, out); }
inline int convert(PyObject* object, const char* name, bool& out) { return convert_bool(object, name, out); }
// NULL (an omitted argument) and None give no value; anything else converts as a T.
template <typename T>
int convert(PyObject* object, const char* name, std::optional<T>& out) {
  if (object == NULL || object == Py_None) {
    out.reset();
    return 0;
  }
  T value{};
  if (convert(object, name, value) < 0) return -1;
  out = std::move(value);
  return 0;
}
// The samples of a chunk. A C-contiguous one-dimensional buffer of native doubles (a NumPy
// float64 array, an array.array of 'd') is read in place, holding the buffer until the
// samples are destroyed; anything else is converted into a copy.
struct Samples {
  Samples() = default;
  Samples(const Samples&) = delete;
  Samples& operator=(const Samples&) = delete;
  ~Samples();

  std::span<const double> values() const {
    if (!in_place) return copy;
    return {static_cast<const double*>(view.buf), static_cast<std::size_t>(view.shape[0])};
  }

  std::vector<double> copy;
  Py_buffer view{};
  bool in_place = false;  // the values are view's, which is released with the samples
};

// Any sequence of numbers except a str; `out` must be fresh.
int convert_samples(PyObject* object, const char* name, Samples& out);

}  // namespace tidewell::python
