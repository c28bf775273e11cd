// The class PySignalProcessor: a Python object that owns one engine processor.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tidewell::python {

// Returns a borrowed reference to the PySignalProcessor type, creating it on the first
// call and keeping it for the life of the process; NULL with an exception set when it
// cannot be created.
PyTypeObject* signal_processor_type();

}  // namespace tidewell::python
