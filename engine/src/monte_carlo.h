// monte_carlo(): the spread of impacts on a target and the chance of a hit;
// monte_carlo_merge(): a run's result from the parts it was flown in.
#pragma once

#include <Python.h>

namespace engine {

PyObject* monte_carlo(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char* const kMonteCarloDoc;
// The result of a whole run from the parts of it (METH_O).
PyObject* monte_carlo_merge(PyObject* self, PyObject* parts);
extern const char* const kMonteCarloMergeDoc;

}  // namespace engine
