// py_orbitalquarry_exts.bind: the bridge between the py_orbitalquarry
// objects that describe a shot and the native ballistics core.
//
// The module has no Python-callable functions. Its whole service is the
// table of C functions in `__pyx_capi__` (see capi.h), which trajectory
// engines import; Python code only sees the module-level names bound here.
#include <Python.h>

#include <cstdio>
#include <initializer_list>

#include "capi.h"
#include "errors.h"
#include "pyref.h"
#include "state.h"
#include "traj_data.h"
#include "traceback_lines.h"

// The Python version the module was built for. A test build may claim
// another one to exercise the version check.
#ifndef TRELIX_COMPILED_PY_MAJOR
#define TRELIX_COMPILED_PY_MAJOR PY_MAJOR_VERSION
#endif
#ifndef TRELIX_COMPILED_PY_MINOR
#define TRELIX_COMPILED_PY_MINOR PY_MINOR_VERSION
#endif

namespace trelix {

ModuleState g_module_state;

namespace {

constexpr const char* kModuleName = "py_orbitalquarry_exts.bind";
constexpr const char* kInitName = "init py_orbitalquarry_exts.bind";

// ---- Creation step ------------------------------------------------------------

// Copies spec.<from> into the module dict as <to>. A missing spec attribute
// is skipped; None is skipped only where `skip_none` says so.
int copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* from,
                        const char* to, bool skip_none) {
    PyRef value(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(module_dict, to, value.get());
}

PyObject* bind_create(PyObject* spec, PyModuleDef*) {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) {
        return nullptr;
    }
    ModuleState& state = g_module_state;
    if (state.interpreter_id == -1) {
        state.interpreter_id = interpreter;
    } else if (interpreter != state.interpreter_id) {
        PyErr_SetString(PyExc_ImportError, kInterpreterChangeMessage);
        return nullptr;
    }
    if (state.module != nullptr) {
        return Py_NewRef(state.module);
    }

    PyRef name(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    PyRef module(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* module_dict = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, module_dict, "loader", "__loader__", false) < 0 ||
        copy_spec_attribute(spec, module_dict, "origin", "__file__", false) < 0 ||
        copy_spec_attribute(spec, module_dict, "parent", "__package__", false) < 0 ||
        copy_spec_attribute(spec, module_dict, "submodule_search_locations",
                            "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---- Execution step helpers -------------------------------------------------------

// Warns when the running interpreter is not the version the module was built
// for; fails only when the warning is turned into an error.
int check_python_version() {
    const int runtime_major = static_cast<int>((Py_Version >> 24) & 0xFF);
    const int runtime_minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (runtime_major == TRELIX_COMPILED_PY_MAJOR &&
        runtime_minor == TRELIX_COMPILED_PY_MINOR) {
        return 0;
    }
    char message[200];
    std::snprintf(message, sizeof(message),
                  "compile time Python version %d.%d of module '%.100s' %s "
                  "runtime version %d.%d",
                  TRELIX_COMPILED_PY_MAJOR, TRELIX_COMPILED_PY_MINOR, kModuleName,
                  "does not match", runtime_major, runtime_minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

int create_strings() {
    ModuleStrings& strings = g_module_state.strings;
#define TRELIX_CREATE_STRING(field, text)                     \
    if (strings.field == nullptr) {                           \
        strings.field = PyUnicode_InternFromString(text);     \
        if (strings.field == nullptr) {                       \
            return -1;                                        \
        }                                                     \
    }
    TRELIX_MODULE_STRINGS(TRELIX_CREATE_STRING)
#undef TRELIX_CREATE_STRING
    return 0;
}

int register_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    PyRef name(PyUnicode_FromString(kModuleName));
    if (!name) {
        return -1;
    }
    // A failing key comparison is the step's failure, not a missing entry.
    const int present = PyDict_Contains(modules, name.get());
    if (present != 0) {
        return present < 0 ? -1 : 0;  // an entry that is there stays
    }
    return PyDict_SetItem(modules, name.get(), module);
}

// The functions behind the rows of TRELIX_CAPI_TABLE, from the same list.
void* const kCapiFunctions[] = {
#define TRELIX_CAPI_ADDRESS(name, type, result, params, signature) \
    reinterpret_cast<void*>(static_cast<type>(&name)),
    TRELIX_CAPI_FUNCTIONS(TRELIX_CAPI_ADDRESS)
#undef TRELIX_CAPI_ADDRESS
};

int publish_capi(PyObject* module) {
    ModuleState& state = g_module_state;
    PyRef table = PyRef::borrow(PyDict_GetItemWithError(state.dict, S().dunder_capi));
    if (!table) {
        if (PyErr_Occurred()) {
            return -1;
        }
        table = PyRef(PyDict_New());
        if (!table || PyObject_SetAttr(module, S().dunder_capi, table.get()) < 0) {
            return -1;
        }
    }
    for (int row = 0; row < TRELIX_CAPI_ROWS; ++row) {
        // The capsule keeps a pointer to its name: the table's strings are
        // static, so they outlive it.
        PyRef capsule(PyCapsule_New(kCapiFunctions[row], TRELIX_CAPI_TABLE[row].signature,
                                    nullptr));
        if (!capsule ||
            PyDict_SetItemString(table.get(), TRELIX_CAPI_TABLE[row].key, capsule.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// Fetches `type_name` from `module`, checks that it is a type whose instances
// have at least `expected_size` bytes, and returns a new reference to it.
PyObject* import_type(PyObject* module, const char* module_name, PyObject* type_name,
                      Py_ssize_t expected_size, Py_ssize_t alignment) {
    PyRef result(PyObject_GetAttr(module, type_name));
    if (!result) {
        return nullptr;
    }
    const char* name = PyUnicode_AsUTF8(type_name);
    if (name == nullptr) {
        return nullptr;
    }
    if (!PyType_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name,
                     name);
        return nullptr;
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(result.get());
    const Py_ssize_t basic_size = type->tp_basicsize;
    Py_ssize_t item_size = type->tp_itemsize;
    if (item_size != 0) {
        Py_ssize_t unit = expected_size % alignment;
        if (unit == 0) {
            unit = alignment;
        }
        if (item_size < unit) {
            item_size = unit;
        }
    }
    static const char* const size_changed =
        "%.200s.%.200s size changed, may indicate binary incompatibility. "
        "Expected %zd from C header, got %zd from PyObject";
    if (expected_size > basic_size + item_size) {
        PyErr_Format(PyExc_ValueError, size_changed, module_name, name, expected_size,
                     basic_size + item_size);
        return nullptr;
    }
    if (expected_size < basic_size &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 0, size_changed, module_name, name,
                         expected_size, basic_size) < 0) {
        return nullptr;
    }
    return result.release();
}

int import_types() {
    ModuleState& state = g_module_state;
    {
        PyRef builtins(PyImport_Import(S().mod_builtins));
        if (!builtins) {
            return -1;
        }
        PyObject* type = import_type(builtins.get(), "builtins", S().name_type,
                                     sizeof(PyHeapTypeObject), alignof(PyHeapTypeObject));
        if (type == nullptr) {
            return -1;
        }
        Py_XSETREF(state.type_type, type);
    }
    PyRef traj_data(PyImport_Import(S().mod_traj_data));
    if (!traj_data) {
        return -1;
    }
    const char* traj_name = "py_orbitalquarry_exts.traj_data";
    PyObject* seq = import_type(traj_data.get(), traj_name, S().name_traj_seq,
                                sizeof(NativizedBaseTrajSeqObject),
                                alignof(NativizedBaseTrajSeqObject));
    if (seq == nullptr) {
        return -1;
    }
    Py_XSETREF(state.traj_seq_type, seq);
    PyObject* data = import_type(traj_data.get(), traj_name, S().name_traj_data,
                                 sizeof(NativizedBaseTrajDataObject),
                                 alignof(NativizedBaseTrajDataObject));
    if (data == nullptr) {
        return -1;
    }
    Py_XSETREF(state.traj_data_type, data);
    return 0;
}

// `from <module_name> import <names...>` into the module's globals.
int from_import(PyObject* module_name, std::initializer_list<PyObject*> names) {
    ModuleState& state = g_module_state;
    PyRef source(PyImport_GetModule(module_name));
    if (!source && PyErr_Occurred()) {
        return -1;
    }
    bool complete = static_cast<bool>(source);
    for (PyObject* name : names) {
        if (complete && !PyObject_HasAttr(source.get(), name)) {
            complete = false;
        }
    }
    if (!complete) {
        PyRef fromlist(PyList_New(0));
        PyRef locals(PyDict_New());
        if (!fromlist || !locals) {
            return -1;
        }
        for (PyObject* name : names) {
            if (PyList_Append(fromlist.get(), name) < 0) {
                return -1;
            }
        }
        source = PyRef(PyImport_ImportModuleLevelObject(module_name, state.dict,
                                                         locals.get(), fromlist.get(), 0));
        if (!source) {
            return -1;
        }
    }
    for (PyObject* name : names) {
        PyRef value(PyObject_GetAttr(source.get(), name));
        if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            // `from package import submodule` of a submodule not yet bound.
            PyErr_Clear();
            PyRef full_name(PyUnicode_FromFormat("%U.%U", module_name, name));
            if (!full_name) {
                return -1;
            }
            value = PyRef(PyImport_GetModule(full_name.get()));
        }
        if (!value) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
            return -1;
        }
        if (PyDict_SetItem(state.dict, name, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// ---- Execution step ---------------------------------------------------------------

// Runs the load after the state holds the module; returns the traceback line
// of the failing step (0 for none) or -1 on success.
int exec_steps(PyObject* module) {
    ModuleState& state = g_module_state;
    PyRef builtins_module(PyImport_ImportModule("builtins"));
    if (!builtins_module) {
        return 0;
    }
    Py_XSETREF(state.builtins, builtins_module.release());
    if (PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0) {
        return 0;
    }
    if (check_python_version() < 0) {
        return 0;
    }
    if (create_strings() < 0) {
        return 0;
    }
    if (register_in_sys_modules(module) < 0) {
        return tb_line::load;
    }
    if (publish_capi(module) < 0) {
        return tb_line::load;
    }
    if (import_types() < 0) {
        return tb_line::load;
    }
    if (from_import(S().mod_unit, {S().Angular, S().Distance, S().Unit}) < 0) {
        return tb_line::load_unit;
    }
    if (from_import(S().mod_vector, {S().Vector}) < 0) {
        return tb_line::load_vector;
    }
    if (from_import(S().mod_conditions, {S().Coriolis}) < 0) {
        return tb_line::load_conditions;
    }
    PyRef test_dict(PyDict_New());
    if (!test_dict || PyDict_SetItem(state.dict, S().dunder_test, test_dict.get()) < 0) {
        return tb_line::load;
    }
    return -1;
}

int bind_exec(PyObject* module) {
    ModuleState& state = g_module_state;
    if (state.module != nullptr) {
        if (state.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'bind' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    state.module = Py_NewRef(module);
    PyObject* dict = PyModule_GetDict(module);
    if (dict == nullptr) {
        Py_CLEAR(state.module);
        return -1;
    }
    Py_XSETREF(state.dict, Py_NewRef(dict));

    const int failed_line = exec_steps(module);
    if (failed_line < 0) {
        return 0;
    }
    if (failed_line > 0) {
        add_traceback(kInitName, failed_line);
    }
    // Not initialised again: a later import starts over.
    Py_CLEAR(state.module);
    return -1;
}

PyModuleDef_Slot bind_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&bind_create)},
    {Py_mod_exec, reinterpret_cast<void*>(&bind_exec)},
    {0, nullptr},
};

PyMethodDef bind_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef bind_definition = {
    PyModuleDef_HEAD_INIT,
    "bind",       // m_name
    nullptr,      // m_doc: __doc__ is None
    0,            // m_size: the state is process-wide
    bind_methods,
    bind_slots,
    nullptr,      // m_traverse
    nullptr,      // m_clear
    nullptr,      // m_free
};

}  // namespace
}  // namespace trelix

PyMODINIT_FUNC PyInit_bind(void) {
    return PyModuleDef_Init(&trelix::bind_definition);
}
