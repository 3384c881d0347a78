// trajectories(): many flights on the pool of native threads.
#pragma once

#include <Python.h>

namespace engine {

PyObject* trajectories(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char* const kTrajectoriesDoc;

}  // namespace engine
