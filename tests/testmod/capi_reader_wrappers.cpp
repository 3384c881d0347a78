// Wrappers of the Coriolis, wind and shot readers, called through the C-API
// table as an engine calls them. The `_ex` variants return
// (record_dict, exception_or_None) so tests can inspect the failure result.
#include "pyref.h"
#include "testmod.h"

namespace {

using trelix::PyRef;

// Packs (record, pending exception or None); the exception is taken off the
// thread so the wrapper itself returns normally.
PyObject* with_exception(PyObject* record) {
    PyRef rec(record);
    if (!rec) {
        return nullptr;
    }
    PyRef exc(PyErr_GetRaisedException());
    return PyTuple_Pack(2, rec.get(), exc ? exc.get() : Py_None);
}

PyObject* raise_or(PyObject* record) {
    if (PyErr_Occurred()) {
        Py_XDECREF(record);
        return nullptr;
    }
    return record;
}

// The converters allocate; they must not run with the reader's exception
// pending, so the exception is set aside around them.
template <typename F>
PyObject* convert_keeping_error(F convert) {
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* out = convert();
    if (pending != nullptr) {
        if (out == nullptr) {
            Py_DECREF(pending);  // the converter's own error wins
        } else {
            PyErr_SetRaisedException(pending);
        }
    }
    return out;
}

PyObject* coriolis_from_pyobject(PyObject*, PyObject* args) {
    PyObject* obj;
    if (!PyArg_ParseTuple(args, "O", &obj)) {
        return nullptr;
    }
    const trelix::TRELIX_Coriolis c = testmod::api.TRELIX_Coriolis_from_pyobject(obj);
    return raise_or(convert_keeping_error([&] { return testmod::coriolis_to_dict(c); }));
}

PyObject* coriolis_from_pyobject_ex(PyObject*, PyObject* args) {
    PyObject* obj;
    if (!PyArg_ParseTuple(args, "O", &obj)) {
        return nullptr;
    }
    const trelix::TRELIX_Coriolis c = testmod::api.TRELIX_Coriolis_from_pyobject(obj);
    return with_exception(
        convert_keeping_error([&] { return testmod::coriolis_to_dict(c); }));
}

PyObject* wind_sock_from_pytuple(PyObject*, PyObject* args) {
    PyObject* obj;
    if (!PyArg_ParseTuple(args, "O", &obj)) {
        return nullptr;
    }
    const trelix::TRELIX_WindSock ws = testmod::api.TRELIX_WindSock_from_pytuple(obj);
    return raise_or(convert_keeping_error([&] { return testmod::wind_sock_to_dict(ws); }));
}

PyObject* wind_sock_from_pytuple_ex(PyObject*, PyObject* args) {
    PyObject* obj;
    if (!PyArg_ParseTuple(args, "O", &obj)) {
        return nullptr;
    }
    const trelix::TRELIX_WindSock ws = testmod::api.TRELIX_WindSock_from_pytuple(obj);
    return with_exception(
        convert_keeping_error([&] { return testmod::wind_sock_to_dict(ws); }));
}

// A one-item tuple whose size field claims `claimed` items, so that the
// reservation step sees an impossible length without any memory behind it.
// The reader fails before it touches an item; the true size is restored
// before the tuple is released.
PyObject* wind_sock_from_sized_tuple_ex(PyObject*, PyObject* args) {
    Py_ssize_t claimed;
    if (!PyArg_ParseTuple(args, "n", &claimed)) {
        return nullptr;
    }
    PyRef tuple(PyTuple_New(1));
    if (!tuple) {
        return nullptr;
    }
    PyTuple_SET_ITEM(tuple.get(), 0, Py_NewRef(Py_None));
    Py_SET_SIZE(reinterpret_cast<PyVarObject*>(tuple.get()), claimed);
    const trelix::TRELIX_WindSock ws =
        testmod::api.TRELIX_WindSock_from_pytuple(tuple.get());
    Py_SET_SIZE(reinterpret_cast<PyVarObject*>(tuple.get()), 1);
    return with_exception(
        convert_keeping_error([&] { return testmod::wind_sock_to_dict(ws); }));
}

// shot_props(shot) or shot_props(shot, None) passes a null optional-arguments
// pointer; shot_props(shot, (count, engine_param)) passes a filled record.
trelix::TRELIX_ShotProps call_shot_reader(PyObject* args, bool& parsed) {
    PyObject* shot;
    PyObject* opt_args = Py_None;
    parsed = PyArg_ParseTuple(args, "O|O", &shot, &opt_args) != 0;
    if (!parsed) {
        return trelix::TRELIX_ShotProps{};
    }
    if (opt_args == Py_None) {
        return testmod::api.TRELIX_ShotProps_from_pyobject(shot, nullptr);
    }
    trelix::TRELIX_ShotProps_OptArgs opt;
    parsed = PyArg_ParseTuple(opt_args, "id", &opt.count, &opt.engine_param) != 0;
    if (!parsed) {
        return trelix::TRELIX_ShotProps{};
    }
    return testmod::api.TRELIX_ShotProps_from_pyobject(shot, &opt);
}

PyObject* shot_props_from_pyobject(PyObject*, PyObject* args) {
    bool parsed;
    const trelix::TRELIX_ShotProps s = call_shot_reader(args, parsed);
    if (!parsed) {
        return nullptr;
    }
    return raise_or(convert_keeping_error([&] { return testmod::shot_props_to_dict(s); }));
}

PyObject* shot_props_from_pyobject_ex(PyObject*, PyObject* args) {
    bool parsed;
    const trelix::TRELIX_ShotProps s = call_shot_reader(args, parsed);
    if (!parsed) {
        return nullptr;
    }
    return with_exception(
        convert_keeping_error([&] { return testmod::shot_props_to_dict(s); }));
}

// The drag-table readers through the table, to compare with the shot record.
PyObject* readers_curve_from_pylist(PyObject*, PyObject* args) {
    PyObject* obj;
    if (!PyArg_ParseTuple(args, "O", &obj)) {
        return nullptr;
    }
    const trelix::TRELIX_Curve curve = testmod::api.TRELIX_Curve_from_pylist(obj);
    return raise_or(convert_keeping_error([&] { return testmod::curve_to_list(curve); }));
}

PyObject* readers_mach_list_from_pylist(PyObject*, PyObject* args) {
    PyObject* obj;
    if (!PyArg_ParseTuple(args, "O", &obj)) {
        return nullptr;
    }
    const trelix::TRELIX_MachList ml = testmod::api.TRELIX_MachList_from_pylist(obj);
    return raise_or(convert_keeping_error([&] { return testmod::mach_list_to_list(ml); }));
}

PyObject* readers_atmosphere_from_pyobject(PyObject*, PyObject* args) {
    PyObject* obj;
    if (!PyArg_ParseTuple(args, "O", &obj)) {
        return nullptr;
    }
    const trelix::TRELIX_Atmosphere a = testmod::api.TRELIX_Atmosphere_from_pyobject(obj);
    return raise_or(convert_keeping_error([&] { return testmod::atmosphere_to_dict(a); }));
}

// Largest element count a vector of winds accepts, for the reservation test.
PyObject* wind_vector_max_size(PyObject*, PyObject*) {
    return PyLong_FromSize_t(std::vector<trelix::TRELIX_Wind>().max_size());
}

}  // namespace

static testmod::Register reg{{
    {"coriolis_from_pyobject", coriolis_from_pyobject, METH_VARARGS,
     "TRELIX_Coriolis_from_pyobject(obj) as a dict."},
    {"coriolis_from_pyobject_ex", coriolis_from_pyobject_ex, METH_VARARGS,
     "(TRELIX_Coriolis_from_pyobject(obj) as a dict, exception or None)."},
    {"wind_sock_from_pytuple", wind_sock_from_pytuple, METH_VARARGS,
     "TRELIX_WindSock_from_pytuple(obj) as a dict."},
    {"wind_sock_from_pytuple_ex", wind_sock_from_pytuple_ex, METH_VARARGS,
     "(TRELIX_WindSock_from_pytuple(obj) as a dict, exception or None)."},
    {"wind_sock_from_sized_tuple_ex", wind_sock_from_sized_tuple_ex, METH_VARARGS,
     "Wind reader on a tuple whose size field claims n items (reservation only)."},
    {"wind_vector_max_size", wind_vector_max_size, METH_NOARGS,
     "max_size() of the wind vector."},
    {"shot_props_from_pyobject", shot_props_from_pyobject, METH_VARARGS,
     "TRELIX_ShotProps_from_pyobject(shot[, (count, engine_param)]) as a dict; "
     "without the pair the optional-arguments pointer is null."},
    {"shot_props_from_pyobject_ex", shot_props_from_pyobject_ex, METH_VARARGS,
     "(shot record dict, exception or None); arguments as shot_props_from_pyobject."},
    {"readers_curve_from_pylist", readers_curve_from_pylist, METH_VARARGS,
     "TRELIX_Curve_from_pylist(obj) as a list of (a, b, c, d)."},
    {"readers_mach_list_from_pylist", readers_mach_list_from_pylist, METH_VARARGS,
     "TRELIX_MachList_from_pylist(obj) as a list."},
    {"readers_atmosphere_from_pyobject", readers_atmosphere_from_pyobject, METH_VARARGS,
     "TRELIX_Atmosphere_from_pyobject(obj) as a dict."},
}};
