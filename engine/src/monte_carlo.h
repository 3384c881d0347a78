// monte_carlo(): the spread of impacts on a target and the chance of a hit.
#pragma once

#include <Python.h>

namespace engine {

PyObject* monte_carlo(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char* const kMonteCarloDoc;

}  // namespace engine
