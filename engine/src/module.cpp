// trelix_engine._native: a point-mass trajectory engine built on
// py_orbitalquarry_exts.bind, the way an engine uses it.
//
// Per shot the engine reads one TRELIX_ShotProps and one TRELIX_Config
// through the C-API table, integrates the equations of motion natively
// with the core's physics, and hands rows back as py_orbitalquarry values
// through the table's converters, or as native arrays. Its rooms, each
// calling only those below it:
//
//     module.cpp       this file: the module, its state set up on load
//     single.cpp       zero_elevation, trajectory: one shot per call
//     batch.cpp        trajectories: many shots, or one and its variations
//     monte_carlo.cpp  monte_carlo: sampled shots on a target; monte_carlo_merge
//     run_identity.cpp the digests of what determines a Monte Carlo run
//     prepared.cpp     prepare, PreparedShot: a shot read once
//     arguments.cpp    every reader of a Python argument
//     sampling.cpp     Monte Carlo's random streams, spreads, targets, block sums
//     results.cpp      rows, result dicts, the native array
//     flight.cpp       variations, the zero search, the flight to rows
//     threads.cpp      the interpreter lock, Ctrl-C, threads, cores, memory
//     checks.cpp       the input-check table
//     state.cpp        the shared records, the module state, native errors
//     integrate.cpp    the integration of one flight and its interpolant
#include <Python.h>

#include "batch.h"
#include "monte_carlo.h"
#include "prepared.h"
#include "pyref.h"
#include "sampling.h"
#include "single.h"
#include "state.h"
#include "traj_data.h"

namespace engine {
namespace {

using trelix::PyRef;

// Sets up the module state (state.h).
int engine_exec(PyObject* module) {
    if (trelix::trelix_import_capi(&api) < 0 ||
        PyModule_AddIntConstant(module, "MONTE_CARLO_BLOCK",
                                static_cast<long>(kMonteCarloBlock)) < 0) {
        return -1;
    }
    // The sequence type the engine fills in place must be the module's
    // own (checked through the capsule it publishes), not a look-alike.
    PyTypeObject* data_type = nullptr;
    PyTypeObject* seq_type = nullptr;
    if (TRELIX_TrajData_import(&data_type, &seq_type) < 0) {
        return -1;
    }
    Py_DECREF(data_type);
    PyRef type(reinterpret_cast<PyObject*>(seq_type));
    Py_XSETREF(points_type, type.release());
    if (!make_flight_error_type(module) || !make_prepared_type() ||
        PyModule_AddObjectRef(module, "PreparedShot", prepared_type_object()) < 0) {
        return -1;
    }
    for (unsigned i = 0; i < kNames; ++i) {
        PyObject* name = PyUnicode_InternFromString(kNameTexts[i]);
        if (name == nullptr) {
            return -1;
        }
        Py_XSETREF(names[i], name);
    }
    return 0;
}

PyCFunction as_function(PyObject* (*function)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

PyMethodDef engine_methods[] = {
    {"zero_elevation", as_function(zero_elevation), METH_VARARGS | METH_KEYWORDS,
     kZeroElevationDoc},
    {"trajectory", as_function(trajectory), METH_VARARGS | METH_KEYWORDS, kTrajectoryDoc},
    {"derivative_evaluations", derivative_evaluations, METH_NOARGS, kDerivativeEvaluationsDoc},
    {"trajectories", as_function(trajectories), METH_VARARGS | METH_KEYWORDS, kTrajectoriesDoc},
    {"monte_carlo", as_function(monte_carlo), METH_VARARGS | METH_KEYWORDS, kMonteCarloDoc},
    {"monte_carlo_merge", monte_carlo_merge, METH_O, kMonteCarloMergeDoc},
    {"prepare", as_function(prepare), METH_VARARGS | METH_KEYWORDS, kPrepareDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot engine_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&engine_exec)},
    {0, nullptr},
};

PyModuleDef engine_module = {
    PyModuleDef_HEAD_INIT,
    "trelix_engine._native",
    "Point-mass trajectory engine on the py_orbitalquarry_exts.bind C-API.",
    0,
    engine_methods,
    engine_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace engine

PyMODINIT_FUNC PyInit__native(void) {
    return PyModuleDef_Init(&engine::engine_module);
}
