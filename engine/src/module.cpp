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
    PyRef traj_data(PyImport_ImportModule("py_orbitalquarry_exts.traj_data"));
    PyRef type(traj_data ? PyObject_GetAttrString(traj_data.get(), "NativizedBaseTrajSeq")
                         : nullptr);
    if (!type) {
        return -1;
    }
    if (!PyType_Check(type.get()) ||
        reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize !=
            static_cast<Py_ssize_t>(sizeof(NativizedBaseTrajSeqObject))) {
        PyErr_SetString(PyExc_ImportError,
                        "py_orbitalquarry_exts.traj_data.NativizedBaseTrajSeq is not the "
                        "sequence type of traj_data.h");
        return -1;
    }
    Py_XSETREF(points_type, type.release());
    if (!make_prepared_type() ||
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
    // Signals reach Python only in its main thread; single calls made there
    // look at them while they run without the lock.
    PyRef threading(PyImport_ImportModule("threading"));
    PyRef main_thread(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr)
                                : nullptr);
    PyRef ident(main_thread ? PyObject_GetAttrString(main_thread.get(), "ident") : nullptr);
    if (!ident) {
        return -1;
    }
    main_thread_ident = PyLong_AsUnsignedLong(ident.get());
    return PyErr_Occurred() ? -1 : 0;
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
