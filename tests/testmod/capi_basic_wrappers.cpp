// Wrappers of the key, converter, config and atmosphere functions of the
// C-API table.
#include "testmod.h"

#include "pyref.h"

namespace {

using trelix::PyRef;
using Key = trelix::TRELIX_BaseTrajData_InterpKey;

// The `i` format accepts what fits a C int and raises OverflowError beyond that. The cast to `Key`
// adds no check, so a number that names no key still reaches the table function. A null result
// passes straight on, together with the exception that explains it.
PyObject* key_to_attribute(PyObject*, PyObject* args) {
    int key = 0;
    if (!PyArg_ParseTuple(args, "i", &key)) {
        return nullptr;
    }
    return testmod::api._key_to_attribute(static_cast<Key>(key));
}

PyObject* attribute_to_key(PyObject*, PyObject* args) {
    PyObject* name = nullptr;
    if (!PyArg_ParseTuple(args, "O", &name)) {
        return nullptr;
    }
    const Key key = testmod::api._attribute_to_key(name);
    // The returned key cannot itself signal failure, so the error indicator is the test. Without
    // this check an int would go back with an exception still pending, which the interpreter turns
    // into a SystemError.
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return PyLong_FromLong(static_cast<long>(key));
}

PyObject* attribute_to_key_ex(PyObject*, PyObject* args) {
    PyObject* name = nullptr;
    if (!PyArg_ParseTuple(args, "O", &name)) {
        return nullptr;
    }
    const Key key = testmod::api._attribute_to_key(name);
    // Taking the exception here clears the indicator before the calls below, which allocate and
    // must not run with an error pending. The key is kept in either case, so the caller sees what
    // a failed lookup returned.
    PyRef raised(PyErr_GetRaisedException());
    PyRef value(PyLong_FromLong(static_cast<long>(key)));
    if (!value) {
        return nullptr;
    }
    // PyTuple_Pack takes its own reference to each item, so both PyRef owners still release theirs
    // on return. A lookup without an error gives (key, None).
    return PyTuple_Pack(2, value.get(), raised ? raised.get() : Py_None);
}

PyObject* v3d_to_vector(PyObject*, PyObject* args) {
    PyObject* components = nullptr;
    if (!PyArg_ParseTuple(args, "O", &components)) {
        return nullptr;
    }
    trelix::TRELIX_V3dT v{0.0, 0.0, 0.0};
    // On failure the converter has set the exception, so returning null is enough. On success `v`
    // stays on this stack frame for the whole table call, which receives only its address.
    if (!testmod::tuple_to_v3d(components, v)) {
        return nullptr;
    }
    return testmod::api.v3d_to_vector(&v);
}

PyObject* feet_from_c(PyObject*, PyObject* args) {
    double value = 0.0;
    if (!PyArg_ParseTuple(args, "d", &value)) {
        return nullptr;
    }
    return testmod::api.feet_from_c(value);
}

PyObject* rad_from_c(PyObject*, PyObject* args) {
    double value = 0.0;
    if (!PyArg_ParseTuple(args, "d", &value)) {
        return nullptr;
    }
    return testmod::api.rad_from_c(value);
}

PyObject* config_from_pyobject(PyObject*, PyObject* args) {
    PyObject* obj = nullptr;
    if (!PyArg_ParseTuple(args, "O", &obj)) {
        return nullptr;
    }
    const trelix::TRELIX_Config config = testmod::api.TRELIX_Config_from_pyobject(obj);
    // The record comes back by value, so there is no null to test. A failed read shows only in the
    // error indicator, and the record is then dropped.
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return testmod::config_to_dict(config);
}

PyObject* config_from_pyobject_ex(PyObject*, PyObject* args) {
    PyObject* obj = nullptr;
    if (!PyArg_ParseTuple(args, "O", &obj)) {
        return nullptr;
    }
    const trelix::TRELIX_Config config = testmod::api.TRELIX_Config_from_pyobject(obj);
    // The reader's exception must be off the thread before config_to_dict builds Python objects.
    // The null test after it then concerns the conversion alone, whose own error is raised instead
    // of being packed into the pair.
    PyRef raised(PyErr_GetRaisedException());
    PyRef record(testmod::config_to_dict(config));
    if (!record) {
        return nullptr;
    }
    return PyTuple_Pack(2, record.get(), raised ? raised.get() : Py_None);
}

PyObject* atmosphere_from_pyobject(PyObject*, PyObject* args) {
    PyObject* obj = nullptr;
    if (!PyArg_ParseTuple(args, "O", &obj)) {
        return nullptr;
    }
    const trelix::TRELIX_Atmosphere atmo = testmod::api.TRELIX_Atmosphere_from_pyobject(obj);
    // This has to be checked before the conversion. A failed read still yields a record that would
    // convert into a normal-looking dict.
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return testmod::atmosphere_to_dict(atmo);
}

PyObject* atmosphere_from_pyobject_ex(PyObject*, PyObject* args) {
    PyObject* obj = nullptr;
    if (!PyArg_ParseTuple(args, "O", &obj)) {
        return nullptr;
    }
    const trelix::TRELIX_Atmosphere atmo = testmod::api.TRELIX_Atmosphere_from_pyobject(obj);
    // This is the same order as in config_from_pyobject_ex: detach the error, convert the record,
    // then pack both. For a failed read the pair holds the failure record and the exception
    // object.
    PyRef raised(PyErr_GetRaisedException());
    PyRef record(testmod::atmosphere_to_dict(atmo));
    if (!record) {
        return nullptr;
    }
    return PyTuple_Pack(2, record.get(), raised ? raised.get() : Py_None);
}

static testmod::Register reg{{
    {"key_to_attribute", key_to_attribute, METH_VARARGS,
     "_key_to_attribute(key) through the C-API table."},
    {"attribute_to_key", attribute_to_key, METH_VARARGS,
     "_attribute_to_key(name) through the C-API table."},
    {"attribute_to_key_ex", attribute_to_key_ex, METH_VARARGS,
     "(_attribute_to_key(name), exception or None)."},
    {"v3d_to_vector", v3d_to_vector, METH_VARARGS, "v3d_to_vector((x, y, z))."},
    {"feet_from_c", feet_from_c, METH_VARARGS, "feet_from_c(value)."},
    {"rad_from_c", rad_from_c, METH_VARARGS, "rad_from_c(value)."},
    {"config_from_pyobject", config_from_pyobject, METH_VARARGS,
     "TRELIX_Config_from_pyobject(obj) as a dict."},
    {"config_from_pyobject_ex", config_from_pyobject_ex, METH_VARARGS,
     "(TRELIX_Config_from_pyobject(obj) as a dict, exception or None)."},
    {"atmosphere_from_pyobject", atmosphere_from_pyobject, METH_VARARGS,
     "TRELIX_Atmosphere_from_pyobject(obj) as a dict."},
    {"atmosphere_from_pyobject_ex", atmosphere_from_pyobject_ex, METH_VARARGS,
     "(TRELIX_Atmosphere_from_pyobject(obj) as a dict, exception or None)."},
}};

}  // namespace
