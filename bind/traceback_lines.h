// Line numbers of the traceback entries the module adds, one per failing
// step.
//
// They are part of the module's interface, not positions in its sources:
// engines and their users see them in tracebacks ("py_orbitalquarry_exts/
// bind", line N) and may match them, so each stays fixed however the code
// around its step changes. X(name, line), grouped by function; the test
// module exports the same names.
#pragma once

// A row's number is passed to add_traceback with the name of the failing function. Keep the
// numbers unique across functions, since the cache of traceback code objects is keyed by the line
// alone. Keep them above 0 too: read_numbers in the shot reader returns the failing line, or 0 for
// success, so a row numbered 0 would pass for a completed read. Numbers do not follow execution
// order: shot_construct is 117 and shot_bc 118, yet the construction comes last. One number may
// also serve several steps of one function, as shot_mach_list does for a failed read and for a
// length mismatch.
#define TRELIX_TRACEBACK_LINES(X)                                             \
    /* the load ("init py_orbitalquarry_exts.bind") */                        \
    X(load, 1)                                                                \
    X(load_unit, 17)                                                          \
    X(load_vector, 25)                                                        \
    X(load_conditions, 26)                                                    \
    /* the core readers; *_entry: called in another interpreter */            \
    X(config_entry, 30)                                                       \
    X(config, 31)                                                             \
    X(atmosphere_entry, 36)                                                   \
    X(atmosphere, 37)                                                         \
    X(mach_list_entry, 42)                                                    \
    X(mach_list, 43)                                                          \
    X(curve_entry, 50)                                                        \
    X(curve, 51)                                                              \
    /* TRELIX_Coriolis_from_pyobject */                                       \
    X(coriolis_entry, 56)                                                     \
    X(coriolis_truth, 57)                                                     \
    X(coriolis_construct, 58)                                                 \
    X(coriolis_sin_lat, 59)                                                   \
    X(coriolis_cos_lat, 60)                                                   \
    X(coriolis_sin_az, 61)                                                    \
    X(coriolis_cos_az, 62)                                                    \
    X(coriolis_range_east, 63)                                                \
    X(coriolis_range_north, 64)                                               \
    X(coriolis_cross_east, 65)                                                \
    X(coriolis_cross_north, 66)                                               \
    X(coriolis_flat_fire_only, 67)                                            \
    X(coriolis_muzzle_velocity_fps, 68)                                       \
    /* TRELIX_WindSock_from_pytuple */                                        \
    X(wind_entry, 83)                                                         \
    X(wind_size, 84)                                                          \
    X(wind_empty, 86)                                                         \
    X(wind_reserve, 89)                                                       \
    X(wind_append, 92)                                                        \
    X(wind_velocity, 93)                                                      \
    X(wind_direction_from, 94)                                                \
    X(wind_until_distance, 95)                                                \
    X(wind_max_distance, 96)                                                  \
    X(wind_construct, 99)                                                     \
    /* TRELIX_ShotProps_from_pyobject */                                      \
    X(shot_entry, 104)                                                        \
    X(shot_velocity, 105)                                                     \
    X(shot_fps, 106)                                                          \
    X(shot_coriolis, 109)                                                     \
    X(shot_latitude, 110)                                                     \
    X(shot_azimuth, 111)                                                      \
    X(shot_velocity_float, 112)                                               \
    X(shot_drag_table, 115)                                                   \
    X(shot_construct, 117)                                                    \
    X(shot_bc, 118)                                                           \
    X(shot_look_angle, 119)                                                   \
    X(shot_twist, 120)                                                        \
    X(shot_length, 121)                                                       \
    X(shot_diameter, 122)                                                     \
    X(shot_weight, 123)                                                       \
    X(shot_barrel_elevation, 124)                                             \
    X(shot_barrel_azimuth, 125)                                               \
    X(shot_sight_height, 126)                                                 \
    X(shot_cant_cosine, 127)                                                  \
    X(shot_cant_sine, 128)                                                    \
    X(shot_altitude, 129)                                                     \
    X(shot_curve, 133)                                                        \
    X(shot_mach_list, 134)                                                    \
    X(shot_atmosphere, 135)                                                   \
    X(shot_coriolis_reader, 136)                                              \
    X(shot_winds, 137)                                                        \
    /* the converters */                                                      \
    X(feet_entry, 143)                                                        \
    X(feet, 144)                                                              \
    X(rad_entry, 145)                                                         \
    X(rad, 146)                                                               \
    X(vector_entry, 150)                                                      \
    X(vector, 151)                                                            \
    /* _attribute_to_key: a str subclass's comparison with each key name */  \
    X(attribute_to_key_entry, 156)                                            \
    X(attribute_to_key_time, 157)                                             \
    X(attribute_to_key_mach, 159)                                             \
    X(attribute_to_key_pos_x, 161)                                            \
    X(attribute_to_key_pos_y, 163)                                            \
    X(attribute_to_key_pos_z, 165)                                            \
    X(attribute_to_key_vel_x, 167)                                            \
    X(attribute_to_key_vel_y, 169)                                            \
    X(attribute_to_key_vel_z, 171)                                            \
    X(attribute_to_key_no_match, 174)                                         \
    /* _key_to_attribute */                                                   \
    X(key_to_attribute_entry, 196)                                            \
    X(key_to_attribute_unknown, 198)

namespace trelix {
namespace tb_line {
// Turns a row into a typed constant: X(shot_bc, 118) becomes inline constexpr int shot_bc = 118;
// in this namespace. It has to be constexpr because the shot reader stores these values in a
// constexpr table, and inline lets many source files include the header while sharing one
// definition. A name listed twice fails to compile as a redefinition, but a number listed twice
// compiles without a word, so check a new number against the whole list by eye.
#define TRELIX_TRACEBACK_LINE(name, line) inline constexpr int name = line;
// The expansion sits inside tb_line because names such as load, feet and vector are too general
// for the enclosing namespace; callers write tb_line::wind_velocity. Nested readers each add their
// own entry: when a wind's velocity cannot be read, the wind reader reports 93, then the shot
// reader sees the pending exception and reports shot_winds, 137, so both lines appear in one
// traceback. When editing the list, end each row but the last with a backslash, and keep its group
// labels as block comments: a line comment would swallow every row after it, because lines are
// joined before comments are removed.
TRELIX_TRACEBACK_LINES(TRELIX_TRACEBACK_LINE)
#undef TRELIX_TRACEBACK_LINE
}  // namespace tb_line
}  // namespace trelix
