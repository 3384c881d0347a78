// Tuple of winds to TRELIX_WindSock.
//
// Winds are taken in tuple order and in the units of their raw accessors;
// the schedule comes back positioned on its first segment.
#include <vector>

#include "attr_path.h"
#include "capi.h"
#include "errors.h"
#include "state.h"
#include "traceback_lines.h"
#include "unwind.h"

namespace trelix {

namespace {

constexpr const char* kQualName =
    "py_orbitalquarry_exts.bind.TRELIX_WindSock_from_pytuple";

TRELIX_WindSock fail(int line) {
    add_traceback(kQualName, line);
    return TRELIX_WindSock();
}

}  // namespace

TRELIX_WindSock TRELIX_WindSock_from_pytuple(PyObject* winds) {
    if (!in_module_interpreter()) {
        return fail(tb_line::wind_entry);
    }
    if (winds == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return fail(tb_line::wind_size);
    }
    // Callers pass exact tuples; anything else gets the host's bad-argument
    // error here instead of being read as one.
    const Py_ssize_t n = PyTuple_Size(winds);
    if (n < 0) {
        return fail(tb_line::wind_size);
    }
    if (n == 0) {
        try {
            return TRELIX_WindSock();
        } catch (...) {
            if (trelix::caught_forced_unwind()) {
                throw;  // the thread is being ended: let it unwind
            }
            translate_native_exception();
        }
        return fail(tb_line::wind_empty);
    }

    std::vector<TRELIX_Wind> work;
    try {
        work.reserve(static_cast<std::size_t>(n));
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
        translate_native_exception();
        return fail(tb_line::wind_reserve);
    }

    // Own references: a getter may drop the last outside reference to the
    // tuple or to the wind being read.
    PyRef tuple = PyRef::borrow(winds);
    PyRef wind;
    for (Py_ssize_t i = 0; i < n; ++i) {
        wind = PyRef::borrow(PyTuple_GET_ITEM(tuple.get(), i));
        double velocity, direction_from, until_distance, max_distance;
        if (!read_double_path(wind.get(), {S().velocity, S()._fps}, velocity)) {
            return fail(tb_line::wind_velocity);
        }
        if (!read_double_path(wind.get(), {S().direction_from, S()._rad}, direction_from)) {
            return fail(tb_line::wind_direction_from);
        }
        if (!read_double_path(wind.get(), {S().until_distance, S()._feet}, until_distance)) {
            return fail(tb_line::wind_until_distance);
        }
        if (!read_double_path(wind.get(), {S().MAX_DISTANCE_FEET}, max_distance)) {
            return fail(tb_line::wind_max_distance);
        }
        try {
            work.emplace_back(velocity, direction_from, until_distance, max_distance);
        } catch (...) {
            if (trelix::caught_forced_unwind()) {
                throw;  // the thread is being ended: let it unwind
            }
            translate_native_exception();
            return fail(tb_line::wind_append);
        }
    }
    tuple.reset();

    try {
        return TRELIX_WindSock(work);
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
        translate_native_exception();
    }
    return fail(tb_line::wind_construct);
}

}  // namespace trelix
