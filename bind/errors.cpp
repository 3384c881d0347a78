#include "errors.h"

#include <frameobject.h>

#include <algorithm>
#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "pyref.h"
#include "state.h"
#include "unwind.h"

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
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

namespace {

constexpr std::size_t kCodeCacheStep = 64;

// Where `line` sits in the cache, which is sorted by line: its entry, or the
// entry before which it would be inserted (the end when it is the largest).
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
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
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

void raise_built(PyObject* exception_class, PyObject* message) {
    PyRef instance(PyObject_CallOneArg(exception_class, message));
    if (!instance) {
        return;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())),
                    instance.get());
}

}  // namespace trelix
