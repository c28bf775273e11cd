#include "bindings/python/arguments.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tidewell::python {

namespace {

// Rewords a pending exception of exactly the type TypeError as "argument '{name}':
// {message}". The new error keeps the old one's cause, and the old one becomes its context
// so that a traceback still shows where the conversion failed. Exceptions of any other
// type (a ValueError from a user's __float__, the encoder's UnicodeEncodeError, "Already
// borrowed") pass unchanged, so that callers can still catch them by type. Always returns -1.
int argument_error(const char* name) {
  PyObject *type, *value, *traceback;
  PyObject* message;
  PyObject* replacement;
  PyObject* cause;

  PyErr_Fetch(&type, &value, &traceback);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return -1;
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != NULL && PyException_SetTraceback(value, traceback) < 0) goto error;

  message = PyUnicode_FromFormat("argument '%s': %S", name, value);
  if (message == NULL) goto error;
  replacement = PyObject_CallOneArg(PyExc_TypeError, message);
  Py_DECREF(message);
  if (replacement == NULL) goto error;

  cause = PyException_GetCause(value);
  if (cause != NULL) PyException_SetCause(replacement, cause);  // steals `cause`
  PyException_SetContext(replacement, value);                   // steals `value`
  Py_DECREF(type);
  Py_XDECREF(traceback);
  // Restore rather than PyErr_SetObject: the latter would overwrite the context just set
  // with whatever exception the caller happens to be handling.
  PyErr_Restore(Py_NewRef(PyExc_TypeError), replacement, NULL);
  return -1;

error:
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return -1;
}

// Returns a new reference to the qualified name of `object`'s type, or to the text
// "<failed to extract type name>" when the type does not give one as a str; NULL only
// when even that text cannot be made.
PyObject* type_qualified_name(PyObject* object) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__");
  if (name != NULL && PyUnicode_Check(name)) return name;
  Py_XDECREF(name);
  PyErr_Clear();
  return PyUnicode_FromString("<failed to extract type name>");
}

// The name of `type` with its module in front, as in "numpy.bool_"; for a type written
// in C that is its tp_name. Empty when it cannot be read (the error is cleared): such a
// type is simply not one that is recognised by name.
std::string type_full_name(PyTypeObject* type) {
  if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return type->tp_name;

  std::string full_name;
  PyObject* qualname = PyType_GetQualName(type);
  PyObject* module = NULL;
  const char* qualname_text;
  const char* module_text;
  if (qualname == NULL) goto error;
  qualname_text = PyUnicode_AsUTF8(qualname);
  if (qualname_text == NULL) goto error;
  module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
  if (module == NULL) goto error;
  if (!PyUnicode_Check(module)) goto done;
  module_text = PyUnicode_AsUTF8(module);
  if (module_text == NULL) goto error;
  if (std::strcmp(module_text, "builtins") != 0) {
    full_name = module_text;
    full_name += '.';
  }
  full_name += qualname_text;
done:
  Py_XDECREF(module);
  Py_XDECREF(qualname);
  return full_name;
error:
  PyErr_Clear();
  full_name.clear();
  goto done;
}

// NumPy 2 renamed its boolean scalar type from "numpy.bool_" to "numpy.bool"; both are
// accepted so that numpy.True_ works with either. Matching by name keeps NumPy optional.
bool is_numpy_bool_name(const std::string& full_name) {
  return full_name == "numpy.bool_" || full_name == "numpy.bool";
}

// Appends without letting std::bad_alloc escape: the caller holds references that must be
// released on the way out. Returns 0, or -1 with MemoryError set.
int append_sample(std::vector<double>& samples, double value) noexcept {
  try {
    samples.push_back(value);
    return 0;
  } catch (...) {
    PyErr_NoMemory();
    return -1;
  }
}

// Sizes the buffer for `length` samples. The length is only a hint (a user's __len__ may
// claim anything), so a size that cannot be reserved is ignored.
void reserve_samples(std::vector<double>& samples, Py_ssize_t length) noexcept {
  try {
    samples.reserve(static_cast<std::size_t>(length));
  } catch (...) {
  }
}

// Whether a buffer's format character string means native-order 64-bit IEEE floats.
bool is_native_double_format(const char* format) {
  if (format == NULL) return false;
  if (std::strcmp(format, "d") == 0 || std::strcmp(format, "@d") == 0 || std::strcmp(format, "=d") == 0) return true;
  if constexpr (std::endian::native == std::endian::little) return std::strcmp(format, "<d") == 0;
  return std::strcmp(format, ">d") == 0;
}

// Reads a one-dimensional buffer of native doubles (a NumPy float64 array, an array.array
// of 'd', a memoryview of either): in place when it is contiguous, else copied into `out`.
// Only types written in C are read this way: iterating them runs no Python code and yields
// floats of exactly the buffer's values, so the result and the side effects are those of
// the item-by-item path. Returns 1 when it did so, 0 when the item-by-item path must be
// taken (no error set), and -1 with MemoryError set.
int read_double_buffer(PyObject* object, Samples& out) {
  if (PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_HEAPTYPE) || !PyObject_CheckBuffer(object)) return 0;
  Py_buffer& view = out.view;
  if (PyObject_GetBuffer(object, &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
    PyErr_Clear();
    return 0;
  }
  int status = 0;
  if (view.ndim == 1 && view.itemsize == static_cast<Py_ssize_t>(sizeof(double)) &&
      is_native_double_format(view.format)) {
    const Py_ssize_t length = view.shape[0];
    const Py_ssize_t stride = view.strides[0];
    const bool aligned = reinterpret_cast<std::uintptr_t>(view.buf) % alignof(double) == 0;
    if ((stride == static_cast<Py_ssize_t>(sizeof(double)) || length <= 1) && aligned) {
      out.in_place = true;  // the view is released with the samples
      return 1;
    }
    try {
      out.copy.resize(static_cast<std::size_t>(length));
      const char* item = static_cast<const char*>(view.buf);
      for (Py_ssize_t k = 0; k < length; ++k, item += stride) std::memcpy(&out.copy[k], item, sizeof(double));
      status = 1;
    } catch (...) {
      PyErr_NoMemory();
      status = -1;
    }
  }
  PyBuffer_Release(&view);
  return status;
}

// Reads a float the way every float parameter is read: an exact float directly, anything
// else through the interpreter's float conversion. Returns 0, or -1 with its error set.
int read_float(PyObject* object, double& out) {
  if (PyFloat_CheckExact(object)) {
    out = PyFloat_AS_DOUBLE(object);
    return 0;
  }
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return -1;
  out = value;
  return 0;
}

// Returns the position of the parameter called `name`, or -1.
Py_ssize_t find_parameter(std::span<const char* const> names, PyObject* name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, names[i]) == 0) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

// Sets the TypeError for missing required parameters: "'a'", "'a' and 'b'", or
// "'a', 'b', and 'c'" after the count. The names are joined straight from `out`, so the
// message needs no list of its own, whatever the number of parameters.
void set_missing_arguments(const char* full_name, std::span<const char* const> names, std::size_t required,
                           std::span<PyObject* const> out) {
  Py_ssize_t count = 0;
  for (std::size_t i = 0; i < required; ++i) count += out[i] == NULL ? 1 : 0;
  std::string joined;
  Py_ssize_t listed = 0;
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] != NULL) continue;
    if (listed > 0) joined += count == 2 ? " and " : (listed == count - 1 ? ", and " : ", ");
    joined += '\'';
    joined += names[i];
    joined += '\'';
    ++listed;
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zd required positional %s: %s", full_name, count,
               count == 1 ? "argument" : "arguments", joined.c_str());
}

}  // namespace

int parse_arguments(const char* full_name, std::span<const char* const> names, std::size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) {
  const auto count = static_cast<Py_ssize_t>(names.size());
  for (PyObject*& argument : out) argument = NULL;

  if (nargs > count) {
    const char* verb = nargs == 1 ? "was" : "were";
    if (required == names.size()) {
      PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", full_name, count, nargs,
                   verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes from %zd to %zd positional arguments but %zd %s given", full_name,
                   static_cast<Py_ssize_t>(required), count, nargs, verb);
    }
    return -1;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];

  const Py_ssize_t keywords = kwnames == NULL ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(name)) {
      PyErr_Format(PyExc_TypeError, "%s keywords must be strings", full_name);
      return -1;
    }
    const Py_ssize_t position = find_parameter(names, name);
    if (position < 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", full_name, name);
      return -1;
    }
    PyObject*& slot = out[static_cast<std::size_t>(position)];
    if (slot != NULL) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'", full_name, name);
      return -1;
    }
    slot = args[nargs + k];
  }

  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == NULL) {
      try {
        set_missing_arguments(full_name, names, required, out);
      } catch (...) {
        PyErr_NoMemory();
      }
      return -1;
    }
  }
  return 0;
}

void set_cannot_convert(PyObject* object, const char* target) {
  PyObject* type_name = type_qualified_name(object);
  if (type_name == NULL) return;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", type_name, target);
  Py_DECREF(type_name);
}

int convert_str(PyObject* object, const char* name, std::string& out) {
  if (!PyUnicode_Check(object)) {
    set_cannot_convert(object, "PyString");
    return argument_error(name);
  }
  Py_ssize_t size;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == NULL) return argument_error(name);
  out.assign(text, static_cast<std::size_t>(size));
  return 0;
}

int convert_float(PyObject* object, const char* name, double& out) {
  if (read_float(object, out) < 0) return argument_error(name);
  return 0;
}

int convert_bool(PyObject* object, const char* name, bool& out) {
  if (object == Py_True || object == Py_False) {
    out = object == Py_True;
    return 0;
  }
  PyTypeObject* type = Py_TYPE(object);
  const std::string full_name = type_full_name(type);
  if (!is_numpy_bool_name(full_name)) {
    set_cannot_convert(object, "PyBool");
    return argument_error(name);
  }
  // The number-protocol slot, not PyObject_IsTrue: a type without the slot is refused
  // rather than judged by its length or taken as always true.
  inquiry to_bool = type->tp_as_number != NULL ? type->tp_as_number->nb_bool : NULL;
  if (to_bool == NULL) {
    PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion", full_name.c_str());
    return argument_error(name);
  }
  const int truth = to_bool(object);
  if (truth < 0) return argument_error(name);
  out = truth != 0;
  return 0;
}

Samples::~Samples() {
  if (in_place) PyBuffer_Release(&view);
}

int convert_samples(PyObject* object, const char* name, Samples& samples) {
  std::vector<double>& out = samples.copy;
  PyObject* iterator;
  PyObject* item;
  Py_ssize_t length;
  int status;

  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a list of numbers");
    return argument_error(name);
  }
  if (!PySequence_Check(object)) {
    set_cannot_convert(object, "Sequence");
    return argument_error(name);
  }
  status = read_double_buffer(object, samples);
  if (status != 0) return status < 0 ? -1 : 0;

  length = PySequence_Size(object);
  if (length < 0) {
    PyErr_Clear();
  } else {
    reserve_samples(out, length);
  }

  iterator = PyObject_GetIter(object);
  if (iterator == NULL) return argument_error(name);
  while ((item = PyIter_Next(iterator)) != NULL) {
    double value;
    status = read_float(item, value);
    Py_DECREF(item);
    if (status < 0 || append_sample(out, value) < 0) goto error;
  }
  if (PyErr_Occurred()) goto error;
  Py_DECREF(iterator);
  return 0;

error:
  Py_DECREF(iterator);
  return argument_error(name);
}

}  // namespace tidewell::python
