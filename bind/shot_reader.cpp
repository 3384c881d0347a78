// Shot object to TRELIX_ShotProps.
//
// Every attribute path is read afresh from the shot object, in one fixed
// order, and the first failure stops the read: the caller gets the empty
// record with the exception pending. The velocity object, the Coriolis
// object and the drag table are held for the whole call; they are declared
// in reverse so that they are released velocity first.
#include <cmath>
#include <cstddef>
#include <utility>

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
    "py_orbitalquarry_exts.bind.TRELIX_ShotProps_from_pyobject";

TRELIX_ShotProps fail(int line) {
    add_traceback(kQualName, line);
    return TRELIX_ShotProps{};
}

// shot.ammo.get_velocity_for_temp(shot.atmo.powder_temp)
PyRef velocity_for_powder_temp(PyObject* shot) {
    PyRef ammo(PyObject_GetAttr(shot, S().ammo));
    if (!ammo) {
        return PyRef();
    }
    PyRef powder_temp = get_attr_path(shot, {S().atmo, S().powder_temp});
    if (!powder_temp) {
        return PyRef();
    }
    return PyRef(PyObject_CallMethodOneArg(ammo.get(), S().get_velocity_for_temp,
                                           powder_temp.get()));
}

// Coriolis.create(shot.latitude, shot.azimuth, float(muzzle_velocity)).
// Returns the failing line through `line`.
PyRef coriolis_for_shot(PyObject* shot, double muzzle_velocity, int& line) {
    line = tb_line::shot_coriolis;
    PyRef create;
    {
        PyRef cls(lookup_module_global(S().Coriolis));
        if (!cls) {
            return PyRef();
        }
        create = PyRef(PyObject_GetAttr(cls.get(), S().create));
        if (!create) {
            return PyRef();
        }
    }
    line = tb_line::shot_latitude;
    PyRef latitude(PyObject_GetAttr(shot, S().latitude));
    if (!latitude) {
        return PyRef();
    }
    line = tb_line::shot_azimuth;
    PyRef azimuth(PyObject_GetAttr(shot, S().azimuth));
    if (!azimuth) {
        return PyRef();
    }
    line = tb_line::shot_velocity_float;
    PyRef velocity(PyFloat_FromDouble(muzzle_velocity));
    if (!velocity) {
        return PyRef();
    }
    line = tb_line::shot_coriolis;
    PyObject* args[] = {latitude.get(), azimuth.get(), velocity.get()};
    return PyRef(PyObject_Vectorcall(create.get(), args, 3, nullptr));
}

// The drag table must be exactly a list (the curve readers index it as one)
// or None (which the curve reader reports).
PyRef drag_table_of(PyObject* shot) {
    PyRef table = get_attr_path(shot, {S().ammo, S().dm, S().drag_table});
    if (!table) {
        return PyRef();
    }
    if (table.get() != Py_None && !PyList_CheckExact(table.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list",
                     Py_TYPE(table.get())->tp_name);
        return PyRef();
    }
    return table;
}

// The numbers of the record read straight from attribute paths of the shot.
struct ShotNumbers {
    double bc, look_angle, twist, length, diameter, weight, barrel_elevation,
        barrel_azimuth, sight_height, cant_for_cosine, cant_for_sine, altitude;
};

using Name = PyObject* ModuleStrings::*;

constexpr std::size_t kMaxPath = 4;

// One read: the attribute path from the shot object (up to kMaxPath names,
// the rest null), where the double goes, and the line reported when it fails.
struct NumberRead {
    Name path[kMaxPath];
    double ShotNumbers::*destination;
    int line;
};

// In the order the reads are made. The cant angle is read twice on purpose:
// the cosine and the sine each take their own read.
constexpr NumberRead kNumberReads[] = {
    {{&ModuleStrings::ammo, &ModuleStrings::dm, &ModuleStrings::BC},
     &ShotNumbers::bc, tb_line::shot_bc},
    {{&ModuleStrings::look_angle, &ModuleStrings::_rad},
     &ShotNumbers::look_angle, tb_line::shot_look_angle},
    {{&ModuleStrings::weapon, &ModuleStrings::twist, &ModuleStrings::_inch},
     &ShotNumbers::twist, tb_line::shot_twist},
    {{&ModuleStrings::ammo, &ModuleStrings::dm, &ModuleStrings::length, &ModuleStrings::_inch},
     &ShotNumbers::length, tb_line::shot_length},
    {{&ModuleStrings::ammo, &ModuleStrings::dm, &ModuleStrings::diameter, &ModuleStrings::_inch},
     &ShotNumbers::diameter, tb_line::shot_diameter},
    {{&ModuleStrings::ammo, &ModuleStrings::dm, &ModuleStrings::weight, &ModuleStrings::_grain},
     &ShotNumbers::weight, tb_line::shot_weight},
    {{&ModuleStrings::barrel_elevation, &ModuleStrings::_rad},
     &ShotNumbers::barrel_elevation, tb_line::shot_barrel_elevation},
    {{&ModuleStrings::barrel_azimuth, &ModuleStrings::_rad},
     &ShotNumbers::barrel_azimuth, tb_line::shot_barrel_azimuth},
    {{&ModuleStrings::weapon, &ModuleStrings::sight_height, &ModuleStrings::_feet},
     &ShotNumbers::sight_height, tb_line::shot_sight_height},
    {{&ModuleStrings::cant_angle, &ModuleStrings::_rad},
     &ShotNumbers::cant_for_cosine, tb_line::shot_cant_cosine},
    {{&ModuleStrings::cant_angle, &ModuleStrings::_rad},
     &ShotNumbers::cant_for_sine, tb_line::shot_cant_sine},
    {{&ModuleStrings::atmo, &ModuleStrings::altitude, &ModuleStrings::_feet},
     &ShotNumbers::altitude, tb_line::shot_altitude},
};

// Makes the reads in order; the line of the failing one, or 0.
int read_numbers(PyObject* shot, ShotNumbers& out) {
    const ModuleStrings& strings = S();
    for (const NumberRead& read : kNumberReads) {
        PyObject* names[kMaxPath];
        std::size_t count = 0;
        for (Name name : read.path) {
            if (name == nullptr) {
                break;
            }
            names[count++] = strings.*name;
        }
        if (!read_double_path(shot, names, count, out.*read.destination)) {
            return read.line;
        }
    }
    return 0;
}

bool read_atmosphere(PyObject* shot, TRELIX_Atmosphere& out) {
    PyRef atmo(PyObject_GetAttr(shot, S().atmo));
    if (!atmo) {
        return false;
    }
    out = TRELIX_Atmosphere_from_pyobject(atmo.get());
    return !PyErr_Occurred();
}

bool read_winds(PyObject* shot, TRELIX_WindSock& out) {
    PyRef winds(PyObject_GetAttr(shot, S().winds));
    if (!winds) {
        return false;
    }
    if (winds.get() != Py_None && !PyTuple_CheckExact(winds.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple",
                     Py_TYPE(winds.get())->tp_name);
        return false;
    }
    out = TRELIX_WindSock_from_pytuple(winds.get());
    return !PyErr_Occurred();
}

}  // namespace

TRELIX_ShotProps TRELIX_ShotProps_from_pyobject(
    PyObject* shot_info, TRELIX_ShotProps_OptArgs* __pyx_optional_args) {
    if (!in_module_interpreter()) {
        return fail(tb_line::shot_entry);
    }
    // Held for the call: a getter may drop the caller's last reference.
    PyRef shot_ref = PyRef::borrow(shot_info);
    double engine_param = 1.0;
    if (__pyx_optional_args != nullptr && __pyx_optional_args->count > 0) {
        engine_param = __pyx_optional_args->engine_param;
    }

    PyRef drag_table;
    PyRef coriolis_obj;
    PyRef velocity_obj = velocity_for_powder_temp(shot_info);
    if (!velocity_obj) {
        return fail(tb_line::shot_velocity);
    }
    double muzzle_velocity;
    if (!read_double_path(velocity_obj.get(), {S()._fps}, muzzle_velocity)) {
        return fail(tb_line::shot_fps);
    }

    int line = 0;
    coriolis_obj = coriolis_for_shot(shot_info, muzzle_velocity, line);
    if (!coriolis_obj) {
        return fail(line);
    }

    drag_table = drag_table_of(shot_info);
    if (!drag_table) {
        return fail(tb_line::shot_drag_table);
    }

    ShotNumbers numbers;
    if (const int failed = read_numbers(shot_info, numbers)) {
        return fail(failed);
    }

    // The inner readers report failure only through the error indicator.
    TRELIX_Curve curve = TRELIX_Curve_from_pylist(drag_table.get());
    if (PyErr_Occurred()) {
        return fail(tb_line::shot_curve);
    }
    TRELIX_MachList mach_list = TRELIX_MachList_from_pylist(drag_table.get());
    if (PyErr_Occurred()) {
        return fail(tb_line::shot_mach_list);
    }
    // Each pass reads the table's length afresh, so a getter that grows or
    // shrinks the table during the curve pass leaves curve and Mach list
    // unpaired; the core relies on one more Mach number than segments.
    if (mach_list.size() != curve.size() + 1) {
        PyErr_Format(PyExc_ValueError,
                     "The drag table changed while it was read: %zu curve segments but "
                     "%zu Mach numbers (expected %zu).",
                     curve.size(), mach_list.size(), curve.size() + 1);
        return fail(tb_line::shot_mach_list);
    }
    TRELIX_Atmosphere atmo;
    if (!read_atmosphere(shot_info, atmo)) {
        return fail(tb_line::shot_atmosphere);
    }
    TRELIX_Coriolis coriolis = TRELIX_Coriolis_from_pyobject(coriolis_obj.get());
    if (PyErr_Occurred()) {
        return fail(tb_line::shot_coriolis_reader);
    }
    TRELIX_WindSock wind_sock;
    if (!read_winds(shot_info, wind_sock)) {
        return fail(tb_line::shot_winds);
    }

    // The constructor computes the stability coefficient and may throw.
    try {
        const ShotNumbers& n = numbers;
        return TRELIX_ShotProps(n.bc, n.look_angle, n.twist, n.length, n.diameter, n.weight,
                                n.barrel_elevation, n.barrel_azimuth, n.sight_height,
                                std::cos(n.cant_for_cosine), std::sin(n.cant_for_sine),
                                n.altitude, engine_param, muzzle_velocity, 0.0,
                                std::move(curve), std::move(mach_list), atmo, coriolis,
                                std::move(wind_sock), TRELIX_TRAJ_FLAG_NONE);
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
        translate_native_exception();
    }
    return fail(tb_line::shot_construct);
}

}  // namespace trelix
