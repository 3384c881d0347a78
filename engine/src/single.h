// The single-shot calls: zero_elevation, trajectory, derivative_evaluations.
#pragma once

#include <Python.h>

namespace engine {

// Declares the Python-callable functions and the docstrings that go with them; each call returns a
// new reference, or nullptr with a Python exception set.
PyObject* zero_elevation(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* trajectory(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* derivative_evaluations(PyObject* self, PyObject* unused);
extern const char* const kZeroElevationDoc;
extern const char* const kTrajectoryDoc;
extern const char* const kDerivativeEvaluationsDoc;

}  // namespace engine
