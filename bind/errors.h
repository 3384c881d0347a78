// The module's error contract: native exception translation, traceback
// entries, the one-interpreter check and the run of a core reader under
// that contract. The readers' conversion and lookup rules are in convert.h.
#pragma once

#include <Python.h>

#include "unwind.h"

namespace trelix {

// File name shown in the traceback entries the module adds.
inline constexpr const char* kTracebackFile = "py_orbitalquarry_exts/bind";

// The load's refusal of a second interpreter; every C-API function raises
// it too (as ImportError) when it is called in another interpreter.
inline constexpr const char* kInterpreterChangeMessage =
    "Interpreter change detected - this module can only be loaded into one "
    "interpreter per process.";

// True when running in the interpreter the module was loaded into; false
// with ImportError (kInterpreterChangeMessage) set otherwise.
bool in_module_interpreter();

// Turns the native exception being handled into a Python exception. Call
// only from inside a `catch (...)` block. A Python exception that is already
// pending wins and the native one is dropped.
void translate_native_exception();

// Adds a frame (qualified function name, source line) to the pending
// exception's traceback. Code objects are cached by line.
void add_traceback(const char* qualified_name, int line);

// Calls `exception_class(message)` and raises the instance. Always leaves an
// exception set (the call's own failure if building the instance fails).
void raise_built(PyObject* exception_class, PyObject* message);

// Runs a core reader of Python objects under the error contract: a call in
// another interpreter fails at `entry_line`, a native exception (running
// out of memory) becomes a Python exception, and any failure of the reader
// adds the traceback entry at `line`; a failure gives the empty or all-zero
// record.
template <typename Record, typename Reader>
Record call_core_reader(Reader reader, PyObject* arg, const char* qualified_name,
                        int entry_line, int line) {
    if (!in_module_interpreter()) {
        add_traceback(qualified_name, entry_line);
        return Record{};
    }
    Record result{};
    try {
        result = reader(arg);
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
        translate_native_exception();
    }
    if (PyErr_Occurred()) {
        add_traceback(qualified_name, line);
        return Record{};
    }
    return result;
}

}  // namespace trelix
