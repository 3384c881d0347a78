// Wrappers of the exported core (records, physics, constants, logging and
// the drag-table readers) for the core tests.
//
// Native exceptions are caught here and raised as
// RuntimeError(cpp_type_name, what()) so a test sees exactly what left the
// core. Readers are offered as (result, exception_or_None) pairs, so a test
// sees the failure result as well as the error.
#include <dlfcn.h>

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "py_readers.h"
#include "pyref.h"
#include "testmod.h"
#include "unwind.h"

namespace testmod {
namespace {

using trelix::PyRef;
using namespace trelix;

// ---- Small helpers -------------------------------------------------------------

// Raises RuntimeError(type, message) for the native exception being handled.
// Only call from inside a catch block.
PyObject* raise_native() {
    // These defaults stay in force for a thrown value that is not a std::exception, for instance a
    // thrown int: the test then sees ("unknown", "").
    const char* type = "unknown";
    std::string message;
    try {
        // Rethrowing the exception in flight lets the handlers below sort it by type without the
        // caller passing it in. With no exception being handled, this statement would call
        // std::terminate.
        throw;
    } catch (const std::domain_error& e) {
        // The specific types must come before std::exception, which is a base of all three and
        // would otherwise catch them first. Other standard types fall through to that handler, so
        // a std::out_of_range is reported as "exception" with its own message.
        type = "domain_error";
        message = e.what();
    } catch (const std::invalid_argument& e) {
        type = "invalid_argument";
        message = e.what();
    } catch (const std::bad_alloc& e) {
        type = "bad_alloc";
        message = e.what();
    } catch (const std::exception& e) {
        type = "exception";
        message = e.what();
    } catch (...) {
        // A forced unwind, such as thread cancellation, also lands in catch (...). The C library
        // ends the process if such an unwind is swallowed, so it is passed on and no Python error
        // is made of it.
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
    }
    // If the tuple can't be built, for example because the message is not valid UTF-8,
    // Py_BuildValue has already set its own exception. That one is left pending, so an error is
    // set on either path.
    PyRef args(Py_BuildValue("(ss)", type, message.c_str()));
    if (args) {
        PyErr_SetObject(PyExc_RuntimeError, args.get());
    }
    // The null result lets a wrapper write "return raise_native();" and hand the pending exception
    // straight to the interpreter.
    return nullptr;
}

// Reads exactly six floats from a tuple, not from a list or another sequence. On failure an
// exception is set and `out` keeps its former value, because the record is assigned only after the
// whole tuple has parsed.
bool parse_atmo(PyObject* obj, TRELIX_Atmosphere& out) {
    double v[6];
    if (!PyArg_ParseTuple(obj, "dddddd", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5])) {
        return false;
    }
    out = TRELIX_Atmosphere(v[0], v[1], v[2], v[3], v[4], v[5]);
    return true;
}

// Reads a 10-tuple in constructor order. The ninth item is an int flag that sits between the
// doubles, so v[8] holds the tenth item and not the ninth: the format is eight "d", then "i", then
// "d".
bool parse_coriolis(PyObject* obj, TRELIX_Coriolis& out) {
    double v[9];
    int flat_fire_only;
    if (!PyArg_ParseTuple(obj, "ddddddddid", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                          &v[6], &v[7], &flat_fire_only, &v[8])) {
        return false;
    }
    out = TRELIX_Coriolis(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], flat_fire_only, v[8]);
    return true;
}

// Accepts any iterable, since PySequence_Tuple first turns it into a tuple. The PyRef owns that
// temporary tuple until the numbers are copied out, and a null tuple short-circuits with the
// exception already set.
bool parse_v3d(PyObject* obj, TRELIX_V3dT& out) {
    PyRef tuple(PySequence_Tuple(obj));
    return tuple && tuple_to_v3d(tuple.get(), out);
}

// Arguments of the full TRELIX_ShotProps constructor, read from a dict:
// the fifteen numbers by member name, "curve" (4-tuples), "mach_list",
// "atmo" (6-tuple), "coriolis" (10-tuple), "winds" (4-tuples) and
// "traj_flags". Missing keys give zeros, empty sequences and zero records.
struct ShotArgs {
    // Indexed like kShotNumbers: numbers[i] belongs to the member named by kShotNumbers[i]. The
    // braces zero the array, which is what gives a missing key its 0.0.
    double numbers[kShotNumberCount] = {};
    TRELIX_Curve curve;
    TRELIX_MachList mach_list;
    TRELIX_Atmosphere atmo;
    TRELIX_Coriolis coriolis;
    std::vector<TRELIX_Wind> winds;
    // Tells a missing "winds" key from an empty list. True selects the default TRELIX_WindSock
    // constructor; false selects the constructor taking a vector, even when that vector has no
    // elements, so both constructors can be tested.
    bool default_wind_sock = true;
    TRELIX_TrajFlag traj_flags = TRELIX_TRAJ_FLAG_NONE;
};

// Fills `out` key by key and stops at the first bad value with an exception set. Members read
// before that point stay filled, so callers must drop the whole ShotArgs when this returns false.
// Keys it does not look up are ignored without an error.
bool parse_shot_args(PyObject* dict, ShotArgs& out) {
    if (!PyDict_Check(dict)) {
        PyErr_SetString(PyExc_TypeError, "expected a dict of shot arguments");
        return false;
    }
    for (int i = 0; i < kShotNumberCount; ++i) {
        // PyDict_GetItemString returns a borrowed reference, so the value must not be wrapped in a
        // PyRef, which would release a reference that this code does not own. The same holds for
        // the lookups below.
        PyObject* value = PyDict_GetItemString(dict, kShotNumbers[i].name);
        if (value != nullptr) {
            out.numbers[i] = PyFloat_AsDouble(value);
            // -1.0 is both a legal number and the error return of PyFloat_AsDouble, so the pending
            // exception decides. A test passing -1.0 on purpose gets through, while a string is
            // refused.
            if (out.numbers[i] == -1.0 && PyErr_Occurred()) {
                return false;
            }
        }
    }
    PyObject* value = PyDict_GetItemString(dict, "curve");
    if (value != nullptr && !list_to_curve(value, out.curve)) {
        return false;
    }
    value = PyDict_GetItemString(dict, "mach_list");
    if (value != nullptr && !list_to_mach_list(value, out.mach_list)) {
        return false;
    }
    value = PyDict_GetItemString(dict, "atmo");
    if (value != nullptr && !parse_atmo(value, out.atmo)) {
        return false;
    }
    value = PyDict_GetItemString(dict, "coriolis");
    if (value != nullptr && !parse_coriolis(value, out.coriolis)) {
        return false;
    }
    value = PyDict_GetItemString(dict, "winds");
    if (value != nullptr) {
        if (!list_to_winds(value, out.winds)) {
            return false;
        }
        // Cleared for an empty list too: {"winds": []} builds the schedule from an empty vector,
        // whereas leaving the key out builds the default one.
        out.default_wind_sock = false;
    }
    value = PyDict_GetItemString(dict, "traj_flags");
    if (value != nullptr) {
        const unsigned long flags = PyLong_AsUnsignedLong(value);
        // The all-ones value is the error return, but could also be a real mask, so PyErr_Occurred
        // settles it. A negative int makes the conversion fail with OverflowError and ends here.
        if (flags == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
            return false;
        }
        out.traj_flags = static_cast<TRELIX_TrajFlag>(flags);
    }
    return true;
}

// Runs the full constructor (its numbers in the order of kShotNumbers); may
// throw whatever the constructor throws.
TRELIX_ShotProps construct_shot(const ShotArgs& a) {
    // Ties the hand-written argument list below to the length of the table. If a number is added
    // to kShotNumbers the build stops here, but a mere change of order would still compile and put
    // values in the wrong parameters.
    static_assert(kShotNumberCount == 15, "the constructor takes fifteen numbers");
    const double* n = a.numbers;
    // The schedule is built from a.winds as an lvalue, so the const ShotArgs keeps its winds and
    // could be used to construct another record.
    TRELIX_WindSock sock = a.default_wind_sock ? TRELIX_WindSock() : TRELIX_WindSock(a.winds);
    return TRELIX_ShotProps(n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8], n[9], n[10],
                            n[11], n[12], n[13], n[14], a.curve, a.mach_list, a.atmo,
                            a.coriolis, sock, a.traj_flags);
}

// Looks the name up in kShotNumbers and applies the member pointer found there to `s`. The result
// points into `s`, so it is valid only while that record lives. An unknown name gives null with no
// Python exception set; the caller has to raise one.
double* shot_number(TRELIX_ShotProps& s, const char* name) {
    for (const ShotNumber& number : kShotNumbers) {
        if (std::strcmp(number.name, name) == 0) {
            return &(s.*number.member);
        }
    }
    return nullptr;
}

// Applies {"member": float} changes to a record's numeric members.
bool apply_changes(TRELIX_ShotProps& s, PyObject* changes) {
    // Changes are written straight into the record one at a time, so a failure part way leaves the
    // earlier ones applied. The caller discards the record in that case.
    if (!PyDict_Check(changes)) {
        PyErr_SetString(PyExc_TypeError, "expected a dict of changes");
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    // PyDict_Next lends its key and value, so neither is released here. A key that is not a str
    // fails in PyUnicode_AsUTF8, which sets the exception.
    while (PyDict_Next(changes, &pos, &key, &value)) {
        const char* name = PyUnicode_AsUTF8(key);
        if (name == nullptr) {
            return false;
        }
        double* field = shot_number(s, name);
        if (field == nullptr) {
            PyErr_Format(PyExc_KeyError, "no numeric member %s", name);
            return false;
        }
        // Converted into a local first, so a value that is not a number leaves the field as it
        // was.
        const double v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) {
            return false;
        }
        *field = v;
    }
    return true;
}

// ---- Config and constants --------------------------------------------------------

PyObject* config_new(PyObject*, PyObject* args) {
    // The format "ddddidd" follows the constructor's parameter order, with the int iteration count
    // in fifth place. Format, variables and constructor call must be changed together, because
    // PyArg_ParseTuple writes through raw pointers whose types the compiler does not check against
    // the format string.
    double step, accuracy, velocity, drop, gravity, altitude;
    int iterations;
    if (!PyArg_ParseTuple(args, "ddddidd", &step, &accuracy, &velocity, &drop, &iterations,
                          &gravity, &altitude)) {
        return nullptr;
    }
    return config_to_dict(
        TRELIX_Config(step, accuracy, velocity, drop, iterations, gravity, altitude));
}

PyObject* constants(PyObject*, PyObject*) {
    // Each row keeps the address of a constant, so the number is read through the core's symbol
    // while the dict is being filled.
    const struct {
        const char* name;
        const double* value;
    } rows[] = {
        {"TRELIX_cMaxWindDistanceFeet", &TRELIX_cMaxWindDistanceFeet},
        {"TRELIX_mToFeet", &TRELIX_mToFeet},
        {"TRELIX_cLowestTempF", &TRELIX_cLowestTempF},
        {"TRELIX_cPressureExponent", &TRELIX_cPressureExponent},
        {"TRELIX_cLapseRateImperial", &TRELIX_cLapseRateImperial},
        {"TRELIX_cLapseRateKperFoot", &TRELIX_cLapseRateKperFoot},
        {"TRELIX_cSpeedOfSoundMetric", &TRELIX_cSpeedOfSoundMetric},
        {"TRELIX_cSpeedOfSoundImperial", &TRELIX_cSpeedOfSoundImperial},
        {"TRELIX_cDegreesCtoK", &TRELIX_cDegreesCtoK},
        {"TRELIX_cDegreesFtoR", &TRELIX_cDegreesFtoR},
        {"TRELIX_cEarthAngularVelocityRadS", &TRELIX_cEarthAngularVelocityRadS},
    };
    PyRef d(PyDict_New());
    if (!d) {
        return nullptr;
    }
    for (const auto& row : rows) {
        PyRef value(PyFloat_FromDouble(*row.value));
        // PyDict_SetItemString takes its own reference, so the PyRef can drop its one at the end
        // of each turn. On a failure the partly filled dict is released the same way.
        if (!value || PyDict_SetItemString(d.get(), row.name, value.get()) < 0) {
            return nullptr;
        }
    }
    return d.release();
}

// Sizes and member offsets of the records (the binary layout engines see).
PyObject* layout(PyObject*, PyObject*) {
    PyRef d(PyDict_New());
    if (!d) {
        return nullptr;
    }
    // Returns true on success, which lets the calls below be joined with &&: the first failure
    // stops the chain with its exception pending, and no later call runs over it.
    auto put = [&](const char* key, std::size_t value) {
        PyRef v(PyLong_FromSize_t(value));
        return v && PyDict_SetItemString(d.get(), key, v.get()) == 0;
    };
    // Subtracts the addresses of a live object and its member. This also works for records that
    // are not standard-layout, for which offsetof is only conditionally supported. Both pointers
    // must belong to the same object.
    auto offset = [](const void* base, const void* member) {
        return static_cast<std::size_t>(static_cast<const char*>(member) -
                                        static_cast<const char*>(base));
    };
    // The objects exist to have their addresses and sizes taken; the values of their members don't
    // matter.
    TRELIX_V3dT v{};
    TRELIX_Config c;
    TRELIX_Atmosphere a;
    TRELIX_CurvePoint p;
    TRELIX_Wind w;
    TRELIX_WindSock ws;
    TRELIX_Coriolis co;
    TRELIX_ShotProps s;
    // Keys are "Record" for the size of a record, "Record.member" for an offset and
    // "Record.member.size" for the width of a member. The last form is used for the int, flag and
    // cursor-like members. The sizes of double and std::vector are added as the units from which
    // the other figures can be checked.
    const bool ok =
        put("V3dT", sizeof v) && put("V3dT.x", offset(&v, &v.x)) && put("V3dT.y", offset(&v, &v.y)) &&
        put("V3dT.z", offset(&v, &v.z)) && put("Config", sizeof c) &&
        put("Config.cStepMultiplier", offset(&c, &c.cStepMultiplier)) &&
        put("Config.cZeroFindingAccuracy", offset(&c, &c.cZeroFindingAccuracy)) &&
        put("Config.cMinimumVelocity", offset(&c, &c.cMinimumVelocity)) &&
        put("Config.cMaximumDrop", offset(&c, &c.cMaximumDrop)) &&
        put("Config.cMaxIterations", offset(&c, &c.cMaxIterations)) &&
        put("Config.cMaxIterations.size", sizeof c.cMaxIterations) &&
        put("Config.cGravityConstant", offset(&c, &c.cGravityConstant)) &&
        put("Config.cMinimumAltitude", offset(&c, &c.cMinimumAltitude)) &&
        put("Atmosphere", sizeof a) && put("Atmosphere._t0", offset(&a, &a._t0)) &&
        put("Atmosphere._a0", offset(&a, &a._a0)) && put("Atmosphere._p0", offset(&a, &a._p0)) &&
        put("Atmosphere._mach", offset(&a, &a._mach)) &&
        put("Atmosphere.density_ratio", offset(&a, &a.density_ratio)) &&
        put("Atmosphere.cLowestTempC", offset(&a, &a.cLowestTempC)) &&
        put("CurvePoint", sizeof p) && put("CurvePoint.a", offset(&p, &p.a)) &&
        put("CurvePoint.b", offset(&p, &p.b)) && put("CurvePoint.c", offset(&p, &p.c)) &&
        put("CurvePoint.d", offset(&p, &p.d)) && put("Wind", sizeof w) &&
        put("Wind.velocity", offset(&w, &w.velocity)) &&
        put("Wind.direction_from", offset(&w, &w.direction_from)) &&
        put("Wind.until_distance", offset(&w, &w.until_distance)) &&
        put("Wind.MAX_DISTANCE_FEET", offset(&w, &w.MAX_DISTANCE_FEET)) &&
        put("WindSock", sizeof ws) && put("WindSock.winds", offset(&ws, &ws.winds)) &&
        put("WindSock.current", offset(&ws, &ws.current)) &&
        put("WindSock.current.size", sizeof ws.current) &&
        put("WindSock.next_range", offset(&ws, &ws.next_range)) &&
        put("WindSock.last_vector_cache", offset(&ws, &ws.last_vector_cache)) &&
        put("Coriolis", sizeof co) && put("Coriolis.sin_lat", offset(&co, &co.sin_lat)) &&
        put("Coriolis.cos_lat", offset(&co, &co.cos_lat)) &&
        put("Coriolis.sin_az", offset(&co, &co.sin_az)) &&
        put("Coriolis.cos_az", offset(&co, &co.cos_az)) &&
        put("Coriolis.range_east", offset(&co, &co.range_east)) &&
        put("Coriolis.range_north", offset(&co, &co.range_north)) &&
        put("Coriolis.cross_east", offset(&co, &co.cross_east)) &&
        put("Coriolis.cross_north", offset(&co, &co.cross_north)) &&
        put("Coriolis.flat_fire_only", offset(&co, &co.flat_fire_only)) &&
        put("Coriolis.flat_fire_only.size", sizeof co.flat_fire_only) &&
        put("Coriolis.muzzle_velocity_fps", offset(&co, &co.muzzle_velocity_fps)) &&
        put("ShotProps", sizeof s) && put("ShotProps.bc", offset(&s, &s.bc)) &&
        put("ShotProps.stability_coefficient", offset(&s, &s.stability_coefficient)) &&
        put("ShotProps.curve", offset(&s, &s.curve)) &&
        put("ShotProps.mach_list", offset(&s, &s.mach_list)) &&
        put("ShotProps.atmo", offset(&s, &s.atmo)) &&
        put("ShotProps.coriolis", offset(&s, &s.coriolis)) &&
        put("ShotProps.wind_sock", offset(&s, &s.wind_sock)) &&
        put("ShotProps.traj_flags", offset(&s, &s.traj_flags)) &&
        put("ShotProps.traj_flags.size", sizeof s.traj_flags) &&
        put("double", sizeof(double)) && put("std::vector", sizeof(std::vector<double>));
    // On failure the PyRef still owns the dict and frees it, while the exception set by the
    // failing put travels out with the null.
    return ok ? d.release() : nullptr;
}

// ---- Atmosphere ------------------------------------------------------------------

// atmo_at((t0, a0, p0, mach, density_ratio, lowest), [altitudes]) ->
// [(density_ratio, mach), ...]; the outputs start as a sentinel so a missed
// write shows.
PyObject* atmo_at(PyObject*, PyObject* args) {
    PyObject* atmo_args;
    PyObject* altitudes;
    if (!PyArg_ParseTuple(args, "OO", &atmo_args, &altitudes)) {
        return nullptr;
    }
    TRELIX_Atmosphere atmo;
    // A TRELIX_MachList serves here as a plain list of doubles, so that list_to_mach_list can do
    // the parsing; the entries are altitudes, not Mach numbers.
    TRELIX_MachList alts;
    if (!parse_atmo(atmo_args, atmo) || !list_to_mach_list(altitudes, alts)) {
        return nullptr;
    }
    PyRef out(PyList_New(0));
    if (!out) {
        return nullptr;
    }
    for (double altitude : alts) {
        // Both sentinels are set afresh inside the loop. Declared outside it, an output left
        // unwritten for one altitude would show the previous altitude's value and look plausible.
        double density = -12345.0;
        double mach = -12345.0;
        atmo.update_density_factor_and_mach_for_altitude(altitude, density, mach);
        PyRef item(Py_BuildValue("(dd)", density, mach));
        // PyList_Append adds its own reference, so the item is still released by its PyRef. An
        // empty altitude list gives an empty result list.
        if (!item || PyList_Append(out.get(), item.get()) < 0) {
            return nullptr;
        }
    }
    return out.release();
}

// ---- Shot properties ----------------------------------------------------------------

PyObject* shot_props(PyObject*, PyObject* args) {
    PyObject* spec;
    if (!PyArg_ParseTuple(args, "O", &spec)) {
        return nullptr;
    }
    // Parsing is done ahead of the try block, so a malformed spec surfaces as the ordinary Python
    // error of the parser, while errors thrown by the constructor arrive as RuntimeError(type,
    // message).
    ShotArgs a;
    if (!parse_shot_args(spec, a)) {
        return nullptr;
    }
    try {
        TRELIX_ShotProps s = construct_shot(a);
        return shot_props_to_dict(s);
    } catch (...) {
        // The check is needed here as well as in raise_native: a forced unwind must leave this
        // handler before any more work is done, and a rethrow is the only way out that keeps the
        // unwind going.
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
        return raise_native();
    }
}

// The record of the default constructor and the value-initialised one.
PyObject* shot_empty(PyObject*, PyObject*) {
    TRELIX_ShotProps made;
    // The empty braces ask for value-initialisation, a different form from the plain declaration
    // above. Returning both lets a test compare the two member by member.
    TRELIX_ShotProps value_initialised{};
    PyRef first(shot_props_to_dict(made));
    PyRef second(shot_props_to_dict(value_initialised));
    if (!first || !second) {
        return nullptr;
    }
    // "O" adds a reference to each dict, so the PyRefs can still release theirs. "n" reads a
    // Py_ssize_t from the variable arguments, hence the explicit cast from the type of size().
    return Py_BuildValue("(OOn)", first.get(), second.get(),
                         static_cast<Py_ssize_t>(made.size()));
}

// Builds a record, changes numeric members, reruns the coefficient:
// (record_dict, exception_or_None).
PyObject* shot_update_stability(PyObject*, PyObject* args) {
    PyObject* spec;
    PyObject* changes;
    if (!PyArg_ParseTuple(args, "OO", &spec, &changes)) {
        return nullptr;
    }
    ShotArgs a;
    if (!parse_shot_args(spec, a)) {
        return nullptr;
    }
    try {
        // Two levels of try separate two kinds of failure. An exception from the constructor
        // reaches the outer handler and is raised to the test, while one from
        // update_stability_coefficient is kept beside the record, so the test can also see what
        // state the failed call left behind.
        TRELIX_ShotProps s = construct_shot(a);
        if (!apply_changes(s, changes)) {
            return nullptr;
        }
        try {
            s.update_stability_coefficient();
        } catch (...) {
            if (trelix::caught_forced_unwind()) {
                throw;  // the thread is being ended: let it unwind
            }
            // The null result is ignored on purpose: what matters is the exception left pending,
            // which becomes the second item of the pair returned below.
            raise_native();
        }
        return view_and_exception(outcome(s));
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
        return raise_native();
    }
}

PyObject* spin_drift(PyObject*, PyObject* args) {
    PyObject* spec;
    PyObject* times;
    if (!PyArg_ParseTuple(args, "OO", &spec, &times)) {
        return nullptr;
    }
    ShotArgs a;
    // Holds times, not Mach numbers; the type is borrowed for its list parser and for
    // mach_list_to_list on the way out.
    TRELIX_MachList ts;
    if (!parse_shot_args(spec, a) || !list_to_mach_list(times, ts)) {
        return nullptr;
    }
    try {
        // One const record answers for all the times, so spin_drift has to be a const member. If
        // any time throws, the values gathered so far are dropped and the exception is raised in
        // place of a list.
        const TRELIX_ShotProps s = construct_shot(a);
        TRELIX_MachList out;
        for (double t : ts) {
            out.push_back(s.spin_drift(t));
        }
        return mach_list_to_list(out);
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
        return raise_native();
    }
}

// drag_by_mach(spec, [mach, ...]) -> [value, ...] on one record.
PyObject* drag_by_mach(PyObject*, PyObject* args) {
    PyObject* spec;
    PyObject* machs;
    if (!PyArg_ParseTuple(args, "OO", &spec, &machs)) {
        return nullptr;
    }
    ShotArgs a;
    TRELIX_MachList ms;
    if (!parse_shot_args(spec, a) || !list_to_mach_list(machs, ms)) {
        return nullptr;
    }
    try {
        // Built once and const for the whole list, so the values all come from the same curve and
        // the cost of construction is paid a single time.
        const TRELIX_ShotProps s = construct_shot(a);
        TRELIX_MachList out;
        out.reserve(ms.size());
        for (double m : ms) {
            out.push_back(s.drag_by_mach(m));
        }
        return mach_list_to_list(out);
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
        return raise_native();
    }
}

// drag_by_mach_from(spec, [mach, ...], start) -> ([value, ...], [segment, ...]).
// `start` is either one cursor, carried from call to call as a flight does,
// or a list with each call's own start. Each segment is the cursor after
// that call.
PyObject* drag_by_mach_from(PyObject*, PyObject* args) {
    PyObject* spec;
    PyObject* machs;
    PyObject* start;
    if (!PyArg_ParseTuple(args, "OOO", &spec, &machs, &start)) {
        return nullptr;
    }
    ShotArgs a;
    TRELIX_MachList ms;
    if (!parse_shot_args(spec, a) || !list_to_mach_list(machs, ms)) {
        return nullptr;
    }
    // An int selects the carried mode and anything else is treated as a sequence. In carried mode
    // `starts` gets one element however many Mach numbers there are; in the other mode it gets one
    // for each.
    const bool carried = PyLong_Check(start);
    std::vector<std::size_t> starts;
    if (carried) {
        starts.push_back(PyLong_AsSize_t(start));
    } else {
        PyRef seq(PySequence_Fast(start, "start: an int or a list of ints"));
        if (!seq) {
            return nullptr;
        }
        // The lengths must match because starts[k] is read below for each Mach number without a
        // further bounds check. Three Mach numbers with two starts give a ValueError.
        if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())) != ms.size()) {
            PyErr_SetString(PyExc_ValueError, "one start per Mach number");
            return nullptr;
        }
        for (std::size_t k = 0; k < ms.size(); ++k) {
            starts.push_back(PyLong_AsSize_t(
                PySequence_Fast_GET_ITEM(seq.get(), static_cast<Py_ssize_t>(k))));
        }
    }
    // PyLong_AsSize_t reports failure through a pending exception, for instance for a negative int
    // or an item that is not an int. This one test covers both branches, before any start is used
    // as a cursor.
    if (PyErr_Occurred()) {
        return nullptr;
    }
    try {
        const TRELIX_ShotProps s = construct_shot(a);
        TRELIX_MachList values;
        PyRef segments(PyList_New(0));
        if (!segments) {
            return nullptr;
        }
        // `starts` is empty only when an empty list came with an empty list of Mach numbers. The
        // loop then doesn't run, and the 0 merely avoids reading starts[0].
        std::size_t cursor = starts.empty() ? 0 : starts[0];
        for (std::size_t k = 0; k < ms.size(); ++k) {
            if (!carried) {
                // With three Mach numbers and start 0, the second call begins at the cursor the
                // first one left. With start [0, 4, 2] the calls begin at 0, 4 and 2, whatever the
                // call before them did to the cursor.
                cursor = starts[k];
            }
            // The cursor goes in as the place to start from and is read back after the call, so
            // its new value must be appended before the next turn changes it.
            values.push_back(s.drag_by_mach_from(ms[k], cursor));
            PyRef item(PyLong_FromSize_t(cursor));
            if (!item || PyList_Append(segments.get(), item.get()) < 0) {
                return nullptr;
            }
        }
        PyRef value_list(mach_list_to_list(values));
        if (!value_list) {
            return nullptr;
        }
        // PyTuple_Pack takes new references to both lists, so the PyRefs release theirs as usual
        // when the scope ends.
        return PyTuple_Pack(2, value_list.get(), segments.get());
    } catch (...) {
        return raise_native();
    }
}

PyObject* shot_size(PyObject*, PyObject* args) {
    PyObject* spec;
    if (!PyArg_ParseTuple(args, "O", &spec)) {
        return nullptr;
    }
    ShotArgs a;
    if (!parse_shot_args(spec, a)) {
        return nullptr;
    }
    try {
        // Builds the full record first, so a spec that the constructor rejects raises here and
        // gives no size.
        const TRELIX_ShotProps s = construct_shot(a);
        return PyLong_FromSize_t(s.size());
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
        return raise_native();
    }
}

// Copy-constructs and copy-assigns a record, then changes the source:
// (source, copy, assigned) as dicts.
PyObject* shot_copies(PyObject*, PyObject* args) {
    PyObject* spec;
    if (!PyArg_ParseTuple(args, "O", &spec)) {
        return nullptr;
    }
    ShotArgs a;
    if (!parse_shot_args(spec, a)) {
        return nullptr;
    }
    try {
        TRELIX_ShotProps source = construct_shot(a);
        TRELIX_ShotProps copy(source);
        // Default-constructed first and assigned in a separate statement, so that the copy
        // assignment operator runs. Written as an initialisation, it would be a second test of the
        // copy constructor.
        TRELIX_ShotProps assigned;
        assigned = source;
        // From here on only the source is touched: a number, the curve, the Mach list and the wind
        // schedule. Storage shared between the records would let one of these changes show up in
        // `copy` or `assigned`.
        source.bc = -1.0;
        source.curve.clear();
        source.mach_list.push_back(99.0);
        source.wind_sock.push(TRELIX_Wind(1.0, 0.0, 5.0, 6.0));
        // Runs a lookup on the source alone, at a range far beyond the 5.0 at which the pushed
        // wind ends. Any schedule state the lookup changes must then differ from the copies and
        // not follow into them.
        source.wind_sock.vector_for_range(1e9);
        // The dicts are made after all the changes. Made earlier, they would be snapshots that
        // could not reveal shared storage.
        PyRef d0(shot_props_to_dict(source));
        PyRef d1(shot_props_to_dict(copy));
        PyRef d2(shot_props_to_dict(assigned));
        if (!d0 || !d1 || !d2) {
            return nullptr;
        }
        return Py_BuildValue("(OOO)", d0.get(), d1.get(), d2.get());
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the thread is being ended: let it unwind
        }
        return raise_native();
    }
}

// ---- Wind schedule: a Python handle on one TRELIX_WindSock ------------------------

struct WindSockObject {
    // The Python object header has to come first, since the code casts between PyObject* and
    // WindSockObject*. The C++ member after it is built and destroyed by hand, in windsock_wrap
    // and windsock_dealloc.
    PyObject_HEAD
    TRELIX_WindSock sock;
};

// Null until the first call of windsock(), which creates the type and keeps it for the rest of the
// process. windsock_wrap relies on it being set; the methods can rely on it too, because they need
// an existing handle to be called on.
PyTypeObject* windsock_type = nullptr;

PyObject* windsock_wrap(TRELIX_WindSock&& sock) {
    WindSockObject* self = PyObject_New(WindSockObject, windsock_type);
    if (self == nullptr) {
        return nullptr;
    }
    // PyObject_New allocates memory and sets up the header but runs no C++ constructor. Placement
    // new starts the member's lifetime; a plain assignment would act on an object that does not
    // exist yet.
    new (&self->sock) TRELIX_WindSock(std::move(sock));
    return reinterpret_cast<PyObject*>(self);
}

void windsock_dealloc(PyObject* obj) {
    WindSockObject* self = reinterpret_cast<WindSockObject*>(obj);
    // The type is read before the memory is freed, because an instance of a heap type holds a
    // reference to its type and that reference has to be dropped last. The destructor is called by
    // hand since PyObject_Free knows nothing of C++ members.
    PyTypeObject* type = Py_TYPE(obj);
    self->sock.~TRELIX_WindSock();
    PyObject_Free(obj);
    Py_DECREF(type);
}

// The cast is unchecked. For `self` the interpreter has already verified the type before calling a
// method; any other object must be checked first, as ws_assign_to does with its target.
TRELIX_WindSock& sock_of(PyObject* obj) {
    return reinterpret_cast<WindSockObject*>(obj)->sock;
}

PyObject* ws_vector_for_range(PyObject* self, PyObject* arg) {
    const double range = PyFloat_AsDouble(arg);
    if (range == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    return v3d_to_tuple(sock_of(self).vector_for_range(range));
}

PyObject* ws_current_vector(PyObject* self, PyObject*) {
    return v3d_to_tuple(sock_of(self).current_vector());
}

PyObject* ws_update_cache(PyObject* self, PyObject*) {
    sock_of(self).update_cache();
    Py_RETURN_NONE;
}

PyObject* ws_push(PyObject* self, PyObject* arg) {
    double v[4];
    // With METH_O the argument arrives as it was passed, so Python code calls push((v, d, until,
    // max)) with one tuple and not with four separate numbers.
    if (!PyArg_ParseTuple(arg, "dddd", &v[0], &v[1], &v[2], &v[3])) {
        return nullptr;
    }
    const TRELIX_Wind wind(v[0], v[1], v[2], v[3]);
    sock_of(self).push(wind);
    Py_RETURN_NONE;
}

PyObject* ws_copy(PyObject* self, PyObject*) {
    // The named local forces a copy construction from the live schedule, which is the operation
    // under test. It is then moved into the new handle, leaving the original untouched.
    TRELIX_WindSock copy(sock_of(self));
    return windsock_wrap(std::move(copy));
}

// other.assign_to(target): copy assignment into an existing schedule.
PyObject* ws_assign_to(PyObject* self, PyObject* target) {
    if (!PyObject_TypeCheck(target, windsock_type)) {
        PyErr_SetString(PyExc_TypeError, "expected a WindSock");
        return nullptr;
    }
    // The direction is from self to target: a.assign_to(b) overwrites b. The target keeps its
    // Python identity, so other references to it see the new schedule.
    sock_of(target) = sock_of(self);
    Py_RETURN_NONE;
}

PyObject* ws_state(PyObject* self, PyObject*) {
    return wind_sock_to_dict(sock_of(self));
}

PyMethodDef windsock_methods[] = {
    {"vector_for_range", ws_vector_for_range, METH_O, "vector_for_range(range) -> (x, y, z)"},
    {"current_vector", ws_current_vector, METH_NOARGS, "current_vector() -> (x, y, z)"},
    {"update_cache", ws_update_cache, METH_NOARGS, "update_cache()"},
    {"push", ws_push, METH_O, "push((velocity, direction_from, until_distance, max))"},
    {"copy", ws_copy, METH_NOARGS, "copy-constructed schedule"},
    {"assign_to", ws_assign_to, METH_O, "copy-assigns this schedule to another"},
    {"state", ws_state, METH_NOARGS, "winds, current, next_range, last_vector_cache"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot windsock_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(windsock_dealloc)},
    {Py_tp_methods, windsock_methods},
    {0, nullptr},
};

// Direct instantiation is disallowed because Python's default allocation would leave `sock`
// unconstructed, and the deallocator would then destroy an object that was never made. Handles
// come from windsock_wrap instead.
PyType_Spec windsock_spec = {
    "_trelix_test.WindSock", sizeof(WindSockObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, windsock_slots,
};

// windsock() -> default schedule; windsock([(v, d, until, max), ...]) ->
// schedule built from that sequence.
PyObject* windsock(PyObject*, PyObject* args) {
    PyObject* winds = Py_None;
    if (!PyArg_ParseTuple(args, "|O", &winds)) {
        return nullptr;
    }
    // If creating the type fails, the pointer stays null and the exception is returned, so a later
    // call tries again.
    if (windsock_type == nullptr) {
        windsock_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&windsock_spec));
        if (windsock_type == nullptr) {
            return nullptr;
        }
    }
    // Leaving the argument out and passing None both select the default constructor. An empty list
    // goes on to the constructor taking a vector, which keeps the two ways of making an empty
    // schedule apart.
    if (winds == Py_None) {
        return windsock_wrap(TRELIX_WindSock());
    }
    std::vector<TRELIX_Wind> list;
    if (!list_to_winds(winds, list)) {
        return nullptr;
    }
    return windsock_wrap(TRELIX_WindSock(std::move(list)));
}

PyObject* wind_vector(PyObject*, PyObject* args) {
    double v[4];
    if (!PyArg_ParseTuple(args, "dddd", &v[0], &v[1], &v[2], &v[3])) {
        return nullptr;
    }
    return v3d_to_tuple(TRELIX_Wind(v[0], v[1], v[2], v[3]).as_V3dT());
}

// ---- Coriolis ----------------------------------------------------------------------

PyObject* coriolis_flat_fire(PyObject*, PyObject* args) {
    PyObject* record;
    double t, x, y;
    if (!PyArg_ParseTuple(args, "Oddd", &record, &t, &x, &y)) {
        return nullptr;
    }
    TRELIX_Coriolis c;
    if (!parse_coriolis(record, c)) {
        return nullptr;
    }
    // The outputs start at a value no sensible offset would have, so an output that
    // flat_fire_offsets leaves unwritten reaches the test as -12345.0.
    double vertical = -12345.0;
    double horizontal = -12345.0;
    c.flat_fire_offsets(t, x, y, vertical, horizontal);
    return Py_BuildValue("(dd)", vertical, horizontal);
}

PyObject* coriolis_adjust(PyObject*, PyObject* args) {
    PyObject* record;
    double t;
    PyObject* range;
    if (!PyArg_ParseTuple(args, "OdO", &record, &t, &range)) {
        return nullptr;
    }
    TRELIX_Coriolis c;
    TRELIX_V3dT r;
    // The || stops at the first failure, so the second parser never runs with an exception already
    // pending. `r` is used only when both have succeeded.
    if (!parse_coriolis(record, c) || !parse_v3d(range, r)) {
        return nullptr;
    }
    return v3d_to_tuple(c.adjust_range(t, r));
}

PyObject* coriolis_accel(PyObject*, PyObject* args) {
    PyObject* record;
    PyObject* velocity;
    if (!PyArg_ParseTuple(args, "OO", &record, &velocity)) {
        return nullptr;
    }
    TRELIX_Coriolis c;
    TRELIX_V3dT v;
    if (!parse_coriolis(record, c) || !parse_v3d(velocity, v)) {
        return nullptr;
    }
    // Filled with the same sentinel in all three components, so a test can tell a component set to
    // zero from one that was not written.
    TRELIX_V3dT a{-12345.0, -12345.0, -12345.0};
    c.coriolis_acceleration_local(v, a);
    return v3d_to_tuple(a);
}

// ---- Helper formulas -------------------------------------------------------------------

PyObject* get_correction(PyObject*, PyObject* args) {
    double distance, deviation;
    if (!PyArg_ParseTuple(args, "dd", &distance, &deviation)) {
        return nullptr;
    }
    // The result is passed on unaltered, infinities and NaN included, so a test sees how the core
    // treats inputs such as a zero distance. The two wrappers below work the same way.
    return PyFloat_FromDouble(TRELIX_getCorrection(distance, deviation));
}

PyObject* calculate_energy(PyObject*, PyObject* args) {
    double weight, velocity;
    if (!PyArg_ParseTuple(args, "dd", &weight, &velocity)) {
        return nullptr;
    }
    return PyFloat_FromDouble(TRELIX_calculateEnergy(weight, velocity));
}

PyObject* calculate_ogw(PyObject*, PyObject* args) {
    double weight, velocity;
    if (!PyArg_ParseTuple(args, "dd", &weight, &velocity)) {
        return nullptr;
    }
    return PyFloat_FromDouble(TRELIX_calculateOgw(weight, velocity));
}

// ---- Logging ---------------------------------------------------------------------------

// The library's own `log` and `log_impl_v`, looked up by their exported
// names in the bind shared object (this module's inline copies of the
// header would otherwise be called).
using log_fn = void (*)(TRELIX_LogLevel, const char*, int, const char*, const char*, ...);
using log_impl_v_fn = void (*)(TRELIX_LogLevel, const char*, int, const char*, const char*,
                               va_list);

void* bind_symbol(const char* mangled) {
    // dladdr maps the address of a constant exported by the core to the file of the shared object
    // that holds it. The library is thus found wherever it was loaded from, with no path or file
    // name written here.
    Dl_info info;
    if (dladdr(static_cast<const void*>(&TRELIX_cMaxWindDistanceFeet), &info) == 0 ||
        info.dli_fname == nullptr) {
        PyErr_SetString(PyExc_OSError, "cannot locate the bind shared object");
        return nullptr;
    }
    // RTLD_NOLOAD gives a handle only if the library is already in the process. It can't load a
    // second copy, whose functions and state would differ from those the rest of the module uses.
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        PyErr_Format(PyExc_OSError, "dlopen failed: %s", dlerror());
        return nullptr;
    }
    void* symbol = dlsym(handle, mangled);
    // Drops just the reference that dlopen added. The library itself stays loaded, so the symbol
    // remains valid after this and may be cached by the callers.
    dlclose(handle);
    if (symbol == nullptr) {
        PyErr_Format(PyExc_OSError, "%s is not exported by %s", mangled, info.dli_fname);
    }
    return symbol;
}

// log_impl_v reached through a local variadic forwarder, the way `log` does.
log_impl_v_fn g_impl = nullptr;

void forward_impl(TRELIX_LogLevel level, const char* file, int line, const char* function,
                  const char* format, ...) {
    // A va_list can't be built from a Python argument directly, so this function receives ordinary
    // variadic arguments and packs them. va_end must run in the same function as va_start, after
    // the callee has finished with the list.
    va_list list;
    va_start(list, format);
    g_impl(level, file, line, function, format, list);
    va_end(list);
}

// The functions the log wrappers call: the library's `log`, this module's
// inline copy of it, and the library's `log_impl_v` behind the forwarder.
// Null with an exception set when the library's symbol is missing.
log_fn library_log() {
    // Looked up once and then reused. A failed lookup stores null, so the next call searches again
    // and sets a fresh exception instead of returning null without one.
    static log_fn fn = nullptr;
    if (fn == nullptr) {
        fn = reinterpret_cast<log_fn>(
            bind_symbol("_ZN6trelix3logENS_15TRELIX_LogLevelEPKciS2_S2_z"));
    }
    return fn;
}

// Takes the address of the header's function as compiled into this module, so there is no lookup
// and no way to fail.
log_fn inline_log() { return &trelix::log; }

log_fn library_log_impl_v() {
    if (g_impl == nullptr) {
        g_impl = reinterpret_cast<log_impl_v_fn>(
            bind_symbol("_ZN6trelix10log_impl_vENS_15TRELIX_LogLevelEPKciS2_S2_P13__va_list_tag"));
        if (g_impl == nullptr) {
            return nullptr;
        }
    }
    return &forward_impl;
}

// (level, file, line, function, format[, arg]) passed to the function that
// `resolve` gives, with the optional single format argument converted by
// type: int -> int, float -> double, str -> const char*.
template <log_fn (*resolve)()>
PyObject* log_wrapper(PyObject*, PyObject* args) {
    int level, line;
    const char* file;
    const char* function;
    const char* format;
    PyObject* arg = nullptr;
    if (!PyArg_ParseTuple(args, "isiss|O", &level, &file, &line, &function, &format, &arg)) {
        return nullptr;
    }
    // Resolved before the optional argument is looked at, so a missing symbol is reported first.
    // The resolver has set the exception by then.
    const log_fn fn = resolve();
    if (fn == nullptr) {
        return nullptr;
    }
    const auto lvl = static_cast<TRELIX_LogLevel>(level);
    // The branches exist because a variadic call fixes the type of its argument at compile time.
    // The test must supply a format that fits: none for None, "%d" for an int, "%f" for a float
    // and "%s" for a str.
    if (arg == nullptr || arg == Py_None) {
        fn(lvl, file, line, function, format);
    } else if (PyLong_Check(arg)) {
        const long value = PyLong_AsLong(arg);
        if (value == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        // The cast matters: "%d" reads an int from the variable arguments, and a long in its place
        // would not match the format.
        fn(lvl, file, line, function, format, static_cast<int>(value));
    } else if (PyFloat_Check(arg)) {
        fn(lvl, file, line, function, format, PyFloat_AsDouble(arg));
    } else if (PyUnicode_Check(arg)) {
        // The text belongs to the str object, which the argument tuple keeps alive for the whole
        // call, so it needs no copy and must not be freed.
        const char* text = PyUnicode_AsUTF8(arg);
        if (text == nullptr) {
            return nullptr;
        }
        fn(lvl, file, line, function, format, text);
    } else {
        PyErr_SetString(PyExc_TypeError, "format argument must be None, int, float or str");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Stands in for standard error's buffer during cerr_capture: keeps the text
// and counts the writes that reach it.
struct CountingBuffer : std::streambuf {
    std::string text;
    int writes = 0;

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text.append(s, static_cast<std::size_t>(n));
        ++writes;
        return n;
    }
    int_type overflow(int_type c) override {
        // overflow may be called with the end-of-file value, which carries no character; it is
        // then neither stored nor counted.
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            text.push_back(traits_type::to_char_type(c));
            ++writes;
        }
        // Returns something other than end-of-file, even when `c` was that value, because
        // end-of-file would be taken as a failed write and set badbit on the stream.
        return traits_type::not_eof(c);
    }
};

// cerr_capture(fn, state) -> (text, writes, state_kept): calls fn() with
// std::cerr writing into a counting buffer and put, before the call, into
// the format state named by `state` (as other code in the process might
// leave it): "plain", "hex", "width" (width 9, fill '#'), "showpos"
// (showpos, uppercase, hex, left). state_kept tells whether the call left
// that state as it found it.
PyObject* cerr_capture(PyObject*, PyObject* args) {
    PyObject* fn;
    const char* state;
    if (!PyArg_ParseTuple(args, "Os", &fn, &state)) {
        return nullptr;
    }
    CountingBuffer buffer;
    // A stream without a buffer, used purely as a holder: copyfmt copies flags, width, fill,
    // precision and locale, but not the buffer. That is why the buffer pointer is saved separately
    // below.
    std::ios saved(nullptr);
    saved.copyfmt(std::cerr);
    std::streambuf* saved_buffer = std::cerr.rdbuf(&buffer);
    // A name that matches none of the branches, "plain" among them, leaves the state of std::cerr
    // as it was found.
    if (std::strcmp(state, "hex") == 0) {
        std::cerr << std::hex;
    } else if (std::strcmp(state, "width") == 0) {
        std::cerr.width(9);
        std::cerr.fill('#');
    } else if (std::strcmp(state, "showpos") == 0) {
        std::cerr << std::showpos << std::uppercase << std::hex << std::left;
    }
    // Taken after the set-up, so the comparison below is with the state the call was given and not
    // with the one saved for the caller.
    const std::ios_base::fmtflags flags = std::cerr.flags();
    const std::streamsize width = std::cerr.width();
    const char fill = std::cerr.fill();
    // The result may be null if fn() raised. It is not tested until std::cerr has been put back,
    // since `buffer` is a local and the stream must not be left pointing at it on any return.
    PyRef result(PyObject_CallNoArgs(fn));
    // Width is the telling case: a formatted insertion uses it up and resets it to 0. With
    // "width", a call that simply writes with << leaves 0 instead of 9, so state_kept is False
    // unless the callee restores it or formats elsewhere.
    const bool kept =
        std::cerr.flags() == flags && std::cerr.width() == width && std::cerr.fill() == fill;
    std::cerr.rdbuf(saved_buffer);
    std::cerr.copyfmt(saved);
    if (!result) {
        return nullptr;
    }
    PyObject* text = PyUnicode_FromStringAndSize(
        buffer.text.data(), static_cast<Py_ssize_t>(buffer.text.size()));
    if (text == nullptr) {
        return nullptr;
    }
    // "N" hands over the reference to `text`, so it is not released here; "O" adds one to the
    // shared True or False object.
    return Py_BuildValue("(NiO)", text, buffer.writes, kept ? Py_True : Py_False);
}

// ---- Drag-table readers ------------------------------------------------------------------

// The core's own readers (no traceback entry), to compare with the C-API's.
PyObject* core_curve(PyObject*, PyObject* args) {
    PyObject* list;
    if (!PyArg_ParseTuple(args, "O", &list)) {
        return nullptr;
    }
    // A failed read is not raised. Its exception becomes the second item of the pair next to
    // whatever curve the reader returned, so the test call itself succeeds in both cases.
    return view_and_exception(outcome(TRELIX_Curve_fromPylist(list)));
}

PyObject* core_mach_list(PyObject*, PyObject* args) {
    PyObject* list;
    if (!PyArg_ParseTuple(args, "O", &list)) {
        return nullptr;
    }
    return view_and_exception(outcome(TRELIX_MachList_fromPylist(list)));
}

}  // namespace

// The flag in each row must fit what its function expects: METH_VARARGS passes a tuple for
// PyArg_ParseTuple, while the METH_NOARGS functions get no arguments and ignore both parameters.
// The three log rows share one template and differ in the resolver, so a test can send the same
// message through each path and compare.
static Register reg{{
    {"config_new", config_new, METH_VARARGS, "TRELIX_Config(7 values) -> dict"},
    {"constants", constants, METH_NOARGS, "the eleven exported constants"},
    {"layout", layout, METH_NOARGS, "record sizes and member offsets"},
    {"atmo_at", atmo_at, METH_VARARGS, "atmosphere at altitudes -> [(density_ratio, mach)]"},
    {"shot_props", shot_props, METH_VARARGS, "full TRELIX_ShotProps constructor -> dict"},
    {"shot_empty", shot_empty, METH_NOARGS, "(default record, value-initialised record, size)"},
    {"shot_update_stability", shot_update_stability, METH_VARARGS,
     "(record, exc) after changes and update_stability_coefficient()"},
    {"spin_drift", spin_drift, METH_VARARGS, "spin_drift at each time"},
    {"drag_by_mach", drag_by_mach, METH_VARARGS, "drag_by_mach at each Mach number"},
    {"drag_by_mach_from", drag_by_mach_from, METH_VARARGS,
     "drag_by_mach_from at each Mach number -> (values, cursors after each call)"},
    {"shot_size", shot_size, METH_VARARGS, "size() of the record"},
    {"shot_copies", shot_copies, METH_VARARGS, "(changed source, copy, assigned)"},
    {"windsock", windsock, METH_VARARGS, "TRELIX_WindSock handle"},
    {"wind_vector", wind_vector, METH_VARARGS, "TRELIX_Wind(...).as_V3dT()"},
    {"coriolis_flat_fire", coriolis_flat_fire, METH_VARARGS, "(vertical, horizontal)"},
    {"coriolis_adjust", coriolis_adjust, METH_VARARGS, "adjust_range -> (x, y, z)"},
    {"coriolis_accel", coriolis_accel, METH_VARARGS, "coriolis_acceleration_local -> (x, y, z)"},
    {"get_correction", get_correction, METH_VARARGS, "TRELIX_getCorrection"},
    {"calculate_energy", calculate_energy, METH_VARARGS, "TRELIX_calculateEnergy"},
    {"calculate_ogw", calculate_ogw, METH_VARARGS, "TRELIX_calculateOgw"},
    {"log", log_wrapper<library_log>, METH_VARARGS,
     "the library's log(level, file, line, function, format[, arg])"},
    {"log_inline", log_wrapper<inline_log>, METH_VARARGS,
     "log(...) through the header's inline copy, as an engine that includes the header calls it"},
    {"log_impl_v", log_wrapper<library_log_impl_v>, METH_VARARGS,
     "the library's log_impl_v, unfiltered"},
    {"cerr_capture", cerr_capture, METH_VARARGS,
     "cerr_capture(fn, state) -> (text, writes, state_kept) with std::cerr captured"},
    {"core_curve", core_curve, METH_VARARGS, "TRELIX_Curve_fromPylist -> (curve, exc)"},
    {"core_mach_list", core_mach_list, METH_VARARGS, "TRELIX_MachList_fromPylist -> (list, exc)"},
}};

}  // namespace testmod
