// The conversion and lookup rules shared by the readers and converters:
// floats (the core's as_double) and 32-bit integers from Python objects, and
// names from the module's globals.
#pragma once

#include <Python.h>

#include "py_readers.h"

namespace trelix {

// 32-bit signed integer: ints (and subclasses) directly, other objects
// through their __int__. False with an exception set on failure.
bool as_int32(PyObject* obj, int& out);

// Looks `name` up in the module's globals, then in builtins. New reference,
// or null with NameError (or the lookup's own error) set.
PyObject* lookup_module_global(PyObject* name);

}  // namespace trelix
