// traj_data's own types as an engine gets them (traj_data.h).
#include "testmod.h"

#include "traj_data.h"

namespace {

// traj_data_types() -> (NativizedBaseTrajData, NativizedBaseTrajSeq), or the
// helper's ImportError.
PyObject* traj_data_types(PyObject*, PyObject*) {
    PyTypeObject* data_type = nullptr;
    PyTypeObject* seq_type = nullptr;
    if (TRELIX_TrajData_import(&data_type, &seq_type) < 0) {
        return nullptr;
    }
    trelix::PyRef data(reinterpret_cast<PyObject*>(data_type));
    trelix::PyRef seq(reinterpret_cast<PyObject*>(seq_type));
    return PyTuple_Pack(2, data.get(), seq.get());
}

testmod::Register reg{{
    {"traj_data_types", traj_data_types, METH_NOARGS,
     "traj_data_types() -> (NativizedBaseTrajData, NativizedBaseTrajSeq) from traj_data.h's helper."},
}};

}  // namespace
