/*
 * Turns native records into plain Python objects for the tests to compare, reads Python sequences
 * back into native containers, and starts the module that holds the wrappers. Converters return a
 * new reference, or null with an exception set, so one can feed another without a check in
 * between. outcome() first takes the call's pending exception and then builds the view;
 * view_or_raise and view_and_exception turn that pair into a wrapper's return value. Module init
 * fills the shared `api` table and closes the shared method list before it creates the module.
 */
#include "testmod.h"

#include <cstring>

#include "pyref.h"
#include "traceback_lines.h"

namespace testmod {

using trelix::PyRef;

// The list is a function-local static, built on the first call, so a static object in another
// source file can add its methods during start-up whatever order the files are initialized in.
std::vector<PyMethodDef>& methods() {
    static std::vector<PyMethodDef> all;
    return all;
}

// Filled by trelix_import_capi at the start of module init, before Python can reach a wrapper that
// calls through it.
trelix::TRELIX_CApi api;

namespace {

// Takes over the reference to `value`, so a converter call can be written straight into the
// argument. A null `value` means that converter failed, and its exception is left pending for the
// caller.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (value == nullptr) {
        return false;
    }
    const int status = PyDict_SetItemString(dict, key, value);
    // PyDict_SetItemString takes its own reference, so ours is dropped whether or not the
    // insertion worked.
    Py_DECREF(value);
    return status == 0;
}

// `convert` must return a new reference, because PyList_SET_ITEM steals it. If an item fails, the
// partly filled list is dropped with its remaining slots still null, which list deallocation
// accepts.
template <typename T, typename F>
PyObject* sequence_to_list(const std::vector<T>& items, F convert) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) {
        return nullptr;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = convert(items[i]);
        if (item == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// Reads a sequence of n-tuples of floats into `out` through `make`.
template <typename T, typename F>
bool read_tuples(PyObject* obj, std::size_t arity, std::vector<T>& out, F make) {
    PyRef seq(PySequence_Fast(obj, "expected a sequence"));
    if (!seq) {
        return false;
    }
    // Earlier contents are discarded only once `obj` has proved to be a sequence. A later failure
    // leaves the rows read so far in `out`, so callers must not use it after a false return.
    out.clear();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef row(PySequence_Fast(PySequence_Fast_GET_ITEM(seq.get(), i), "expected a tuple"));
        if (!row) {
            return false;
        }
        if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(row.get())) != arity) {
            PyErr_Format(PyExc_ValueError, "expected %zu values per row", arity);
            return false;
        }
        // The buffer sets the upper limit for `arity`: a row type with more than four values needs
        // a larger array here.
        double v[4] = {0, 0, 0, 0};
        for (std::size_t k = 0; k < arity; ++k) {
            v[k] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(row.get(), k));
            // -1.0 is both a legitimate number and PyFloat_AsDouble's error value, so only a
            // pending exception tells them apart.
            if (v[k] == -1.0 && PyErr_Occurred()) {
                return false;
            }
        }
        out.push_back(make(v));
    }
    return true;
}

}  // namespace

PyObject* v3d_to_tuple(const trelix::TRELIX_V3dT& v) {
    return Py_BuildValue("(ddd)", v.x, v.y, v.z);
}

PyObject* config_to_dict(const trelix::TRELIX_Config& c) {
    PyRef d(PyDict_New());
    // The || chain stops at the first failure, so no further value is created while an exception
    // is pending, and `d` releases the half-filled dict.
    if (!d || !set_item(d.get(), "cStepMultiplier", PyFloat_FromDouble(c.cStepMultiplier)) ||
        !set_item(d.get(), "cZeroFindingAccuracy", PyFloat_FromDouble(c.cZeroFindingAccuracy)) ||
        !set_item(d.get(), "cMinimumVelocity", PyFloat_FromDouble(c.cMinimumVelocity)) ||
        !set_item(d.get(), "cMaximumDrop", PyFloat_FromDouble(c.cMaximumDrop)) ||
        !set_item(d.get(), "cMaxIterations", PyLong_FromLong(c.cMaxIterations)) ||
        !set_item(d.get(), "cGravityConstant", PyFloat_FromDouble(c.cGravityConstant)) ||
        !set_item(d.get(), "cMinimumAltitude", PyFloat_FromDouble(c.cMinimumAltitude))) {
        return nullptr;
    }
    return d.release();
}

PyObject* atmosphere_to_dict(const trelix::TRELIX_Atmosphere& a) {
    PyRef d(PyDict_New());
    if (!d || !set_item(d.get(), "_t0", PyFloat_FromDouble(a._t0)) ||
        !set_item(d.get(), "_a0", PyFloat_FromDouble(a._a0)) ||
        !set_item(d.get(), "_p0", PyFloat_FromDouble(a._p0)) ||
        !set_item(d.get(), "_mach", PyFloat_FromDouble(a._mach)) ||
        !set_item(d.get(), "density_ratio", PyFloat_FromDouble(a.density_ratio)) ||
        !set_item(d.get(), "cLowestTempC", PyFloat_FromDouble(a.cLowestTempC))) {
        return nullptr;
    }
    return d.release();
}

PyObject* curve_to_list(const trelix::TRELIX_Curve& curve) {
    return sequence_to_list(curve, [](const trelix::TRELIX_CurvePoint& p) {
        return Py_BuildValue("(dddd)", p.a, p.b, p.c, p.d);
    });
}

PyObject* mach_list_to_list(const trelix::TRELIX_MachList& mach_list) {
    return sequence_to_list(mach_list, [](double m) { return PyFloat_FromDouble(m); });
}

PyObject* wind_to_tuple(const trelix::TRELIX_Wind& w) {
    return Py_BuildValue("(dddd)", w.velocity, w.direction_from, w.until_distance,
                         w.MAX_DISTANCE_FEET);
}

PyObject* wind_sock_to_dict(const trelix::TRELIX_WindSock& ws) {
    PyRef d(PyDict_New());
    // sequence_to_list returns null if one wind fails to convert; set_item passes that on, so the
    // nested failure needs no check of its own.
    if (!d || !set_item(d.get(), "winds", sequence_to_list(ws.winds, wind_to_tuple)) ||
        !set_item(d.get(), "current", PyLong_FromUnsignedLong(ws.current)) ||
        !set_item(d.get(), "next_range", PyFloat_FromDouble(ws.next_range)) ||
        !set_item(d.get(), "last_vector_cache", v3d_to_tuple(ws.last_vector_cache))) {
        return nullptr;
    }
    return d.release();
}

PyObject* coriolis_to_dict(const trelix::TRELIX_Coriolis& c) {
    PyRef d(PyDict_New());
    if (!d || !set_item(d.get(), "sin_lat", PyFloat_FromDouble(c.sin_lat)) ||
        !set_item(d.get(), "cos_lat", PyFloat_FromDouble(c.cos_lat)) ||
        !set_item(d.get(), "sin_az", PyFloat_FromDouble(c.sin_az)) ||
        !set_item(d.get(), "cos_az", PyFloat_FromDouble(c.cos_az)) ||
        !set_item(d.get(), "range_east", PyFloat_FromDouble(c.range_east)) ||
        !set_item(d.get(), "range_north", PyFloat_FromDouble(c.range_north)) ||
        !set_item(d.get(), "cross_east", PyFloat_FromDouble(c.cross_east)) ||
        !set_item(d.get(), "cross_north", PyFloat_FromDouble(c.cross_north)) ||
        !set_item(d.get(), "flat_fire_only", PyLong_FromLong(c.flat_fire_only)) ||
        !set_item(d.get(), "muzzle_velocity_fps", PyFloat_FromDouble(c.muzzle_velocity_fps))) {
        return nullptr;
    }
    return d.release();
}

PyObject* shot_props_to_dict(const trelix::TRELIX_ShotProps& s) {
    PyRef d(PyDict_New());
    if (!d) {
        return nullptr;
    }
    // The scalar fields come from the kShotNumbers table of names and member pointers, which
    // is_failure_value walks too. A scalar added to the table is covered in both places, while a
    // new nested record has to be added to each by hand.
    for (const ShotNumber& number : kShotNumbers) {
        if (!set_item(d.get(), number.name, PyFloat_FromDouble(s.*number.member))) {
            return nullptr;
        }
    }
    if (!set_item(d.get(), "curve", curve_to_list(s.curve)) ||
        !set_item(d.get(), "mach_list", mach_list_to_list(s.mach_list)) ||
        !set_item(d.get(), "atmo", atmosphere_to_dict(s.atmo)) ||
        !set_item(d.get(), "coriolis", coriolis_to_dict(s.coriolis)) ||
        !set_item(d.get(), "wind_sock", wind_sock_to_dict(s.wind_sock)) ||
        !set_item(d.get(), "traj_flags",
                  PyLong_FromUnsignedLong(static_cast<unsigned long>(s.traj_flags)))) {
        return nullptr;
    }
    return d.release();
}

// ---- Failure values and outcomes ---------------------------------------------------

namespace {

// +0.0 exactly: a failure record is all zero bytes, not merely equal to zero.
bool zero_bits(double x) {
    const double zero = 0.0;
    // For example, -0.0 == 0.0 holds, but the sign bit of -0.0 is set, so it does not count as
    // zero here.
    return std::memcmp(&x, &zero, sizeof x) == 0;
}

// One overload per record type lets the outcome template below pick the right converter from its
// argument alone.
PyObject* to_view(const trelix::TRELIX_Atmosphere& x) { return atmosphere_to_dict(x); }
PyObject* to_view(const trelix::TRELIX_Config& x) { return config_to_dict(x); }
PyObject* to_view(const trelix::TRELIX_Coriolis& x) { return coriolis_to_dict(x); }
PyObject* to_view(const trelix::TRELIX_Curve& x) { return curve_to_list(x); }
PyObject* to_view(const trelix::TRELIX_MachList& x) { return mach_list_to_list(x); }
PyObject* to_view(const trelix::TRELIX_ShotProps& x) { return shot_props_to_dict(x); }
PyObject* to_view(const trelix::TRELIX_WindSock& x) { return wind_sock_to_dict(x); }

}  // namespace

// Unlike ==, this accepts a NaN compared with an identical NaN and tells 0.0 from -0.0, which the
// bit-for-bit comparison between threads relies on.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Fields are checked one by one instead of comparing the whole record's memory, so padding between
// them has no influence. The integer field has a single zero and can use ==.
bool is_failure_value(const trelix::TRELIX_Config& c) {
    return zero_bits(c.cStepMultiplier) && zero_bits(c.cZeroFindingAccuracy) &&
           zero_bits(c.cMinimumVelocity) && zero_bits(c.cMaximumDrop) &&
           c.cMaxIterations == 0 && zero_bits(c.cGravityConstant) &&
           zero_bits(c.cMinimumAltitude);
}

bool is_failure_value(const trelix::TRELIX_Atmosphere& a) {
    return zero_bits(a._t0) && zero_bits(a._a0) && zero_bits(a._p0) &&
           zero_bits(a._mach) && zero_bits(a.density_ratio) && zero_bits(a.cLowestTempC);
}

bool is_failure_value(const trelix::TRELIX_Coriolis& c) {
    return zero_bits(c.sin_lat) && zero_bits(c.cos_lat) && zero_bits(c.sin_az) &&
           zero_bits(c.cos_az) && zero_bits(c.range_east) && zero_bits(c.range_north) &&
           zero_bits(c.cross_east) && zero_bits(c.cross_north) && c.flat_fire_only == 0 &&
           zero_bits(c.muzzle_velocity_fps);
}

bool is_failure_value(const trelix::TRELIX_WindSock& w) {
    // The failure value of a wind sock is a default-constructed one, whose fields need not be
    // zero, so the expected values are taken from a fresh object instead of being repeated here.
    const trelix::TRELIX_WindSock fresh;
    return w.winds.empty() && w.current == fresh.current &&
           same_bits(w.next_range, fresh.next_range) &&
           same_bits(w.last_vector_cache.x, fresh.last_vector_cache.x) &&
           same_bits(w.last_vector_cache.y, fresh.last_vector_cache.y) &&
           same_bits(w.last_vector_cache.z, fresh.last_vector_cache.z);
}

// The wind sock inside follows its own rule, so a failed shot record is not necessarily zero
// throughout.
bool is_failure_value(const trelix::TRELIX_ShotProps& s) {
    for (const ShotNumber& number : kShotNumbers) {
        if (!zero_bits(s.*number.member)) {
            return false;
        }
    }
    return s.curve.empty() && s.mach_list.empty() && is_failure_value(s.atmo) &&
           is_failure_value(s.coriolis) && is_failure_value(s.wind_sock) &&
           s.traj_flags == trelix::TRELIX_TRAJ_FLAG_NONE;
}

// Emptiness alone does not prove that a call failed; the exception captured beside it in the
// Outcome has to be considered as well.
bool is_failure_value(const trelix::TRELIX_Curve& c) { return c.empty(); }
bool is_failure_value(const trelix::TRELIX_MachList& m) { return m.empty(); }

// Takes ownership of `result`. No conversion happens here, so view_failed keeps its default: a
// null view is the function's own failure, not an error in building the view.
Outcome outcome(PyObject* result) {
    Outcome out;
    out.raised = PyRef(PyErr_GetRaisedException());
    out.view = PyRef(result);
    out.failure_value = result == nullptr;
    return out;
}

Outcome outcome(trelix::TRELIX_BaseTrajData_InterpKey key) {
    Outcome out;
    out.raised = PyRef(PyErr_GetRaisedException());
    // TIME is an ordinary key as well as the failure value, so this flag is also true for a
    // successful TIME result. Only `raised` separates the two cases.
    out.failure_value = key == trelix::TRELIX_BaseTrajData_InterpKey::TIME;
    out.view = PyRef(PyLong_FromLong(static_cast<long>(key)));
    out.view_failed = !out.view;
    return out;
}

template <typename Record>
Outcome outcome(const Record& r) {
    Outcome out;
    // Fetching the exception also clears it. This has to come before to_view, which would
    // otherwise create Python objects with an exception pending, and whose own error could not be
    // told from the call's.
    out.raised = PyRef(PyErr_GetRaisedException());
    out.failure_value = is_failure_value(r);
    out.view = PyRef(to_view(r));
    // When the view cannot be built, the conversion's exception stays pending, so callers only
    // have to return null.
    out.view_failed = !out.view;
    return out;
}

// The template's body is visible only in this file, so each listed record type is instantiated
// here for wrappers in other files to link against. A new record type also needs a to_view and an
// is_failure_value overload.
#define TESTMOD_MAKE_OUTCOME(Record) template Outcome outcome(const trelix::Record&);
TESTMOD_RECORDS(TESTMOD_MAKE_OUTCOME)
#undef TESTMOD_MAKE_OUTCOME

PyObject* view_or_raise(Outcome out) {
    if (out.view_failed) {
        return nullptr;
    }
    // The exception takes precedence: a view built from the failure value is released together
    // with `out`.
    if (out.raised) {
        // PyErr_SetRaisedException steals the reference, hence release() and not get().
        PyErr_SetRaisedException(out.raised.release());
        return nullptr;
    }
    return out.view.release();
}

PyObject* view_and_exception(Outcome out) {
    if (out.view_failed) {
        return nullptr;
    }
    // PyTuple_Pack takes its own references, so `out` still releases the ones it holds. Nothing is
    // raised here: the test receives the exception as an object next to the view.
    return PyTuple_Pack(2, out.view ? out.view.get() : Py_None,
                        out.raised ? out.raised.get() : Py_None);
}

// `obj` must be a real tuple, as PyArg_ParseTuple does not accept other sequences. Values are
// stored as they are parsed, so on failure `out` may be partly overwritten: (1.0, "x", 3.0) sets x
// and then fails.
bool tuple_to_v3d(PyObject* obj, trelix::TRELIX_V3dT& out) {
    return PyArg_ParseTuple(obj, "ddd", &out.x, &out.y, &out.z) != 0;
}

bool list_to_curve(PyObject* obj, trelix::TRELIX_Curve& out) {
    return read_tuples(obj, 4, out, [](const double* v) {
        return trelix::TRELIX_CurvePoint(v[0], v[1], v[2], v[3]);
    });
}

// Reads a flat sequence of numbers, with the same treatment of -1.0 and of partial output as
// read_tuples. The thread test also uses it to read its plain vectors of doubles.
bool list_to_mach_list(PyObject* obj, trelix::TRELIX_MachList& out) {
    PyRef seq(PySequence_Fast(obj, "expected a sequence"));
    if (!seq) {
        return false;
    }
    out.clear();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.get(), i));
        if (v == -1.0 && PyErr_Occurred()) {
            return false;
        }
        out.push_back(v);
    }
    return true;
}

bool list_to_winds(PyObject* obj, std::vector<trelix::TRELIX_Wind>& out) {
    return read_tuples(obj, 4, out, [](const double* v) {
        return trelix::TRELIX_Wind(v[0], v[1], v[2], v[3]);
    });
}

namespace {

// The size of -1 declares that the module keeps its state in globals, such as `api` and the method
// list. The method pointer stays null until module init sets it.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_trelix_test", "Test driver of py_orbitalquarry_exts.bind.", -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace testmod

namespace {

// `tb_line`: the traceback lines of bind under their names, so that tests
// name the step instead of repeating the number.
bool add_traceback_lines(PyObject* module) {
    trelix::PyRef lines(PyModule_New("_trelix_test.tb_line"));
    if (!lines) {
        return false;
    }
// Every name expands to its own early return, so the first failure ends the function with its
// exception set, and `lines` releases the partly filled module.
#define TESTMOD_ADD_LINE(name, line)                          \
    if (PyModule_AddIntConstant(lines.get(), #name, line) < 0) { \
        return false;                                         \
    }
    TRELIX_TRACEBACK_LINES(TESTMOD_ADD_LINE)
#undef TESTMOD_ADD_LINE
    return PyModule_AddObjectRef(module, "tb_line", lines.get()) == 0;
}

// `CAPI_TABLE`: ((key, signature), ...) as this module's headers give it.
bool add_capi_table(PyObject* module) {
    trelix::PyRef rows(PyTuple_New(trelix::TRELIX_CAPI_ROWS));
    if (!rows) {
        return false;
    }
    for (int i = 0; i < trelix::TRELIX_CAPI_ROWS; ++i) {
        PyObject* row = Py_BuildValue("(ss)", trelix::TRELIX_CAPI_TABLE[i].key,
                                      trelix::TRELIX_CAPI_TABLE[i].signature);
        if (row == nullptr) {
            return false;
        }
        // The tuple steals `row`, so it must not be released here.
        PyTuple_SET_ITEM(rows.get(), i, row);
    }
    // PyModule_AddObjectRef takes its own reference, and `rows` drops ours on return.
    return PyModule_AddObjectRef(module, "CAPI_TABLE", rows.get()) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__trelix_test(void) {
    // If the table cannot be imported, the import of this module fails with that error, before any
    // method could call through an empty entry.
    if (trelix::trelix_import_capi(&testmod::api) < 0) {
        return nullptr;
    }
    std::vector<PyMethodDef>& all = testmod::methods();
    // The null entry ends the method table, so it must follow the last registered method; Python
    // would not see one added after it.
    all.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    // The pointer is taken only after the last push_back, which may move the storage. The function
    // objects keep pointing into this array, so the vector must not grow or be destroyed while the
    // module is in use.
    testmod::definition.m_methods = all.data();
    trelix::PyRef module(PyModule_Create(&testmod::definition));
    if (!module || !add_traceback_lines(module.get()) || !add_capi_table(module.get())) {
        return nullptr;
    }
    return module.release();
}
