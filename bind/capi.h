// The C-level interface of py_orbitalquarry_exts.bind.
//
// The module publishes twelve functions in its attribute `__pyx_capi__`, a
// dict of capsules keyed by function name; each capsule is named by the
// function's signature string below. An engine fills a TRELIX_CApi with
// trelix_import_capi() and calls through it with the interpreter lock held.
//
// Error contract: on failure a function leaves a Python exception set and
// returns its fixed failure value (null, key 0, a zero or empty record), so
// callers test PyErr_Occurred() after every call.
#pragma once

// The records hold std::vector members and the header uses inline
// variables: stop at once, with one line, rather than with pages of errors.
#if !defined(__cplusplus) || __cplusplus < 201703L
#error "py_orbitalquarry_exts/capi.h needs C++17 or later: compile with -std=c++17"
#else

#include <Python.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "base_types.h"
#include "log.h"
#include "pyref.h"

namespace trelix {

enum class TRELIX_BaseTrajData_InterpKey : int {
    TIME = 0,
    MACH = 1,
    POS_X = 2,
    POS_Y = 3,
    POS_Z = 4,
    VEL_X = 5,
    VEL_Y = 6,
    VEL_Z = 7,
};

}  // namespace trelix

// Optional arguments of TRELIX_ShotProps_from_pyobject. The tag and layout
// are fixed: engines built elsewhere fill it in. A null pointer, or count 0,
// gives engine_param 1.0.
struct __pyx_opt_args_21py_orbitalquarry_exts_4bind_TRELIX_ShotProps_from_pyobject {
    int count;            // optional values set: 0 or 1
    double engine_param;  // copied into TRELIX_ShotProps::engine_param; the core never reads it
};

namespace trelix {

using TRELIX_ShotProps_OptArgs =
    __pyx_opt_args_21py_orbitalquarry_exts_4bind_TRELIX_ShotProps_from_pyobject;

// ---- The twelve functions -----------------------------------------------------
//
// Readers take a borrowed Python object and return a core record by value,
// every number converted to the core's units on the way (ft, ft/s, in,
// grains, rad, °C, hPa: the unit objects' raw accessors), so that the engine
// flies the record without touching Python again:
//   TRELIX_ShotProps_from_pyobject   a Shot: the whole record, through the
//                                    other readers
//   TRELIX_Config_from_pyobject      the engine settings, unchanged
//   TRELIX_Atmosphere_from_pyobject  the air at the site
//   TRELIX_Coriolis_from_pyobject    the Earth's rotation (all zero for a false object)
//   TRELIX_Curve_from_pylist         a drag table (list of Mach, CD points) as
//   TRELIX_MachList_from_pylist        cubic segments and its Mach numbers
//   TRELIX_WindSock_from_pytuple     a tuple of winds, or None
// Converters make the Python objects of a result: feet_from_c (a Distance
// in feet), rad_from_c (an Angular in radians), v3d_to_vector (a Vector);
// _key_to_attribute and _attribute_to_key map an interpolation key to the
// name of a trajectory point's attribute and back.
//
// The one list of the table, in the order the module publishes it:
// X(name, pointer type, result, parameters, signature string). The
// declarations, the pointer types, TRELIX_CApi, the row table, the import
// below and the module's capsules are all derived from it. The signature
// strings are protocol: each capsule is named by its string, character for
// character.
#define TRELIX_CAPI_FUNCTIONS(X)                                                     \
    X(_key_to_attribute, TRELIX_key_to_attribute_t, PyObject*,                       \
      (TRELIX_BaseTrajData_InterpKey key),                                           \
      "PyObject *(__PYX_ENUM_CLASS_DECL trelix::TRELIX_BaseTrajData_InterpKey)")     \
    X(v3d_to_vector, TRELIX_v3d_to_vector_t, PyObject*, (const TRELIX_V3dT* v),      \
      "PyObject *(trelix::TRELIX_V3dT const *)")                                     \
    X(feet_from_c, TRELIX_feet_from_c_t, PyObject*, (double value),                  \
      "PyObject *(double)")                                                          \
    X(rad_from_c, TRELIX_rad_from_c_t, PyObject*, (double value),                    \
      "PyObject *(double)")                                                          \
    X(_attribute_to_key, TRELIX_attribute_to_key_t, TRELIX_BaseTrajData_InterpKey,   \
      (PyObject* name),                                                              \
      "__PYX_ENUM_CLASS_DECL trelix::TRELIX_BaseTrajData_InterpKey (PyObject *)")    \
    X(TRELIX_Atmosphere_from_pyobject, TRELIX_Atmosphere_from_pyobject_t,            \
      TRELIX_Atmosphere, (PyObject* atmo), "trelix::TRELIX_Atmosphere (PyObject *)") \
    X(TRELIX_Config_from_pyobject, TRELIX_Config_from_pyobject_t, TRELIX_Config,     \
      (PyObject* config), "trelix::TRELIX_Config (PyObject *)")                      \
    X(TRELIX_Coriolis_from_pyobject, TRELIX_Coriolis_from_pyobject_t,                \
      TRELIX_Coriolis, (PyObject* coriolis), "trelix::TRELIX_Coriolis (PyObject *)") \
    X(TRELIX_Curve_from_pylist, TRELIX_Curve_from_pylist_t, TRELIX_Curve,            \
      (PyObject* data_points), "trelix::TRELIX_Curve (PyObject *)")                  \
    X(TRELIX_MachList_from_pylist, TRELIX_MachList_from_pylist_t, TRELIX_MachList,   \
      (PyObject* data_points), "trelix::TRELIX_MachList (PyObject *)")               \
    X(TRELIX_ShotProps_from_pyobject, TRELIX_ShotProps_from_pyobject_t,              \
      TRELIX_ShotProps,                                                              \
      (PyObject* shot_info, TRELIX_ShotProps_OptArgs* __pyx_optional_args),          \
      "trelix::TRELIX_ShotProps (PyObject *, struct "                                \
      "__pyx_opt_args_21py_orbitalquarry_exts_4bind_TRELIX_ShotProps_from_pyobject " \
      "*__pyx_optional_args)")                                                       \
    X(TRELIX_WindSock_from_pytuple, TRELIX_WindSock_from_pytuple_t, TRELIX_WindSock, \
      (PyObject* winds), "trelix::TRELIX_WindSock (PyObject *)")

#define TRELIX_CAPI_DECLARE(name, type, result, params, signature) result name params;
TRELIX_CAPI_FUNCTIONS(TRELIX_CAPI_DECLARE)
#undef TRELIX_CAPI_DECLARE

// ---- Function pointer types and the table an engine imports -------------------

#define TRELIX_CAPI_POINTER_TYPE(name, type, result, params, signature) \
    using type = result(*) params;
TRELIX_CAPI_FUNCTIONS(TRELIX_CAPI_POINTER_TYPE)
#undef TRELIX_CAPI_POINTER_TYPE

struct TRELIX_CApi {
#define TRELIX_CAPI_MEMBER(name, type, result, params, signature) type name;
    TRELIX_CAPI_FUNCTIONS(TRELIX_CAPI_MEMBER)
#undef TRELIX_CAPI_MEMBER
};

// Keys and capsule names, in the order the module publishes them.
struct TRELIX_CApiRow {
    const char* key;
    const char* signature;
};

inline constexpr TRELIX_CApiRow TRELIX_CAPI_TABLE[] = {
#define TRELIX_CAPI_ROW(name, type, result, params, signature) {#name, signature},
    TRELIX_CAPI_FUNCTIONS(TRELIX_CAPI_ROW)
#undef TRELIX_CAPI_ROW
};

inline constexpr int TRELIX_CAPI_ROWS =
    int(sizeof TRELIX_CAPI_TABLE / sizeof TRELIX_CAPI_TABLE[0]);

// ---- Record layouts ------------------------------------------------------------
//
// Engines share the records by value with the library they load, so a header
// that differs from the installed library's (a member added, a type changed,
// an enumerator renumbered) must not pass silently: the signature strings do
// not change with layouts. The library exports its own description
// (TRELIX_record_description, from the headers it was built with) and
// trelix_import_capi() compares it with the description of the headers the
// engine was compiled against.

// Raised with every incompatible change of the table, the records or their
// description. TRELIX_Layout's three members keep their places in every
// version, so that the version is read before anything else.
#define TRELIX_CAPI_VERSION 2

// Names of the types of members and enumerations, fixed at compile time: a
// fundamental type by kind and width, a record, enumeration or sequence by
// the name given below (a member of a type without one does not compile).
template <typename T>
struct TRELIX_TypeName;

template <typename T>
constexpr const char* trelix_type_name() {
    if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_floating_point_v<T>) {
        return sizeof(T) == sizeof(float) ? "float"
               : sizeof(T) == sizeof(double) ? "double"
                                             : "long double";
    } else if constexpr (std::is_integral_v<T>) {
        constexpr bool s = std::is_signed_v<T>;
        return sizeof(T) == 1   ? (s ? "int8" : "uint8")
               : sizeof(T) == 2 ? (s ? "int16" : "uint16")
               : sizeof(T) == 4 ? (s ? "int32" : "uint32")
                                : (s ? "int64" : "uint64");
    } else if constexpr (std::is_pointer_v<T>) {
        return "pointer";
    } else {
        return TRELIX_TypeName<T>::value;
    }
}

// What a record's own line says of its type: an enumeration's underlying
// type, "struct" for the others.
template <typename T>
constexpr const char* trelix_record_type_name() {
    if constexpr (std::is_enum_v<T>) {
        return trelix_type_name<std::underlying_type_t<T>>();
    } else {
        return "struct";
    }
}

// The three kinds of line of a description.
inline constexpr int TRELIX_LAYOUT_IS_RECORD = 0;
inline constexpr int TRELIX_LAYOUT_IS_MEMBER = 1;
inline constexpr int TRELIX_LAYOUT_IS_ENUMERATOR = 2;

// One line of a description: a member (offset, size and type), an
// enumerator (its value) or, after its members or enumerators, a record or
// enumeration itself (size, alignment and trelix_record_type_name).
struct TRELIX_LayoutEntry {
    const char* record;
    const char* member;    // the member or enumerator; null for the record itself
    const char* type;
    std::size_t size;
    std::size_t position;  // offset of the member, alignment of the record
    long long value;       // value of the enumerator
    int kind;              // TRELIX_LAYOUT_IS_*
};

struct TRELIX_Layout {
    int capi_version;
    int count;
    const TRELIX_LayoutEntry* entries;
};

// Every record and enumeration an engine exchanges with the library: R(type)
// after M(record, member) for each member of a record or V(enum, name) for
// each enumerator of an enumeration, in declaration order. The log levels
// are here too: engines log through the library's trelix::log.
#define TRELIX_RECORD_LAYOUTS(R, M, V)                                               \
    M(TRELIX_V3dT, x) M(TRELIX_V3dT, y) M(TRELIX_V3dT, z) R(TRELIX_V3dT)             \
    M(TRELIX_Config, cStepMultiplier) M(TRELIX_Config, cZeroFindingAccuracy)         \
    M(TRELIX_Config, cMinimumVelocity) M(TRELIX_Config, cMaximumDrop)                \
    M(TRELIX_Config, cMaxIterations) M(TRELIX_Config, cGravityConstant)              \
    M(TRELIX_Config, cMinimumAltitude) R(TRELIX_Config)                              \
    V(TRELIX_TrajFlag, TRELIX_TRAJ_FLAG_NONE) V(TRELIX_TrajFlag, TRELIX_TRAJ_FLAG_ZERO_UP) \
    V(TRELIX_TrajFlag, TRELIX_TRAJ_FLAG_ZERO_DOWN) V(TRELIX_TrajFlag, TRELIX_TRAJ_FLAG_MACH) \
    V(TRELIX_TrajFlag, TRELIX_TRAJ_FLAG_RANGE) V(TRELIX_TrajFlag, TRELIX_TRAJ_FLAG_APEX) \
    R(TRELIX_TrajFlag)                                                               \
    V(TRELIX_BaseTrajData_InterpKey, TIME) V(TRELIX_BaseTrajData_InterpKey, MACH)    \
    V(TRELIX_BaseTrajData_InterpKey, POS_X) V(TRELIX_BaseTrajData_InterpKey, POS_Y)  \
    V(TRELIX_BaseTrajData_InterpKey, POS_Z) V(TRELIX_BaseTrajData_InterpKey, VEL_X)  \
    V(TRELIX_BaseTrajData_InterpKey, VEL_Y) V(TRELIX_BaseTrajData_InterpKey, VEL_Z)  \
    R(TRELIX_BaseTrajData_InterpKey)                                                 \
    V(TRELIX_LogLevel, NOTSET) V(TRELIX_LogLevel, DEBUG) V(TRELIX_LogLevel, INFO)    \
    V(TRELIX_LogLevel, WARNING) V(TRELIX_LogLevel, ERROR) V(TRELIX_LogLevel, CRITICAL) \
    R(TRELIX_LogLevel)                                                               \
    M(TRELIX_Atmosphere, _t0) M(TRELIX_Atmosphere, _a0) M(TRELIX_Atmosphere, _p0)    \
    M(TRELIX_Atmosphere, _mach) M(TRELIX_Atmosphere, density_ratio)                  \
    M(TRELIX_Atmosphere, cLowestTempC) R(TRELIX_Atmosphere)                          \
    M(TRELIX_CurvePoint, a) M(TRELIX_CurvePoint, b) M(TRELIX_CurvePoint, c)          \
    M(TRELIX_CurvePoint, d) R(TRELIX_CurvePoint)                                     \
    R(TRELIX_Curve) R(TRELIX_MachList)                                               \
    M(TRELIX_Wind, velocity) M(TRELIX_Wind, direction_from)                          \
    M(TRELIX_Wind, until_distance) M(TRELIX_Wind, MAX_DISTANCE_FEET) R(TRELIX_Wind)  \
    R(TRELIX_WindList)                                                               \
    M(TRELIX_WindSock, winds) M(TRELIX_WindSock, current)                            \
    M(TRELIX_WindSock, next_range) M(TRELIX_WindSock, last_vector_cache)             \
    R(TRELIX_WindSock)                                                               \
    M(TRELIX_Coriolis, sin_lat) M(TRELIX_Coriolis, cos_lat) M(TRELIX_Coriolis, sin_az) \
    M(TRELIX_Coriolis, cos_az) M(TRELIX_Coriolis, range_east)                        \
    M(TRELIX_Coriolis, range_north) M(TRELIX_Coriolis, cross_east)                   \
    M(TRELIX_Coriolis, cross_north) M(TRELIX_Coriolis, flat_fire_only)               \
    M(TRELIX_Coriolis, muzzle_velocity_fps) R(TRELIX_Coriolis)                       \
    M(TRELIX_ShotProps, bc) M(TRELIX_ShotProps, look_angle) M(TRELIX_ShotProps, twist) \
    M(TRELIX_ShotProps, length) M(TRELIX_ShotProps, diameter)                        \
    M(TRELIX_ShotProps, weight) M(TRELIX_ShotProps, barrel_elevation)                \
    M(TRELIX_ShotProps, barrel_azimuth) M(TRELIX_ShotProps, sight_height)            \
    M(TRELIX_ShotProps, cant_cosine) M(TRELIX_ShotProps, cant_sine)                  \
    M(TRELIX_ShotProps, altitude) M(TRELIX_ShotProps, engine_param)                  \
    M(TRELIX_ShotProps, muzzle_velocity) M(TRELIX_ShotProps, stability_coefficient)  \
    M(TRELIX_ShotProps, curve) M(TRELIX_ShotProps, mach_list) M(TRELIX_ShotProps, atmo) \
    M(TRELIX_ShotProps, coriolis) M(TRELIX_ShotProps, wind_sock)                     \
    M(TRELIX_ShotProps, traj_flags) R(TRELIX_ShotProps)                              \
    M(TRELIX_ShotProps_OptArgs, count) M(TRELIX_ShotProps_OptArgs, engine_param)     \
    R(TRELIX_ShotProps_OptArgs)

// The type of TRELIX_WindSock::winds, named for its line above.
using TRELIX_WindList = std::vector<TRELIX_Wind>;

// Every record, enumeration and sequence of the list is named by its own name.
#define TRELIX_LAYOUT_TYPE_NAME(type)                                 \
    template <>                                                       \
    struct TRELIX_TypeName<type> {                                    \
        static constexpr const char* value = #type;                   \
    };
#define TRELIX_LAYOUT_NO_NAME(type, name)
TRELIX_RECORD_LAYOUTS(TRELIX_LAYOUT_TYPE_NAME, TRELIX_LAYOUT_NO_NAME, TRELIX_LAYOUT_NO_NAME)
#undef TRELIX_LAYOUT_NO_NAME
#undef TRELIX_LAYOUT_TYPE_NAME

#define TRELIX_LAYOUT_RECORD(type)                                                   \
    {#type, nullptr, trelix_record_type_name<type>(), sizeof(type), alignof(type), 0, \
     TRELIX_LAYOUT_IS_RECORD},
#define TRELIX_LAYOUT_MEMBER(type, name)                                             \
    {#type, #name, trelix_type_name<decltype(type::name)>(), sizeof(type::name),     \
     offsetof(type, name), 0, TRELIX_LAYOUT_IS_MEMBER},
// An enumerator's line has its value only: the enumeration's own line
// has the size and underlying type.
#define TRELIX_LAYOUT_ENUMERATOR(type, name) \
    {#type, #name, "", 0, 0, static_cast<long long>(type::name), TRELIX_LAYOUT_IS_ENUMERATOR},

// The library's description, from the headers it was built with. (Named
// anew with C-API version 2, whose lines are longer: an engine built for
// version 1 fails to load for want of the old name instead of misreading
// these lines.)
const TRELIX_Layout* TRELIX_record_description();

// Sets an ImportError naming the C-API versions when the engine's
// (TRELIX_CAPI_VERSION) and the library's differ, or else the first entry in
// which the engine's description (`ours`) and the library's (`theirs`)
// differ, and returns -1; returns 0 when they agree.
inline int trelix_compare_layouts(const TRELIX_LayoutEntry* ours, int count,
                                  const TRELIX_Layout& theirs) {
    if (theirs.capi_version != TRELIX_CAPI_VERSION) {
        PyErr_Format(PyExc_ImportError,
                     "py_orbitalquarry_exts.bind: this module was compiled against C-API version "
                     "%d but the installed library has C-API version %d; rebuild this module "
                     "against the installed py_orbitalquarry_exts",
                     TRELIX_CAPI_VERSION, theirs.capi_version);
        return -1;
    }
    auto same_name = [](const TRELIX_LayoutEntry& a, const TRELIX_LayoutEntry& b) {
        return a.kind == b.kind && std::strcmp(a.record, b.record) == 0 &&
               (a.member == nullptr ? b.member == nullptr
                                    : b.member != nullptr && std::strcmp(a.member, b.member) == 0);
    };
    auto same_shape = [](const TRELIX_LayoutEntry& a, const TRELIX_LayoutEntry& b) {
        return a.size == b.size && a.position == b.position && a.value == b.value &&
               std::strcmp(a.type, b.type) == 0;
    };
    auto describe = [](const TRELIX_LayoutEntry* e, char* text, std::size_t size) {
        if (e == nullptr) {
            std::snprintf(text, size, "absent");
        } else if (e->kind == TRELIX_LAYOUT_IS_ENUMERATOR) {
            std::snprintf(text, size, "value %lld", e->value);
        } else if (e->kind == TRELIX_LAYOUT_IS_MEMBER) {
            std::snprintf(text, size, "offset %zu, size %zu, type %s", e->position, e->size,
                          e->type);
        } else if (std::strcmp(e->type, "struct") == 0) {
            std::snprintf(text, size, "size %zu, alignment %zu", e->size, e->position);
        } else {
            std::snprintf(text, size, "size %zu, alignment %zu, type %s", e->size, e->position,
                          e->type);
        }
    };
    auto find = [&](const TRELIX_LayoutEntry* entries, int size, const TRELIX_LayoutEntry* e) {
        for (int j = 0; j < size; ++j) {
            if (same_name(entries[j], *e)) {
                return &entries[j];
            }
        }
        return static_cast<const TRELIX_LayoutEntry*>(nullptr);
    };
    const int n = count > theirs.count ? count : theirs.count;
    for (int i = 0; i < n; ++i) {
        const TRELIX_LayoutEntry* a = i < count ? &ours[i] : nullptr;
        const TRELIX_LayoutEntry* b = i < theirs.count ? &theirs.entries[i] : nullptr;
        if (a && b && same_name(*a, *b) && same_shape(*a, *b)) {
            continue;
        }
        // Name the engine's entry, unless the library has it too, unchanged,
        // elsewhere: then the library's entry here is the one that differs.
        const TRELIX_LayoutEntry* named = a;
        const TRELIX_LayoutEntry* moved = a ? find(theirs.entries, theirs.count, a) : nullptr;
        if (a == nullptr || (moved && b && same_shape(*moved, *a))) {
            named = b;
        }
        const TRELIX_LayoutEntry* other = find(theirs.entries, theirs.count, named);
        a = find(ours, count, named);
        char mine[160];
        char installed[160];
        describe(a, mine, sizeof mine);
        describe(other, installed, sizeof installed);
        PyErr_Format(PyExc_ImportError,
                     "py_orbitalquarry_exts.bind record layout mismatch at %s%s%s: %s in the "
                     "headers this module was compiled against (C-API version %d), %s in the "
                     "installed library (C-API version %d); rebuild this module against the "
                     "installed py_orbitalquarry_exts",
                     named->record, named->member ? "." : "", named->member ? named->member : "",
                     mine, TRELIX_CAPI_VERSION, installed, theirs.capi_version);
        return -1;
    }
    return 0;
}

// Imports py_orbitalquarry_exts.bind and fills `api` from its __pyx_capi__.
// Returns 0 on success; -1 with a Python exception set, leaving `api`
// untouched: ImportError when the records' layouts or the C-API version
// differ from this header's or a function is missing from the table,
// TypeError when its capsule carries another signature than this header's.
inline int trelix_import_capi(TRELIX_CApi* api) {
    static const char* const module_name = "py_orbitalquarry_exts.bind";
    PyRef module(PyImport_ImportModule(module_name));
    if (!module) {
        return -1;
    }
    // Built here, from this engine's headers; automatic storage, so no copy
    // of it can be shared with the library's through symbol resolution.
    const TRELIX_LayoutEntry compiled[] = {
        TRELIX_RECORD_LAYOUTS(TRELIX_LAYOUT_RECORD, TRELIX_LAYOUT_MEMBER,
                              TRELIX_LAYOUT_ENUMERATOR)};
    if (trelix_compare_layouts(compiled, int(sizeof compiled / sizeof compiled[0]),
                               *TRELIX_record_description()) < 0) {
        return -1;
    }
    PyRef table(PyObject_GetAttrString(module.get(), "__pyx_capi__"));
    if (!table) {
        return -1;
    }
    if (!PyDict_Check(table.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__pyx_capi__ is not a dict (got %.200s)",
                     module_name, Py_TYPE(table.get())->tp_name);
        return -1;
    }
    void* slots[TRELIX_CAPI_ROWS];
    for (int i = 0; i < TRELIX_CAPI_ROWS; ++i) {
        const TRELIX_CApiRow& row = TRELIX_CAPI_TABLE[i];
        PyRef key(PyUnicode_FromString(row.key));
        if (!key) {
            return -1;
        }
        // Borrowed; the table keeps it alive while we read it.
        PyObject* capsule = PyDict_GetItemWithError(table.get(), key.get());
        if (capsule == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ImportError,
                             "%.200s does not export expected C function %.200s",
                             module_name, row.key);
            }
            return -1;
        }
        // A capsule without a name reports null and sets no error.
        const char* name = nullptr;
        if (PyCapsule_CheckExact(capsule)) {
            name = PyCapsule_GetName(capsule);
            if (name == nullptr && PyErr_Occurred()) {
                return -1;
            }
        }
        if (name == nullptr || std::strcmp(name, row.signature) != 0) {
            if (PyCapsule_CheckExact(capsule)) {
                PyErr_Format(PyExc_TypeError,
                             "C function %.200s.%.200s has wrong signature "
                             "(expected %.500s, got %.500s)",
                             module_name, row.key, row.signature,
                             name != nullptr ? name : "(none)");
            } else {
                PyErr_Format(PyExc_TypeError,
                             "C function %.200s.%.200s has wrong signature "
                             "(expected %.500s, got %.200s object)",
                             module_name, row.key, row.signature,
                             Py_TYPE(capsule)->tp_name);
            }
            return -1;
        }
        slots[i] = PyCapsule_GetPointer(capsule, row.signature);
        if (slots[i] == nullptr) {
            return -1;
        }
    }
    // The slots are in table order, so each goes to the member of its row.
    int row = 0;
#define TRELIX_CAPI_ASSIGN(name, type, result, params, signature) \
    api->name = reinterpret_cast<type>(slots[row++]);
    TRELIX_CAPI_FUNCTIONS(TRELIX_CAPI_ASSIGN)
#undef TRELIX_CAPI_ASSIGN
    return 0;
}

}  // namespace trelix

#endif  // C++17
