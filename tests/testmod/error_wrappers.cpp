// Wrappers of the error layer itself: native exception translation,
// traceback entries and their code-object cache, and the shared conversion
// and lookup helpers. These reach bind's internals directly (errors.h,
// state.h) because no C-API function exposes them one by one.
#include <Python.h>

#include <cstring>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "convert.h"
#include "errors.h"
#include "pyref.h"
#include "state.h"
#include "testmod.h"
#include "unwind.h"

namespace {

using trelix::PyRef;

// A std::exception outside every named row of the translation table.
struct PlainError : std::exception {
    const char* what() const noexcept override { return "plain exception text"; }
};

// Derives from a named row: the base class row must catch it.
struct DomainSubclass : std::domain_error {
    DomainSubclass() : std::domain_error("domain subclass text") {}
};

// Throws the native exception named `kind`; returns false for an unknown
// kind without throwing.
bool throw_kind(const char* kind) {
    const std::string k(kind);
    if (k == "bad_alloc") throw std::bad_alloc();
    if (k == "bad_cast") throw std::bad_cast();
    if (k == "bad_typeid") throw std::bad_typeid();
    if (k == "domain_error") throw std::domain_error("domain text");
    if (k == "domain_subclass") throw DomainSubclass();
    if (k == "invalid_argument") throw std::invalid_argument("invalid argument text");
    if (k == "ios_failure") throw std::ios_base::failure("io text");
    if (k == "out_of_range") throw std::out_of_range("out of range text");
    if (k == "overflow_error") throw std::overflow_error("overflow text");
    if (k == "range_error") throw std::range_error("range text");
    if (k == "underflow_error") throw std::underflow_error("underflow text");
    if (k == "length_error") throw std::length_error("length text");
    if (k == "logic_error") throw std::logic_error("logic text");
    if (k == "runtime_error") throw std::runtime_error("runtime text");
    if (k == "bad_array_new_length") throw std::bad_array_new_length();
    if (k == "plain_exception") throw PlainError();
    if (k == "int") throw 42;
    return false;
}

// translate_native(kind, pending): throws `kind` and translates it in a
// catch-all handler. With `pending` true a KeyError("already pending") is
// set first. Raises whatever is pending afterwards; None if nothing is.
PyObject* translate_native(PyObject*, PyObject* args) {
    const char* kind = nullptr;
    int pending = 0;
    if (!PyArg_ParseTuple(args, "sp", &kind, &pending)) {
        return nullptr;
    }
    if (pending) {
        PyErr_SetString(PyExc_KeyError, "already pending");
    }
    try {
        if (!throw_kind(kind)) {
            PyErr_Clear();
            PyErr_Format(PyExc_LookupError, "unknown kind %s", kind);
            return nullptr;
        }
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
        trelix::translate_native_exception();
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// native_what(kind): what() of the thrown object, None when it is not a
// std::exception.
PyObject* native_what(PyObject*, PyObject* args) {
    const char* kind = nullptr;
    if (!PyArg_ParseTuple(args, "s", &kind)) {
        return nullptr;
    }
    try {
        throw_kind(kind);
    } catch (const std::exception& e) {
        return PyUnicode_FromString(e.what());
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
    }
    Py_RETURN_NONE;
}

// add_traceback_to(exc, name, line): makes `exc` (with whatever traceback
// it carries) the pending exception, adds the entry and returns the
// exception object. When the entry's own creation replaced `exc`, that
// replacement is returned instead.
PyObject* add_traceback_to(PyObject*, PyObject* args) {
    PyObject* exc = nullptr;
    const char* name = nullptr;
    int line = 0;
    if (!PyArg_ParseTuple(args, "Osi", &exc, &name, &line)) {
        return nullptr;
    }
    if (!PyExceptionInstance_Check(exc)) {
        PyErr_SetString(PyExc_TypeError, "an exception instance is required");
        return nullptr;
    }
    PyErr_SetRaisedException(Py_NewRef(exc));
    trelix::add_traceback(name, line);
    return PyErr_GetRaisedException();
}

// code_cache(): (capacity, [(line, code object), ...]) in table order.
PyObject* code_cache(PyObject*, PyObject*) {
    const auto& cache = trelix::g_module_state.code_cache;
    PyRef entries(PyList_New(0));
    if (!entries) {
        return nullptr;
    }
    for (const auto& entry : cache) {
        PyRef pair(Py_BuildValue("(iO)", entry.first, entry.second));
        if (!pair || PyList_Append(entries.get(), pair.get()) < 0) {
            return nullptr;
        }
    }
    return Py_BuildValue("(nO)", static_cast<Py_ssize_t>(cache.capacity()), entries.get());
}

// as_int32(obj): the converted value, or the conversion's exception.
PyObject* as_int32(PyObject*, PyObject* args) {
    PyObject* obj = nullptr;
    if (!PyArg_ParseTuple(args, "O", &obj)) {
        return nullptr;
    }
    int value = 0;
    if (!trelix::as_int32(obj, value)) {
        return nullptr;
    }
    return PyLong_FromLong(value);
}

// as_double(obj): the converted value, or the conversion's exception.
PyObject* as_double(PyObject*, PyObject* args) {
    PyObject* obj = nullptr;
    if (!PyArg_ParseTuple(args, "O", &obj)) {
        return nullptr;
    }
    double value = 0.0;
    if (!trelix::as_double(obj, value)) {
        return nullptr;
    }
    return PyFloat_FromDouble(value);
}

// lookup_module_global(name): the object found, or the lookup's exception.
PyObject* lookup_module_global(PyObject*, PyObject* args) {
    PyObject* name = nullptr;
    if (!PyArg_ParseTuple(args, "U", &name)) {
        return nullptr;
    }
    return trelix::lookup_module_global(name);
}

// raise_built(cls, message): the module's raise of a built exception.
PyObject* raise_built(PyObject*, PyObject* args) {
    PyObject* cls = nullptr;
    PyObject* message = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &cls, &message)) {
        return nullptr;
    }
    trelix::raise_built(cls, message);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

testmod::Register reg{{
    {"translate_native", translate_native, METH_VARARGS,
     "translate_native(kind, pending): throw and translate a native exception."},
    {"native_what", native_what, METH_VARARGS, "native_what(kind): what() of that exception."},
    {"add_traceback_to", add_traceback_to, METH_VARARGS,
     "add_traceback_to(exc, name, line) -> exc with the traceback entry added."},
    {"code_cache", code_cache, METH_NOARGS,
     "code_cache() -> (capacity, [(line, code), ...]) of the traceback cache."},
    {"as_int32", as_int32, METH_VARARGS, "as_int32(obj): the module's integer conversion."},
    {"as_double", as_double, METH_VARARGS, "as_double(obj): the module's float conversion."},
    {"lookup_module_global", lookup_module_global, METH_VARARGS,
     "lookup_module_global(name): the module's global lookup."},
    {"raise_built", raise_built, METH_VARARGS,
     "raise_built(cls, message): raise cls(message) as built by the module."},
}};

}  // namespace
