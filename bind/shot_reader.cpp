// Shot object to TRELIX_ShotProps.
//
// Every attribute path is read afresh from the shot object, in one fixed
// order, and the first failure stops the read: the caller gets the empty
// record with the exception pending. The velocity object, the Coriolis
// object and the drag table are held for the whole call; they are declared
// in reverse so that they are released velocity first.
#include <cmath>
#include <utility>

#include "attr_path.h"
#include "capi.h"
#include "errors.h"
#include "state.h"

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
    line = 109;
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
    line = 110;
    PyRef latitude(PyObject_GetAttr(shot, S().latitude));
    if (!latitude) {
        return PyRef();
    }
    line = 111;
    PyRef azimuth(PyObject_GetAttr(shot, S().azimuth));
    if (!azimuth) {
        return PyRef();
    }
    line = 112;
    PyRef velocity(PyFloat_FromDouble(muzzle_velocity));
    if (!velocity) {
        return PyRef();
    }
    line = 109;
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
        return fail(104);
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
        return fail(105);
    }
    double muzzle_velocity;
    if (!read_double_path(velocity_obj.get(), {S()._fps}, muzzle_velocity)) {
        return fail(106);
    }

    int line = 0;
    coriolis_obj = coriolis_for_shot(shot_info, muzzle_velocity, line);
    if (!coriolis_obj) {
        return fail(line);
    }

    drag_table = drag_table_of(shot_info);
    if (!drag_table) {
        return fail(115);
    }

    double bc, look_angle, twist, length, diameter, weight, barrel_elevation,
        barrel_azimuth, sight_height, cant_for_cosine, cant_for_sine, altitude;
    if (!read_double_path(shot_info, {S().ammo, S().dm, S().BC}, bc)) {
        return fail(118);
    }
    if (!read_double_path(shot_info, {S().look_angle, S()._rad}, look_angle)) {
        return fail(119);
    }
    if (!read_double_path(shot_info, {S().weapon, S().twist, S()._inch}, twist)) {
        return fail(120);
    }
    if (!read_double_path(shot_info, {S().ammo, S().dm, S().length, S()._inch}, length)) {
        return fail(121);
    }
    if (!read_double_path(shot_info, {S().ammo, S().dm, S().diameter, S()._inch},
                          diameter)) {
        return fail(122);
    }
    if (!read_double_path(shot_info, {S().ammo, S().dm, S().weight, S()._grain}, weight)) {
        return fail(123);
    }
    if (!read_double_path(shot_info, {S().barrel_elevation, S()._rad}, barrel_elevation)) {
        return fail(124);
    }
    if (!read_double_path(shot_info, {S().barrel_azimuth, S()._rad}, barrel_azimuth)) {
        return fail(125);
    }
    if (!read_double_path(shot_info, {S().weapon, S().sight_height, S()._feet},
                          sight_height)) {
        return fail(126);
    }
    // Read twice on purpose: the cosine and the sine each take their own read.
    if (!read_double_path(shot_info, {S().cant_angle, S()._rad}, cant_for_cosine)) {
        return fail(127);
    }
    if (!read_double_path(shot_info, {S().cant_angle, S()._rad}, cant_for_sine)) {
        return fail(128);
    }
    if (!read_double_path(shot_info, {S().atmo, S().altitude, S()._feet}, altitude)) {
        return fail(129);
    }

    // The inner readers report failure only through the error indicator.
    TRELIX_Curve curve = TRELIX_Curve_from_pylist(drag_table.get());
    if (PyErr_Occurred()) {
        return fail(133);
    }
    TRELIX_MachList mach_list = TRELIX_MachList_from_pylist(drag_table.get());
    if (PyErr_Occurred()) {
        return fail(134);
    }
    // Each pass reads the table's length afresh, so a getter that grows or
    // shrinks the table during the curve pass leaves curve and Mach list
    // unpaired; the core relies on one more Mach number than segments.
    if (mach_list.size() != curve.size() + 1) {
        PyErr_Format(PyExc_ValueError,
                     "The drag table changed while it was read: %zu curve segments but "
                     "%zu Mach numbers (expected %zu).",
                     curve.size(), mach_list.size(), curve.size() + 1);
        return fail(134);
    }
    TRELIX_Atmosphere atmo;
    if (!read_atmosphere(shot_info, atmo)) {
        return fail(135);
    }
    TRELIX_Coriolis coriolis = TRELIX_Coriolis_from_pyobject(coriolis_obj.get());
    if (PyErr_Occurred()) {
        return fail(136);
    }
    TRELIX_WindSock wind_sock;
    if (!read_winds(shot_info, wind_sock)) {
        return fail(137);
    }

    // The constructor computes the stability coefficient and may throw.
    try {
        return TRELIX_ShotProps(bc, look_angle, twist, length, diameter, weight,
                                barrel_elevation, barrel_azimuth, sight_height,
                                std::cos(cant_for_cosine), std::sin(cant_for_sine),
                                altitude, engine_param, muzzle_velocity, 0.0,
                                std::move(curve), std::move(mach_list), atmo, coriolis,
                                std::move(wind_sock), TRELIX_TRAJ_FLAG_NONE);
    } catch (...) {
        translate_native_exception();
    }
    return fail(117);
}

}  // namespace trelix
