#include "testmod.h"

#include "pyref.h"
#include "traceback_lines.h"

namespace testmod {

using trelix::PyRef;

std::vector<PyMethodDef>& methods() {
    static std::vector<PyMethodDef> all;
    return all;
}

trelix::TRELIX_CApi api;

namespace {

bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (value == nullptr) {
        return false;
    }
    const int status = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return status == 0;
}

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
        double v[4] = {0, 0, 0, 0};
        for (std::size_t k = 0; k < arity; ++k) {
            v[k] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(row.get(), k));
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
    const struct {
        const char* name;
        double value;
    } numbers[] = {
        {"bc", s.bc},
        {"look_angle", s.look_angle},
        {"twist", s.twist},
        {"length", s.length},
        {"diameter", s.diameter},
        {"weight", s.weight},
        {"barrel_elevation", s.barrel_elevation},
        {"barrel_azimuth", s.barrel_azimuth},
        {"sight_height", s.sight_height},
        {"cant_cosine", s.cant_cosine},
        {"cant_sine", s.cant_sine},
        {"altitude", s.altitude},
        {"engine_param", s.engine_param},
        {"muzzle_velocity", s.muzzle_velocity},
        {"stability_coefficient", s.stability_coefficient},
    };
    for (const auto& field : numbers) {
        if (!set_item(d.get(), field.name, PyFloat_FromDouble(field.value))) {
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

bool tuple_to_v3d(PyObject* obj, trelix::TRELIX_V3dT& out) {
    return PyArg_ParseTuple(obj, "ddd", &out.x, &out.y, &out.z) != 0;
}

bool list_to_curve(PyObject* obj, trelix::TRELIX_Curve& out) {
    return read_tuples(obj, 4, out, [](const double* v) {
        return trelix::TRELIX_CurvePoint(v[0], v[1], v[2], v[3]);
    });
}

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
        PyTuple_SET_ITEM(rows.get(), i, row);
    }
    return PyModule_AddObjectRef(module, "CAPI_TABLE", rows.get()) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__trelix_test(void) {
    if (trelix::trelix_import_capi(&testmod::api) < 0) {
        return nullptr;
    }
    std::vector<PyMethodDef>& all = testmod::methods();
    all.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    testmod::definition.m_methods = all.data();
    trelix::PyRef module(PyModule_Create(&testmod::definition));
    if (!module || !add_traceback_lines(module.get()) || !add_capi_table(module.get())) {
        return nullptr;
    }
    return module.release();
}
