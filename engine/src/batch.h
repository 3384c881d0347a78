// trajectories(): many flights on native threads started for the call.
#pragma once

#include <Python.h>

namespace engine {

PyObject* trajectories(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char* const kTrajectoriesDoc;

}  // namespace engine
