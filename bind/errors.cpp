#include "errors.h"

#include <frameobject.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "pyref.h"
#include "state.h"

namespace trelix {

bool in_module_interpreter() {
    // Legacy subinterpreters share single-phase engine modules, so an engine
    // that imported the table here can call it from another interpreter;
    // the module's state and classes belong to this one.
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) == g_module_state.interpreter_id) {
        return true;
    }
    PyErr_SetString(PyExc_ImportError, kInterpreterChangeMessage);
    return false;
}

void translate_native_exception() {
    if (PyErr_Occurred()) {
        return;
    }
    // Rows are tried in order; the first base class that matches wins.
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

namespace {

constexpr std::size_t kCodeCacheStep = 64;

// The cache entry for `line`, or where it would be inserted.
std::vector<std::pair<int, PyObject*>>::iterator cache_slot(int line) {
    auto& cache = g_module_state.code_cache;
    return std::lower_bound(
        cache.begin(), cache.end(), line,
        [](const std::pair<int, PyObject*>& entry, int key) { return entry.first < key; });
}

// Returns a new reference to the cached or newly made code object for
// `line`, or null with the creation's exception pending.
PyObject* code_object_for_line(const char* qualified_name, int line) {
    auto& cache = g_module_state.code_cache;
    auto slot = cache_slot(line);
    if (slot != cache.end() && slot->first == line) {
        return Py_NewRef(slot->second);
    }
    PyCodeObject* code = PyCode_NewEmpty(kTracebackFile, qualified_name, line);
    if (code == nullptr) {
        return nullptr;
    }

    // Search again: code watchers run during the creation and may have
    // added entries, and growing the table moves it, so keep an index.
    slot = cache_slot(line);
    if (slot != cache.end() && slot->first == line) {
        return reinterpret_cast<PyObject*>(code);
    }
    const auto index = slot - cache.begin();
    try {
        if (cache.size() == cache.capacity()) {
            cache.reserve(cache.capacity() + kCodeCacheStep);
        }
        cache.insert(cache.begin() + index, {line, reinterpret_cast<PyObject*>(code)});
    } catch (...) {
        // No room to cache it: use it once and let it go.
        return reinterpret_cast<PyObject*>(code);
    }
    return Py_NewRef(reinterpret_cast<PyObject*>(code));
}

}  // namespace

void add_traceback(const char* qualified_name, int line) {
    if (!PyErr_Occurred()) {
        return;  // nothing to attach the entry to
    }
    // The exception being reported is set aside while the entry is built:
    // making the code object and the frame calls into the host, which fails
    // when it finds an exception pending (the frame's lookup of
    // `__builtins__` in the module's dict does) and may run Python code (a
    // key's __eq__ in that dict) that must not see it. If either step fails,
    // its own exception replaces the one set aside and no entry is added.
    PyRef pending(PyErr_GetRaisedException());
    PyRef code(code_object_for_line(qualified_name, line));
    if (!code) {
        return;
    }
    PyRef frame(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                    g_module_state.dict, nullptr)));
    if (!frame) {
        return;
    }
    PyErr_SetRaisedException(pending.release());
    // The empty code object's first line is `line`, which is what the frame
    // reports as its current line.
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

bool as_double(PyObject* obj, double& out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    out = PyFloat_AsDouble(obj);
    return !(out == -1.0 && PyErr_Occurred());
}

namespace {

bool int_from_pylong(PyObject* value, int& out) {
    int overflow = 0;
    const long result = PyLong_AsLongAndOverflow(value, &overflow);
    if (result == -1 && PyErr_Occurred()) {
        return false;
    }
    if (overflow != 0 || result < INT_MIN || result > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError,
                        "Python int too large to convert to C int");
        return false;
    }
    out = static_cast<int>(result);
    return true;
}

}  // namespace

bool as_int32(PyObject* obj, int& out) {
    if (PyLong_Check(obj)) {
        return int_from_pylong(obj, out);
    }
    PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    if (number == nullptr || number->nb_int == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
        }
        return false;
    }
    PyRef value(number->nb_int(obj));
    if (!value) {
        return false;
    }
    if (!PyLong_CheckExact(value.get())) {
        if (!PyLong_Check(value.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(value.get())->tp_name);
            return false;
        }
        if (PyErr_WarnFormat(
                PyExc_DeprecationWarning, 1,
                "__int__ returned non-int (type %.200s).  The ability to return an "
                "instance of a strict subclass of int is deprecated, and may be "
                "removed in a future version of Python.",
                Py_TYPE(value.get())->tp_name) < 0) {
            return false;
        }
    }
    return int_from_pylong(value.get(), out);
}

PyObject* lookup_module_global(PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(g_module_state.dict, name);
    if (found != nullptr) {
        return Py_NewRef(found);
    }
    if (PyErr_Occurred()) {
        return nullptr;  // a key's comparison failed: not a missing name
    }
    found = PyObject_GetAttr(g_module_state.builtins, name);
    if (found != nullptr) {
        return found;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    }
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return nullptr;
}

void raise_built(PyObject* exception_class, PyObject* message) {
    PyRef instance(PyObject_CallOneArg(exception_class, message));
    if (!instance) {
        return;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())),
                    instance.get());
}

}  // namespace trelix
