// Process-wide state of the bind module.
//
// The module is initialised once per process, in one interpreter, and its
// state lives in static storage until the process ends; the interpreter
// lock protects all of it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace trelix {

// Python strings made once at load time: attribute and module names, the
// module-level names, the interpolation key names and message pieces.
#define TRELIX_MODULE_STRINGS(X)                         \
    X(ammo, "ammo")                                      \
    X(atmo, "atmo")                                      \
    X(weapon, "weapon")                                  \
    X(latitude, "latitude")                              \
    X(azimuth, "azimuth")                                \
    X(look_angle, "look_angle")                          \
    X(barrel_elevation, "barrel_elevation")              \
    X(barrel_azimuth, "barrel_azimuth")                  \
    X(cant_angle, "cant_angle")                          \
    X(winds, "winds")                                    \
    X(powder_temp, "powder_temp")                        \
    X(get_velocity_for_temp, "get_velocity_for_temp")    \
    X(create, "create")                                  \
    X(dm, "dm")                                          \
    X(drag_table, "drag_table")                          \
    X(BC, "BC")                                          \
    X(twist, "twist")                                    \
    X(length, "length")                                  \
    X(diameter, "diameter")                              \
    X(weight, "weight")                                  \
    X(sight_height, "sight_height")                      \
    X(altitude, "altitude")                              \
    X(_fps, "_fps")                                      \
    X(_inch, "_inch")                                    \
    X(_grain, "_grain")                                  \
    X(_rad, "_rad")                                      \
    X(_feet, "_feet")                                    \
    X(sin_lat, "sin_lat")                                \
    X(cos_lat, "cos_lat")                                \
    X(sin_az, "sin_az")                                  \
    X(cos_az, "cos_az")                                  \
    X(range_east, "range_east")                          \
    X(range_north, "range_north")                        \
    X(cross_east, "cross_east")                          \
    X(cross_north, "cross_north")                        \
    X(flat_fire_only, "flat_fire_only")                  \
    X(muzzle_velocity_fps, "muzzle_velocity_fps")        \
    X(velocity, "velocity")                              \
    X(direction_from, "direction_from")                  \
    X(until_distance, "until_distance")                  \
    X(MAX_DISTANCE_FEET, "MAX_DISTANCE_FEET")            \
    X(Angular, "Angular")                                \
    X(Distance, "Distance")                              \
    X(Unit, "Unit")                                      \
    X(Vector, "Vector")                                  \
    X(Coriolis, "Coriolis")                              \
    X(Foot, "Foot")                                      \
    X(Radian, "Radian")                                  \
    X(key_time, "time")                                  \
    X(key_mach, "mach")                                  \
    X(key_pos_x, "position.x")                           \
    X(key_pos_y, "position.y")                           \
    X(key_pos_z, "position.z")                           \
    X(key_vel_x, "velocity.x")                           \
    X(key_vel_y, "velocity.y")                           \
    X(key_vel_z, "velocity.z")                           \
    X(msg_unknown_key, "Unknown TRELIX_BaseTrajData_InterpKey value: ") \
    X(msg_cannot_interpolate, "Cannot interpolate on '") \
    X(msg_quote, "'")                                    \
    X(mod_unit, "py_orbitalquarry.unit")                 \
    X(mod_vector, "py_orbitalquarry.vector")             \
    X(mod_conditions, "py_orbitalquarry.conditions")     \
    X(mod_traj_data, "py_orbitalquarry_exts.traj_data")  \
    X(mod_builtins, "builtins")                          \
    X(name_type, "type")                                 \
    X(name_traj_seq, "NativizedBaseTrajSeq")             \
    X(name_traj_data, "NativizedBaseTrajData")           \
    X(dunder_builtins, "__builtins__")                   \
    X(dunder_capi, "__pyx_capi__")                       \
    X(dunder_test, "__test__")

// Holds one Python string per row of the list above, so a name is added or removed there and not
// here. Each field is a plain PyObject* because the shot reader's table of reads selects names by
// pointer to member (&ModuleStrings::ammo) and applies that to S() at run time; a field of another
// type would not fit the table. The readers hand these strings to attribute lookups with no null
// check, so all the names they use must be filled in before the first reader runs.
struct ModuleStrings {
// Uses only the field half of a row: X(key_pos_x, "position.x") becomes PyObject* key_pos_x =
// nullptr; and the text is dropped. The two halves may differ because the field must be a C++
// identifier, which "position.x" is not.
#define TRELIX_DECLARE_STRING(field, text) PyObject* field = nullptr;
    // Expanding the list declares the fields in list order. The list macro stays defined after
    // this header, so other code can expand the same rows with both field and text at hand.
    TRELIX_MODULE_STRINGS(TRELIX_DECLARE_STRING)
#undef TRELIX_DECLARE_STRING
};

// The members are raw pointers, so destroying this struct drops no Python reference: whatever is
// owned here must be released by hand or kept until the process ends. The code cache below is
// keyed by line number alone, without a function name, which works only while no two functions
// report the same line. A new entry must go in at its sorted place, not simply at the end.
struct ModuleState {
    PyObject* module = nullptr;    // set while initialised
    PyObject* dict = nullptr;      // the module's globals
    PyObject* builtins = nullptr;  // the builtins module
    // S() hands this out as a const reference, so readers can use the strings but not replace
    // them; code that fills them has to go through g_module_state itself.
    ModuleStrings strings;
    // This and the two pointers after it are plain object pointers, so using one as a PyTypeObject
    // needs a cast.
    PyObject* type_type = nullptr;
    PyObject* traj_seq_type = nullptr;
    PyObject* traj_data_type = nullptr;
    // Traceback code objects by source line, sorted by line.
    std::vector<std::pair<int, PyObject*>> code_cache;
    // CPython numbers interpreters from 0, so -1 matches none of them until a real id is stored.
    std::int64_t interpreter_id = -1;
};

// Only a declaration: exactly one source file must define the object, and every file that includes
// this header then shares it.
extern ModuleState g_module_state;

// Short hand for the interned strings.
inline const ModuleStrings& S() { return g_module_state.strings; }

}  // namespace trelix
