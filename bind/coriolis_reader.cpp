// Coriolis object to TRELIX_Coriolis.
//
// A false object (None in practice) means no Earth rotation at all and gives
// the all-zero record. The six orientation values may be None (flat-fire
// data carry no azimuth) and then read as 0.0.
#include "attr_path.h"
#include "capi.h"
#include "convert.h"
#include "errors.h"
#include "state.h"
#include "traceback_lines.h"
#include "unwind.h"

namespace trelix {

namespace {

constexpr const char* kQualName =
    "py_orbitalquarry_exts.bind.TRELIX_Coriolis_from_pyobject";

TRELIX_Coriolis fail(int line) {
    add_traceback(kQualName, line);
    return TRELIX_Coriolis{};
}

// An optional value is looked at once to see whether it is None; only a
// value that is not None is fetched again and converted.
bool read_optional(PyObject* coriolis, PyObject* name, double& out) {
    {
        PyRef probe(PyObject_GetAttr(coriolis, name));
        if (!probe) {
            return false;
        }
        if (probe.get() == Py_None) {
            out = 0.0;
            return true;
        }
    }
    return read_double_path(coriolis, {name}, out);
}

bool read_int32(PyObject* coriolis, PyObject* name, int& out) {
    PyRef value(PyObject_GetAttr(coriolis, name));
    return value && as_int32(value.get(), out);
}

}  // namespace

TRELIX_Coriolis TRELIX_Coriolis_from_pyobject(PyObject* coriolis) {
    if (!in_module_interpreter()) {
        return fail(tb_line::coriolis_entry);
    }
    // Held for the call: __bool__ or a getter may drop the caller's last
    // reference.
    PyRef coriolis_ref = PyRef::borrow(coriolis);
    int truth;
    if (coriolis == Py_True) {
        truth = 1;
    } else if (coriolis == Py_False || coriolis == Py_None) {
        truth = 0;
    } else {
        truth = PyObject_IsTrue(coriolis);
        if (truth < 0) {
            return fail(tb_line::coriolis_truth);
        }
    }
    if (!truth) {
        return TRELIX_Coriolis{};
    }

    double sin_lat, cos_lat, sin_az, cos_az, range_east, range_north, cross_east,
        cross_north, muzzle_velocity_fps;
    int flat_fire_only;
    if (!read_double_path(coriolis, {S().sin_lat}, sin_lat)) {
        return fail(tb_line::coriolis_sin_lat);
    }
    if (!read_double_path(coriolis, {S().cos_lat}, cos_lat)) {
        return fail(tb_line::coriolis_cos_lat);
    }
    if (!read_optional(coriolis, S().sin_az, sin_az)) {
        return fail(tb_line::coriolis_sin_az);
    }
    if (!read_optional(coriolis, S().cos_az, cos_az)) {
        return fail(tb_line::coriolis_cos_az);
    }
    if (!read_optional(coriolis, S().range_east, range_east)) {
        return fail(tb_line::coriolis_range_east);
    }
    if (!read_optional(coriolis, S().range_north, range_north)) {
        return fail(tb_line::coriolis_range_north);
    }
    if (!read_optional(coriolis, S().cross_east, cross_east)) {
        return fail(tb_line::coriolis_cross_east);
    }
    if (!read_optional(coriolis, S().cross_north, cross_north)) {
        return fail(tb_line::coriolis_cross_north);
    }
    if (!read_int32(coriolis, S().flat_fire_only, flat_fire_only)) {
        return fail(tb_line::coriolis_flat_fire_only);
    }
    if (!read_double_path(coriolis, {S().muzzle_velocity_fps}, muzzle_velocity_fps)) {
        return fail(tb_line::coriolis_muzzle_velocity_fps);
    }

    try {
        return TRELIX_Coriolis(sin_lat, cos_lat, sin_az, cos_az, range_east,
                               range_north, cross_east, cross_north, flat_fire_only,
                               muzzle_velocity_fps);
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
        translate_native_exception();
    }
    return fail(tb_line::coriolis_construct);
}

}  // namespace trelix
