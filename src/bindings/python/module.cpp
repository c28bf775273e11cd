// Initialisation of the extension module `tidewell`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "bindings/python/signal_processor_type.h"

namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "tidewell",
    "A Python module implemented in C++.",
    0,     // no per-module state: everything the module keeps is per process
    NULL,  // no module-level functions
    NULL,
    NULL,
    NULL,
    NULL,
};

// The interpreter that imported the module first; -1 until then. The type and the key
// strings are process-wide objects of that interpreter, so no other may use them.
std::atomic<std::int64_t> owner_interpreter{-1};

// The module object, created once; a strong reference kept for the life of the process.
PyObject* the_module = NULL;

// Appends `name` to the module's __all__ (creating it empty first if the module has
// none) and binds `object` to `name` in the module. Returns 0, or -1 with an exception set.
int add_public(PyObject* module, const char* name, PyObject* object) {
  PyObject* dict = PyModule_GetDict(module);              // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  PyObject* text = NULL;
  int status = -1;
  if (all == NULL) {
    PyObject* fresh = PyList_New(0);
    if (fresh == NULL) goto done;
    status = PyDict_SetItemString(dict, "__all__", fresh);
    Py_DECREF(fresh);
    if (status < 0) goto done;
    status = -1;
    all = fresh;  // the module dict keeps it alive
  }
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    goto done;
  }
  text = PyUnicode_FromString(name);
  if (text == NULL || PyList_Append(all, text) < 0) goto done;
  status = PyModule_AddObjectRef(module, name, object);
done:
  Py_XDECREF(text);
  return status;
}

}  // namespace

PyMODINIT_FUNC PyInit_tidewell(void) {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return NULL;
  std::int64_t expected = -1;
  if (!owner_interpreter.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "tidewell does not support subinterpreters: it can only be imported by the interpreter "
                    "that imported it first");
    return NULL;
  }
  if (the_module != NULL) return Py_NewRef(the_module);

  PyObject* module = PyModule_Create(&module_definition);
  if (module == NULL) return NULL;
  PyTypeObject* type = tidewell::python::signal_processor_type();
  if (type == NULL) goto error;
  if (add_public(module, "PySignalProcessor", reinterpret_cast<PyObject*>(type)) < 0) goto error;

  if (the_module != NULL) {
    // Another initialisation finished while this one ran: everyone gets the same module.
    Py_DECREF(module);
    return Py_NewRef(the_module);
  }
  the_module = Py_NewRef(module);
  return module;

error:
  Py_DECREF(module);
  return NULL;
}
