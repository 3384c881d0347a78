// The module state, the shared helpers and the mapping of native
// exceptions (state.h).
#include "state.h"

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

#include "pyref.h"
#include "unwind.h"

namespace engine {

// Defines the objects the engine shares across the process and turns C++ exceptions into Python
// ones. The API table, points type and interned names start out empty here and are filled during
// loading, while make_flight_error_type creates the exception class itself. raise_native relies on
// native_error, which rethrows the exception being handled to learn its type, so both work only
// inside a catch block.
trelix::TRELIX_CApi api;
PyObject* points_type = nullptr;
PyObject* flight_error_type = nullptr;

// Expands the same two lists in the same order as enum Name, so a NAME_ value indexes its own
// text: NAME_time is 0 and gives "time", NAME_rows is 14 and gives "rows". Changing the order in
// one place only would mislabel fields.
const char* const kNameTexts[kNames] = {
#define ENGINE_NAME(n) #n,
    ENGINE_ROW_FIELDS(ENGINE_NAME) ENGINE_RESULT_KEYS(ENGINE_NAME)
#undef ENGINE_NAME
};
PyObject* names[kNames] = {};

// Keeps six significant digits, so 1234567 becomes "1.23457e+06"; the longest such text fits the
// buffer easily.
std::string text(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.6g", value);
    return buffer;
}

NativeError native_error() {
    try {
        // With no exception being handled, this bare throw would call std::terminate. The handlers
        // run from specific to general: behind std::exception, an invalid_argument would turn into
        // a RuntimeError.
        throw;
    } catch (const std::bad_alloc&) {
        return {PyExc_MemoryError, "out of memory"};
    } catch (const std::invalid_argument& e) {
        // what() points into the exception object, which the caller's own catch block keeps alive
        // after this function returns.
        return {PyExc_ValueError, e.what()};
    } catch (const std::domain_error& e) {
        return {PyExc_ValueError, e.what()};
    } catch (const std::exception& e) {
        return {PyExc_RuntimeError, e.what()};
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;
        }
        return {PyExc_RuntimeError, "Unknown exception"};
    }
}

void raise_native() {
    const NativeError error = native_error();
    // PyErr_NoMemory needs no message string, whereas PyErr_SetString would have to allocate one
    // just when memory has run out.
    if (error.type == PyExc_MemoryError) {
        PyErr_NoMemory();
    } else {
        PyErr_SetString(error.type, error.message);
    }
}

namespace {

const char* const kFlightErrorDoc =
    "A flight or a zero search that gave no result (a ValueError). Its\n"
    "attributes say why, in the engine's units (feet, ft/s, seconds), for\n"
    "callers to say it in their own; the message is the engine's wording:\n\n"
    "- kind: 'not_reached' (a requested row lies beyond the flight),\n"
    "  'beyond_reach' (the zero lies beyond every trajectory), 'too_steep'\n"
    "  (the bullet passes the zero only below the line of sight), 'no_zero'\n"
    "  (cMaxIterations trials found none), 'accuracy_out_of_reach'\n"
    "  (cZeroFindingAccuracy cannot be met), 'not_finite' (a row without\n"
    "  finite values);\n"
    "- stop: what ended the flight, as a result's 'stop' names it\n"
    "  ('minimum_velocity', 'maximum_drop', 'minimum_altitude',\n"
    "  'step_limit', 'not_finite'), or None;\n"
    "- limit: the config's value behind that stop (cMinimumVelocity ft/s,\n"
    "  cMaximumDrop ft, cMinimumAltitude ft, the step limit), or None;\n"
    "- argument: the call's argument the failure is about ('at',\n"
    "  'zero_distance'); key: the requested attribute ('position.x', ...);\n"
    "- wanted: the value asked for (a row's value of key, or the zero's\n"
    "  distance along the line of sight, ft);\n"
    "- reached: how far down range the flight got (ft), time: when (s);\n"
    "- miss: the closest miss of the line of sight (ft); trials: the zero\n"
    "  search's trials (cMaxIterations for 'no_zero').\n\n"
    "Attributes that do not apply to a kind are None.";

// The attributes every FlightError has, None until set.
const char* const kFlightErrorFields[] = {"kind",   "stop",    "limit", "argument", "key",
                                          "wanted", "reached", "time",  "miss",     "trials"};

}  // namespace

bool make_flight_error_type(PyObject* module) {
    // Made once for the process: a module loaded again raises the class the
    // first load's callers catch.
    if (flight_error_type != nullptr) {
        return PyModule_AddObjectRef(module, "FlightError", flight_error_type) == 0;
    }
    trelix::PyRef fields(PyDict_New());
    if (!fields) {
        return false;
    }
    // These become class attributes, so an instance reads None for a field until a value set on
    // the instance hides it.
    for (const char* field : kFlightErrorFields) {
        if (PyDict_SetItemString(fields.get(), field, Py_None) < 0) {
            return false;
        }
    }
    // The class's internal doc starts with its signature, which inspect
    // reads (it has no __init__ of its own); its __doc__ is the text alone.
    const std::string internal = std::string("FlightError(message, /)\n--\n\n") + kFlightErrorDoc;
    trelix::PyRef type(PyErr_NewExceptionWithDoc("trelix_engine._native.FlightError",
                                                 internal.c_str(), PyExc_ValueError,
                                                 fields.get()));
    trelix::PyRef doc(PyUnicode_FromString(kFlightErrorDoc));
    if (!type || !doc || PyObject_SetAttrString(type.get(), "__doc__", doc.get()) < 0) {
        return false;
    }
    // Stored only once the class is complete, so a failure above leaves the pointer null and a
    // later load starts over. PyModule_AddObjectRef takes its own reference, and the one released
    // here stays with the global.
    flight_error_type = type.release();
    return PyModule_AddObjectRef(module, "FlightError", flight_error_type) == 0;
}

}  // namespace engine
