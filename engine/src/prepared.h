// trelix_engine.PreparedShot: a shot and its config read once into the
// engine's native records, for calls that fly the same shot again and
// again (a zero and its rows, a dope card, a batch of variations).
#pragma once

#include <Python.h>

#include "state.h"

namespace engine {

// The type, made when the module first loads (module.cpp) and kept by a
// load after it.
bool make_prepared_type();
PyObject* prepared_type_object();  // borrowed
// True when `obj` is a PreparedShot, which holds its config: this module's
// own, or one of another copy of it, which read_shot_or_prepared refuses by
// name.
bool is_prepared(PyObject* obj);
// The shot's records of a call's `shot` and `config`: a prepared shot's
// own (config null or None; nothing read again), or read_shot's
// (arguments.h). False with one Python exception set.
bool read_shot_or_prepared(PyObject* shot_obj, PyObject* config_obj, double drag_factor,
                           Shot& shot);
// The records a PreparedShot of this module holds (read-only for its whole
// life, so that threads may read them without the interpreter lock).
const Shot& prepared_records(PyObject* obj);

extern const char* const kPrepareDoc;
PyObject* prepare(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace engine
