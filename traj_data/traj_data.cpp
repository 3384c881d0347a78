// py_orbitalquarry_exts.traj_data: native trajectory points and a growable
// sequence of them, for engines that hand rows back to Python.
#include <Python.h>
#include <structmember.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "traj_data.h"

namespace {


// ---- NativizedBaseTrajData --------------------------------------------------------

int data_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"time", "px", "py", "pz", "vx", "vy", "vz", "mach", nullptr};
    TRELIX_TrajPoint& p = reinterpret_cast<NativizedBaseTrajDataObject*>(self)->point;
    p = TRELIX_TrajPoint{};
    return PyArg_ParseTupleAndKeywords(args, kwds, "|dddddddd", const_cast<char**>(keywords),
                                       &p.time, &p.px, &p.py, &p.pz, &p.vx, &p.vy, &p.vz,
                                       &p.mach)
               ? 0
               : -1;
}

PyObject* data_repr(PyObject* self) {
    const TRELIX_TrajPoint& p = reinterpret_cast<NativizedBaseTrajDataObject*>(self)->point;
    char text[400];
    std::snprintf(text, sizeof(text),
                  "NativizedBaseTrajData(time=%g, position=(%g, %g, %g), "
                  "velocity=(%g, %g, %g), mach=%g)",
                  p.time, p.px, p.py, p.pz, p.vx, p.vy, p.vz, p.mach);
    return PyUnicode_FromString(text);
}

#define POINT_MEMBER(name, field)                                                       \
    {name, T_DOUBLE, static_cast<Py_ssize_t>(offsetof(NativizedBaseTrajDataObject, point) + \
                                             offsetof(TRELIX_TrajPoint, field)),        \
     0, nullptr}

PyMemberDef data_members[] = {
    POINT_MEMBER("time", time), POINT_MEMBER("px", px), POINT_MEMBER("py", py),
    POINT_MEMBER("pz", pz),     POINT_MEMBER("vx", vx), POINT_MEMBER("vy", vy),
    POINT_MEMBER("vz", vz),     POINT_MEMBER("mach", mach),
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot data_slots[] = {
    {Py_tp_doc, const_cast<char*>("One trajectory point: time, position, velocity and Mach.")},
    {Py_tp_init, reinterpret_cast<void*>(&data_init)},
    {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
    {Py_tp_repr, reinterpret_cast<void*>(&data_repr)},
    {Py_tp_members, data_members},
    {0, nullptr},
};

PyType_Spec data_spec = {
    "py_orbitalquarry_exts.traj_data.NativizedBaseTrajData",
    static_cast<int>(sizeof(NativizedBaseTrajDataObject)), 0, Py_TPFLAGS_DEFAULT, data_slots,
};

PyTypeObject* data_type = nullptr;

PyObject* make_data(const TRELIX_TrajPoint& point) {
    PyObject* obj = PyType_GenericAlloc(data_type, 0);
    if (obj != nullptr) {
        reinterpret_cast<NativizedBaseTrajDataObject*>(obj)->point = point;
    }
    return obj;
}

// ---- NativizedBaseTrajSeq -----------------------------------------------------------

NativizedBaseTrajSeqObject* as_seq(PyObject* self) {
    return reinterpret_cast<NativizedBaseTrajSeqObject*>(self);
}

void seq_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    std::free(as_seq(self)->points);
    type->tp_free(self);
    Py_DECREF(type);  // heap type instances own a reference to their type
}

int seq_reserve(NativizedBaseTrajSeqObject* seq, Py_ssize_t wanted) {
    if (wanted <= seq->capacity) {
        return 0;
    }
    Py_ssize_t capacity = seq->capacity > 0 ? seq->capacity : 16;
    while (capacity < wanted) {
        capacity *= 2;
    }
    void* grown = std::realloc(seq->points, static_cast<size_t>(capacity) * sizeof(TRELIX_TrajPoint));
    if (grown == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    seq->points = static_cast<TRELIX_TrajPoint*>(grown);
    seq->capacity = capacity;
    return 0;
}

PyObject* seq_append(PyObject* self, PyObject* args) {
    TRELIX_TrajPoint p{};
    if (!PyArg_ParseTuple(args, "dddddddd", &p.time, &p.px, &p.py, &p.pz, &p.vx, &p.vy, &p.vz,
                          &p.mach)) {
        return nullptr;
    }
    NativizedBaseTrajSeqObject* seq = as_seq(self);
    if (seq_reserve(seq, seq->length + 1) < 0) {
        return nullptr;
    }
    seq->points[seq->length++] = p;
    Py_RETURN_NONE;
}

Py_ssize_t seq_length(PyObject* self) { return as_seq(self)->length; }

PyObject* seq_item(PyObject* self, Py_ssize_t index) {
    NativizedBaseTrajSeqObject* seq = as_seq(self);
    if (index < 0) {
        index += seq->length;
    }
    if (index < 0 || index >= seq->length) {
        PyErr_SetString(PyExc_IndexError, "NativizedBaseTrajSeq index out of range");
        return nullptr;
    }
    return make_data(seq->points[index]);
}

PyMethodDef seq_methods[] = {
    {"append", seq_append, METH_VARARGS,
     "append(time, px, py, pz, vx, vy, vz, mach): add one point at the end."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot seq_slots[] = {
    {Py_tp_doc, const_cast<char*>("A growable sequence of trajectory points.")},
    {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&seq_dealloc)},
    {Py_tp_methods, seq_methods},
    {Py_sq_length, reinterpret_cast<void*>(&seq_length)},
    {Py_sq_item, reinterpret_cast<void*>(&seq_item)},
    {0, nullptr},
};

PyType_Spec seq_spec = {
    "py_orbitalquarry_exts.traj_data.NativizedBaseTrajSeq",
    static_cast<int>(sizeof(NativizedBaseTrajSeqObject)), 0, Py_TPFLAGS_DEFAULT, seq_slots,
};

PyModuleDef traj_data_module = {
    PyModuleDef_HEAD_INIT, "traj_data",
    "Native trajectory points (NativizedBaseTrajData) and sequences of them.",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_traj_data(void) {
    PyObject* module = PyModule_Create(&traj_data_module);
    if (module == nullptr) {
        return nullptr;
    }
    PyObject* data = PyType_FromSpec(&data_spec);
    PyObject* seq = data != nullptr ? PyType_FromSpec(&seq_spec) : nullptr;
    if (seq == nullptr || PyModule_AddObjectRef(module, "NativizedBaseTrajData", data) < 0 ||
        PyModule_AddObjectRef(module, "NativizedBaseTrajSeq", seq) < 0) {
        Py_XDECREF(data);
        Py_XDECREF(seq);
        Py_DECREF(module);
        return nullptr;
    }
    Py_XSETREF(data_type, reinterpret_cast<PyTypeObject*>(data));  // kept for make_data
    Py_DECREF(seq);
    return module;
}
