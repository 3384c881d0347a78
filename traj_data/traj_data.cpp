// py_orbitalquarry_exts.traj_data: native trajectory points and a growable
// sequence of them, for engines that hand rows back to Python.
//
// Python view:
//
//     FIELDS = ("time", "px", "py", "pz", "vx", "vy", "vz", "mach")
//     class NativizedBaseTrajData:    # one point
//         time, px, ..., mach          # floats, writable
//         position, velocity           # TrajVector(x, y, z)
//         buffer: 8 doubles in FIELDS order (numpy.asarray(point))
//     class NativizedBaseTrajSeq:     # a sequence of points
//         len(seq), seq[i], seq[-1], seq[a:b] (a copy), iteration
//         append(time, px, py, pz, vx, vy, vz, mach)
//         buffer: (len, 8) doubles, one row per point (numpy.asarray(seq))
//     _types                          # capsule: the two types, for engines (traj_data.h)
//
// Both buffers are read-only views of the native memory, not copies. While
// a view of a sequence exists the sequence cannot grow (its block could
// move), as with bytearray.
#include <Python.h>
#include <structmember.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "pyref.h"
#include "traj_data.h"
#include "unwind.h"

namespace {

using trelix::PyRef;

constexpr Py_ssize_t kFields = 8;  // doubles per TRELIX_TrajPoint
static_assert(sizeof(TRELIX_TrajPoint) == kFields * sizeof(double),
              "the buffers show a point as 8 packed doubles");

char kDoubleFormat[] = "d";

// The interpreter lock guards everything below: the types made at import
// and the count of live buffer views per sequence (kept outside the
// instances, whose sizes `bind` checks).
PyTypeObject* data_type = nullptr;
PyTypeObject* seq_type = nullptr;
PyTypeObject* vector_type = nullptr;
// What the `_types` capsule points to (traj_data.h); filled at import.
TRELIX_TrajDataTypes published_types = {
    TRELIX_TRAJ_DATA_TYPES_VERSION, nullptr, nullptr,
    static_cast<Py_ssize_t>(sizeof(NativizedBaseTrajDataObject)),
    static_cast<Py_ssize_t>(sizeof(NativizedBaseTrajSeqObject)),
};
std::unordered_map<const PyObject*, Py_ssize_t> seq_exports;

// ---- Buffers --------------------------------------------------------------------------

// Fills `view` with `rows` x 8 doubles at `data` (a 1-D view of 8 when
// `rows` < 0), read-only and C-contiguous. The shape and strides live in a
// small block in `view->internal`, released by release_view.
int fill_view(PyObject* owner, Py_buffer* view, int flags, void* data, Py_ssize_t rows) {
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        PyErr_Format(PyExc_BufferError, "%s buffers are read-only", Py_TYPE(owner)->tp_name);
        return -1;
    }
    const int ndim = rows < 0 ? 1 : 2;
    const Py_ssize_t count = rows < 0 ? kFields : rows * kFields;
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && ndim == 2 && rows > 1) {
        PyErr_Format(PyExc_BufferError, "%s buffers are C-contiguous", Py_TYPE(owner)->tp_name);
        return -1;
    }
    auto* dims = static_cast<Py_ssize_t*>(PyMem_Malloc(4 * sizeof(Py_ssize_t)));
    if (dims == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    // shape then strides
    if (ndim == 1) {
        dims[0] = kFields;
        dims[2] = sizeof(double);
    } else {
        dims[0] = rows;
        dims[1] = kFields;
        dims[2] = sizeof(TRELIX_TrajPoint);
        dims[3] = sizeof(double);
    }
    view->buf = data;
    view->obj = Py_NewRef(owner);
    view->len = count * static_cast<Py_ssize_t>(sizeof(double));
    view->itemsize = sizeof(double);
    view->readonly = 1;
    view->format = (flags & PyBUF_FORMAT) ? kDoubleFormat : nullptr;
    // Without PyBUF_ND the consumer wants the bytes as one flat run.
    view->ndim = (flags & PyBUF_ND) ? ndim : 1;
    view->shape = (flags & PyBUF_ND) ? dims : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? dims + 2 : nullptr;
    view->suboffsets = nullptr;
    view->internal = dims;
    return 0;
}

void release_view(Py_buffer* view) { PyMem_Free(view->internal); }

// ---- TrajVector ---------------------------------------------------------------------

PyStructSequence_Field vector_fields[] = {
    {"x", "down range (ft or ft/s)"},
    {"y", "up"},
    {"z", "cross range"},
    {nullptr, nullptr},
};

PyStructSequence_Desc vector_desc = {
    "py_orbitalquarry_exts.traj_data.TrajVector",
    "Position or velocity of a trajectory point (x down range, y up, z cross range).",
    vector_fields, 3,
};

PyObject* make_vector(double x, double y, double z) {
    PyRef v(PyStructSequence_New(vector_type));
    if (!v) {
        return nullptr;
    }
    const double parts[3] = {x, y, z};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject* f = PyFloat_FromDouble(parts[i]);
        if (f == nullptr) {
            return nullptr;
        }
        PyStructSequence_SetItem(v.get(), i, f);  // steals f
    }
    return v.release();
}

// ---- NativizedBaseTrajData --------------------------------------------------------

TRELIX_TrajPoint& point_of(PyObject* self) {
    return reinterpret_cast<NativizedBaseTrajDataObject*>(self)->point;
}

int data_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"time", "px", "py", "pz", "vx", "vy", "vz", "mach", nullptr};
    TRELIX_TrajPoint& p = point_of(self);
    p = TRELIX_TrajPoint{};
    return PyArg_ParseTupleAndKeywords(args, kwds, "|dddddddd", const_cast<char**>(keywords),
                                       &p.time, &p.px, &p.py, &p.pz, &p.vx, &p.vy, &p.vz,
                                       &p.mach)
               ? 0
               : -1;
}

PyObject* data_repr(PyObject* self) {
    const TRELIX_TrajPoint& p = point_of(self);
    char text[400];
    std::snprintf(text, sizeof(text),
                  "NativizedBaseTrajData(time=%g, position=(%g, %g, %g), "
                  "velocity=(%g, %g, %g), mach=%g)",
                  p.time, p.px, p.py, p.pz, p.vx, p.vy, p.vz, p.mach);
    return PyUnicode_FromString(text);
}

PyObject* data_position(PyObject* self, void*) {
    const TRELIX_TrajPoint& p = point_of(self);
    return make_vector(p.px, p.py, p.pz);
}

PyObject* data_velocity(PyObject* self, void*) {
    const TRELIX_TrajPoint& p = point_of(self);
    return make_vector(p.vx, p.vy, p.vz);
}

int data_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    return fill_view(self, view, flags, &point_of(self), -1);
}

void data_releasebuffer(PyObject*, Py_buffer* view) { release_view(view); }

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

PyGetSetDef data_getset[] = {
    {"position", data_position, nullptr, "TrajVector(px, py, pz), ft", nullptr},
    {"velocity", data_velocity, nullptr, "TrajVector(vx, vy, vz), ft/s", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot data_slots[] = {
    {Py_tp_doc, const_cast<char*>("One trajectory point: time, position, velocity and Mach.")},
    {Py_tp_init, reinterpret_cast<void*>(&data_init)},
    {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
    {Py_tp_repr, reinterpret_cast<void*>(&data_repr)},
    {Py_tp_members, data_members},
    {Py_tp_getset, data_getset},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&data_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(&data_releasebuffer)},
    {0, nullptr},
};

PyType_Spec data_spec = {
    "py_orbitalquarry_exts.traj_data.NativizedBaseTrajData",
    static_cast<int>(sizeof(NativizedBaseTrajDataObject)), 0, Py_TPFLAGS_DEFAULT, data_slots,
};

PyObject* make_data(const TRELIX_TrajPoint& point) {
    PyObject* obj = PyType_GenericAlloc(data_type, 0);
    if (obj != nullptr) {
        point_of(obj) = point;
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

// Room for `wanted` points. A sequence with live views does not grow at
// all, even within its capacity, so that a view always shows all of it.
int seq_reserve(NativizedBaseTrajSeqObject* seq, Py_ssize_t wanted) {
    if (seq_exports.count(reinterpret_cast<PyObject*>(seq)) != 0) {
        PyErr_SetString(PyExc_BufferError,
                        "Existing exports of data: NativizedBaseTrajSeq cannot grow");
        return -1;
    }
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

// `index` as the sequence protocol hands it over: a negative one has had
// the length added already (and is still out of range).
PyObject* seq_item(PyObject* self, Py_ssize_t index) {
    NativizedBaseTrajSeqObject* seq = as_seq(self);
    if (index < 0 || index >= seq->length) {
        PyErr_SetString(PyExc_IndexError, "NativizedBaseTrajSeq index out of range");
        return nullptr;
    }
    return make_data(seq->points[index]);
}

// seq[i] with a negative i counted from the end, or seq[a:b:c] as a new
// sequence holding copies of those points.
PyObject* seq_subscript(PyObject* self, PyObject* key) {
    NativizedBaseTrajSeqObject* seq = as_seq(self);
    if (PyIndex_Check(key)) {
        Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (index == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        if (index < 0) {
            index += seq->length;
        }
        return seq_item(self, index);
    }
    if (!PySlice_Check(key)) {
        PyErr_Format(PyExc_TypeError, "NativizedBaseTrajSeq indices must be integers or slices, "
                     "not %.200s", Py_TYPE(key)->tp_name);
        return nullptr;
    }
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) {
        return nullptr;
    }
    const Py_ssize_t count = PySlice_AdjustIndices(seq->length, &start, &stop, step);
    PyRef out(PyType_GenericAlloc(Py_TYPE(self), 0));
    if (!out || seq_reserve(as_seq(out.get()), count) < 0) {
        return nullptr;
    }
    NativizedBaseTrajSeqObject* copy = as_seq(out.get());
    // start + i * step is an index of the sequence for every i < count, so
    // it cannot overflow; stepping one past the last point could
    // (seq[1::sys.maxsize]).
    for (Py_ssize_t i = 0; i < count; ++i) {
        copy->points[i] = seq->points[start + i * step];
    }
    copy->length = count;
    return out.release();
}

int seq_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    NativizedBaseTrajSeqObject* seq = as_seq(self);
    // Counted first: the map may need memory, and a failure after the view
    // is filled would have to undo it.
    Py_ssize_t* count = nullptr;
    try {
        count = &seq_exports[self];
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
        PyErr_NoMemory();
        return -1;
    }
    if (fill_view(self, view, flags, seq->points, seq->length) < 0) {
        if (*count == 0) {
            seq_exports.erase(self);
        }
        return -1;
    }
    ++*count;
    return 0;
}

void seq_releasebuffer(PyObject* self, Py_buffer* view) {
    release_view(view);
    const auto found = seq_exports.find(self);
    if (found != seq_exports.end() && --found->second <= 0) {
        seq_exports.erase(found);
    }
}

PyMethodDef seq_methods[] = {
    {"append", seq_append, METH_VARARGS,
     "append(time, px, py, pz, vx, vy, vz, mach): add one point at the end."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot seq_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "A growable sequence of trajectory points (NativizedBaseTrajData); its buffer is\n"
         "a (len, 8) array of doubles in FIELDS order.")},
    {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&seq_dealloc)},
    {Py_tp_methods, seq_methods},
    {Py_sq_length, reinterpret_cast<void*>(&seq_length)},
    {Py_sq_item, reinterpret_cast<void*>(&seq_item)},
    {Py_mp_length, reinterpret_cast<void*>(&seq_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(&seq_subscript)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&seq_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(&seq_releasebuffer)},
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
    PyRef module(PyModule_Create(&traj_data_module));
    if (!module) {
        return nullptr;
    }
    PyRef data(PyType_FromSpec(&data_spec));
    PyRef seq(data ? PyType_FromSpec(&seq_spec) : nullptr);
    PyRef vector(seq ? reinterpret_cast<PyObject*>(PyStructSequence_NewType(&vector_desc))
                     : nullptr);
    PyRef fields(vector ? Py_BuildValue("(ssssssss)", "time", "px", "py", "pz", "vx", "vy",
                                        "vz", "mach")
                        : nullptr);
    PyRef types(fields ? PyCapsule_New(&published_types, TRELIX_TRAJ_DATA_TYPES_CAPSULE, nullptr)
                       : nullptr);
    if (!types || PyModule_AddObjectRef(module.get(), "NativizedBaseTrajData", data.get()) < 0 ||
        PyModule_AddObjectRef(module.get(), "NativizedBaseTrajSeq", seq.get()) < 0 ||
        PyModule_AddObjectRef(module.get(), "TrajVector", vector.get()) < 0 ||
        PyModule_AddObjectRef(module.get(), "FIELDS", fields.get()) < 0 ||
        PyModule_AddObjectRef(module.get(), "_types", types.get()) < 0) {
        return nullptr;
    }
    // Kept for make_data, the positions and the capsule, whose record is
    // shared by every import: a second import replaces them all, and an
    // engine that took the earlier types holds its own references.
    Py_XSETREF(data_type, reinterpret_cast<PyTypeObject*>(data.release()));
    Py_XSETREF(seq_type, reinterpret_cast<PyTypeObject*>(seq.release()));
    Py_XSETREF(vector_type, reinterpret_cast<PyTypeObject*>(vector.release()));
    published_types.data_type = data_type;
    published_types.seq_type = seq_type;
    return module.release();
}
