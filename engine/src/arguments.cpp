// The readers of the calls' Python arguments (arguments.h).
#include "arguments.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>

#include "checks.h"
#include "lockstep.h"
#include "pyref.h"
#include "threads.h"

namespace engine {

using trelix::PyRef;
using trelix::TRELIX_BaseTrajData_InterpKey;

namespace {

// A requested value in the key's unit: feet for positions, ft/s for
// velocities, seconds or Mach as given.
bool request_value(PyObject* item, TRELIX_BaseTrajData_InterpKey key, const char* what,
                   double& out) {
    // A plain 100 asked of POS_X has no _feet to read and is taken as 100 feet already. Keys
    // outside the positions and velocities get a null accessor, so number_from never looks for a
    // unit on them.
    switch (key) {
        case TRELIX_BaseTrajData_InterpKey::POS_X:
        case TRELIX_BaseTrajData_InterpKey::POS_Y:
        case TRELIX_BaseTrajData_InterpKey::POS_Z:
            return number_from(item, "_feet", what, out);
        case TRELIX_BaseTrajData_InterpKey::VEL_X:
        case TRELIX_BaseTrajData_InterpKey::VEL_Y:
        case TRELIX_BaseTrajData_InterpKey::VEL_Z:
            return number_from(item, "_fps", what, out);
        default:
            return number_from(item, nullptr, what, out);
    }
}

// What a value read through `accessor` may also be, for messages.
const char* unit_kind(const char* accessor) {
    // The phrase is appended straight after "must be a number", hence its leading space: a str
    // given for a position reads "at[0] must be a number or a Distance, got str". An accessor not
    // known here adds nothing.
    if (accessor == nullptr) {
        return "";
    }
    if (std::strcmp(accessor, "_feet") == 0) {
        return " or a Distance";
    }
    if (std::strcmp(accessor, "_fps") == 0) {
        return " or a Velocity";
    }
    return std::strcmp(accessor, "_rad") == 0 ? " or an Angular" : "";
}

// One number a dict may hold, and where it goes.
struct Entry {
    const char* name;
    const char* accessor;  // as for number_from
    // Written only when the dict holds this name, so an entry left out keeps whatever value the
    // caller's struct already had.
    double* out;
};

// True when `obj` is null or a str; else false with TypeError naming it.
bool optional_text(PyObject* obj, const char* what) {
    if (obj == nullptr || PyUnicode_Check(obj)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(obj)->tp_name);
    return false;
}

// Reads the entries of the dict `dict` into their places: each a finite
// number. `what` names the dict in messages ("spreads", "variations[3]");
// an entry that is not listed is a ValueError. The items are copied first,
// as reading a value runs Python code that could change the dict.
bool read_entries(PyObject* dict, const std::string& what, std::initializer_list<Entry> entries) {
    // An empty dict is valid and changes nothing; leaving here also saves building the list of
    // items.
    if (PyDict_GET_SIZE(dict) == 0) {
        return true;
    }
    // The list owns its pairs, and the pairs own their keys and values, so the borrowed pointers
    // taken below stay valid even if a value's accessor or __float__ empties the dict.
    PyRef items(PyDict_Items(dict));
    if (!items) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        const Entry* entry = nullptr;
        for (const Entry& e : entries) {
            // A key that is not a str matches no entry and so ends in the unknown-entry error
            // below. The type check has to come first, as the comparison accepts only str objects.
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, e.name) == 0) {
                entry = &e;
            }
        }
        if (entry == nullptr) {
            std::string known;
            for (const Entry& e : entries) {
                known += (known.empty() ? "" : ", ") + std::string(e.name);
            }
            PyErr_Format(PyExc_ValueError, "%s has an unknown entry %R (known: %s)",
                         what.c_str(), key, known.c_str());
            return false;
        }
        // Gives the full path for messages, such as spreads[bc] or variations[3][wind_speed], so
        // that the user sees which number was refused.
        const std::string name = what + "[" + entry->name + "]";
        double value = 0.0;
        if (!number_from(PyTuple_GET_ITEM(pair, 1), entry->accessor, name.c_str(), value)) {
            return false;
        }
        // number_from has already refused NaN, so this catches the infinities. Entries read before
        // a failing one have been stored by then: on false the caller must discard the whole
        // struct.
        if (!std::isfinite(value)) {
            PyErr_Format(PyExc_ValueError, "%s must be finite, got %s", name.c_str(),
                         text(value).c_str());
            return false;
        }
        *entry->out = value;
    }
    return true;
}

}  // namespace

// For arguments that the format leaves optional but a given call needs. It raises the same
// TypeError as parse_call does for a missing one; position counts from 1.
bool required(PyObject* obj, const char* function, const char* name, int position) {
    if (obj != nullptr) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", function, name,
                 position);
    return false;
}

// Sorts a call's arguments into the PyObject* places passed after keywords, one place per keyword
// and in the same order. The format must hold a colon followed by the function's name, and
// keywords must end with a null pointer; neither is checked here. Nothing is written to the places
// until the whole call has been accepted.
bool parse_call(PyObject* args, PyObject* kwargs, const char* format,
                const char* const* keywords, ...) {
    const char* function = std::strchr(format, ':') + 1;
    Py_ssize_t count = 0;
    while (keywords[count] != nullptr) {
        ++count;
    }
    // Every entry of the format is an object ("O"), those before '|'
    // required: the arguments go straight to their places, which is all
    // CPython's parser would do here, at a fraction of its cost per call.
    constexpr Py_ssize_t kMost = 16;
    const char* bar = std::strchr(format, '|');
    // Counts the letters before the bar, or before the colon when there is no bar. "OO|O:fire"
    // gives 2 required of 3, and "OO:fire" gives 2 of 2. A bar after the colon would belong to the
    // name and is ignored.
    const Py_ssize_t required =
        bar != nullptr && bar < function ? bar - format : function - 1 - format;
    // Guards the fixed array below as well as the format: more than kMost keywords would write
    // past the end of found. This is a mistake in the calling C++ code, hence SystemError and not
    // TypeError.
    if (count > kMost || std::count(format, function - 1, 'O') != count) {
        PyErr_Format(PyExc_SystemError, "%s(): the format and the keywords do not match",
                     function);
        return false;
    }
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function,
                     count, given);
        return false;
    }
    // Starts as all nulls, and null means "not given" in the checks and in the final copy.
    PyObject* found[kMost] = {};
    for (Py_ssize_t i = 0; i < given; ++i) {
        found[i] = PyTuple_GET_ITEM(args, i);
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (kwargs != nullptr && PyDict_Next(kwargs, &position, &key, &value)) {
        Py_ssize_t i = 0;
        while (i < count && !(PyUnicode_Check(key) &&
                              PyUnicode_CompareWithASCIIString(key, keywords[i]) == 0)) {
            ++i;
        }
        // The search ran through all the keywords without a match, which is also where a key that
        // is not a str ends up.
        if (i == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R",
                         function, key);
            return false;
        }
        // Positional arguments fill the first places, so a keyword whose index is below their
        // number names one already taken: with two positional arguments, a keyword for index 1 is
        // a duplicate.
        if (i < given) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         function, keywords[i]);
            return false;
        }
        found[i] = value;
    }
    // Runs after both passes, since a required argument may come by position or by keyword. The
    // position shown counts from 1.
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (found[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)",
                         function, keywords[i], i + 1);
            return false;
        }
    }
    // Borrowed references, as "O" gives; an optional object not given is
    // left as it was.
    va_list objects;
    va_start(objects, keywords);
    for (Py_ssize_t i = 0; i < count; ++i) {
        // The place is taken from the list even when nothing was given for it; skipping that step
        // would shift all later arguments by one.
        PyObject** place = va_arg(objects, PyObject**);
        if (found[i] != nullptr) {
            *place = found[i];
        }
    }
    va_end(objects);
    return true;
}

// Turns a Python value into a double, through its unit accessor when it has one. NaN is refused
// but infinity passes, so callers that need a finite number check for it themselves. The item must
// not be null, and out may already be overwritten when the result is false.
bool number_from(PyObject* item, const char* accessor, const char* what, double& out) {
    // Owns what the accessor returned. From then on item points into it, so it has to live until
    // the end of the function.
    PyRef raw;
    // A plain float or int has no accessor: asking for one would raise and
    // clear an AttributeError, the dearest part of reading a number.
    if (accessor != nullptr && !PyFloat_CheckExact(item) && !PyLong_CheckExact(item)) {
        // One read of the accessor: a missing one means a plain number.
        raw.reset(PyObject_GetAttrString(item, accessor));
        if (raw) {
            item = raw.get();
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            // Only a missing attribute means "no unit here". Any other exception comes from an
            // accessor that ran and failed, and is passed on rather than hidden by reading the
            // object as a plain number.
            PyErr_Clear();
        } else {
            return false;
        }
    }
    // Something with no number in it at all is refused here, by name; the
    // errors of a conversion that runs (a raising __float__) stay its own.
    const PyNumberMethods* number = Py_TYPE(item)->tp_as_number;
    // A float subclass passes at once; other types need __float__ or __index__, which are the two
    // slots PyFloat_AsDouble can use. A str has neither and gets the message with the argument's
    // name.
    if (!PyFloat_Check(item) &&
        (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr))) {
        PyErr_Format(PyExc_TypeError, "%s must be a number%s, got %.100s", what,
                     unit_kind(accessor), Py_TYPE(item)->tp_name);
        return false;
    }
    out = PyFloat_AsDouble(item);
    // -1.0 is both a legal value and the error mark of PyFloat_AsDouble; only the pending
    // exception tells them apart.
    if (out == -1.0 && PyErr_Occurred()) {
        return false;
    }
    if (std::isnan(out)) {
        PyErr_Format(PyExc_ValueError, "%s must not be NaN", what);
        return false;
    }
    return true;
}

// An argument not given means 1.0, which leaves the drag curve unscaled. Zero is allowed; negative
// and infinite factors are refused here, and NaN already in number_from.
bool read_drag_factor(PyObject* obj, double& drag_factor) {
    drag_factor = 1.0;
    if (obj == nullptr) {
        return true;
    }
    if (!number_from(obj, nullptr, "drag_factor", drag_factor)) {
        return false;
    }
    if (drag_factor >= 0.0 && std::isfinite(drag_factor)) {
        return true;
    }
    PyErr_Format(PyExc_ValueError, "drag_factor must be a finite number >= 0, got %s",
                 text(drag_factor).c_str());
    return false;
}

// Any Python object will do, judged by its truth value; one not given is false. PyObject_IsTrue
// returns -1 when the object's own test raises, which leaves flag false and makes the read fail.
bool read_flag(PyObject* obj, bool& flag) {
    const int truth = obj == nullptr ? 0 : PyObject_IsTrue(obj);
    flag = truth > 0;
    return truth >= 0;
}

// Returns a new reference to a tuple, or null with an exception set. Working on a tuple keeps the
// length and the items fixed while the callers run Python code on each item.
PyObject* items_of(PyObject* obj, const char* message) {
    // These types can all be iterated, so without this test "100" would be read as three
    // one-character items and a dict as its keys.
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) ||
        PyDict_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s, got %.100s", message, Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    // An exact tuple cannot change, so it is shared with one more reference instead of copied.
    if (PyTuple_CheckExact(obj)) {
        return Py_NewRef(obj);
    }
    // PySequence_Fast takes a finished message, not a format, so the type name is joined on
    // beforehand. It uses the message only when the object cannot be iterated; an iterator that
    // fails midway keeps its own error.
    const std::string refused = std::string(message) + ", got " + Py_TYPE(obj)->tp_name;
    PyRef fast(PySequence_Fast(obj, refused.c_str()));
    return fast ? PySequence_Tuple(fast.get()) : nullptr;
}

// Reads what to look up (the key, POS_X when not given) and where (the values, in the key's unit
// and in the caller's order). The values are neither sorted nor stripped of duplicates, and an
// empty sequence gives an empty list.
bool read_request(PyObject* key_obj, PyObject* at_obj, Request& request) {
    if (!optional_text(key_obj, "key")) {
        return false;
    }
    const TRELIX_BaseTrajData_InterpKey key =
        key_obj == nullptr ? TRELIX_BaseTrajData_InterpKey::POS_X : api._attribute_to_key(key_obj);
    // The returned key cannot show failure, because the reader hands back an ordinary key along
    // with the exception. The error indicator has to be checked before the key is used.
    if (PyErr_Occurred()) {
        return false;
    }
    PyRef key_name(api._key_to_attribute(key));
    if (!key_name) {
        return false;
    }
    const char* name = PyUnicode_AsUTF8(key_name.get());
    if (name == nullptr) {
        return false;
    }
    request.key = key;
    request.name = name;

    PyRef at(items_of(at_obj, "'at' must be a sequence of values"));
    if (!at) {
        return false;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(at.get());
    // Drops values left from an earlier use of the same Request, which would otherwise be answered
    // again.
    request.values.clear();
    for (Py_ssize_t i = 0; i < count; ++i) {
        double value = 0.0;
        const std::string what = "at[" + std::to_string(i) + "]";
        if (!request_value(PyTuple_GET_ITEM(at.get(), i), key, what.c_str(), value)) {
            return false;
        }
        // Only distance along x and time are refused below zero; height, windage and the velocity
        // components can be negative.
        if (value < 0.0 && (key == TRELIX_BaseTrajData_InterpKey::POS_X ||
                            key == TRELIX_BaseTrajData_InterpKey::TIME)) {
            PyErr_Format(PyExc_ValueError, "requested %U values must not be negative, got %s",
                         key_name.get(), text(value).c_str());
            return false;
        }
        request.values.push_back(value);
    }
    return true;
}

bool read_zero_distance(PyObject* distance_obj, double& zero_feet) {
    if (!number_from(distance_obj, "_feet", "zero_distance", zero_feet)) {
        return false;
    }
    // Written as a negated comparison so that anything not greater than zero fails, zero included.
    // Infinity passes that comparison and needs its own test.
    if (!(zero_feet > 0.0) || !std::isfinite(zero_feet)) {
        PyErr_Format(PyExc_ValueError, "zero distance must be positive, got %s ft",
                     text(zero_feet).c_str());
        return false;
    }
    return true;
}

// ---- Calls' options -------------------------------------------------------------------

bool read_stepping(PyObject* method_obj, PyObject* tolerance_obj, Stepping& stepping) {
    // The method is settled before the tolerance is looked at, because whether a tolerance is
    // allowed depends on it.
    stepping.method = Method::ADAPTIVE;
    if (!optional_text(method_obj, "method")) {
        return false;
    }
    if (method_obj != nullptr) {
        if (PyUnicode_CompareWithASCIIString(method_obj, "rk4") == 0) {
            stepping.method = Method::RK4;
        } else if (PyUnicode_CompareWithASCIIString(method_obj, "adaptive") != 0) {
            PyErr_Format(PyExc_ValueError, "method must be 'adaptive' or 'rk4', got %R",
                         method_obj);
            return false;
        }
    }
    stepping.tolerance = kDefaultTolerance;
    // None counts as not given, so method='rk4' with tolerance=None is accepted, while 'rk4' with
    // a number is refused below.
    if (tolerance_obj != nullptr && tolerance_obj != Py_None) {
        const double tolerance = PyFloat_AsDouble(tolerance_obj);
        if (tolerance == -1.0 && PyErr_Occurred()) {
            return false;
        }
        // NaN fails every comparison, so the negated form refuses it together with zero and
        // negative numbers.
        if (!(tolerance > 0.0) || !std::isfinite(tolerance)) {
            PyErr_Format(PyExc_ValueError, "tolerance must be a finite number > 0, got %s",
                         text(tolerance).c_str());
            return false;
        }
        if (stepping.method == Method::RK4) {
            PyErr_SetString(PyExc_ValueError,
                            "tolerance is the step control of method='adaptive'; method='rk4' "
                            "steps by the config's cStepMultiplier: give one or the other");
            return false;
        }
        stepping.tolerance = tolerance;
    }
    return true;
}


// Builds a bit mask with bit f set for the field at index f of names: fields 0 and 3 give 1 + 8 =
// 9. Not given or None selects all fields, whereas an empty sequence selects none. Order and
// repeats do not matter.
bool read_fields(PyObject* fields_obj, unsigned& mask) {
    mask = kAllRowFields;
    if (fields_obj == nullptr || fields_obj == Py_None) {
        return true;
    }
    // A str is iterable too, so a single field name passed bare would otherwise be taken letter by
    // letter and fail with a puzzling message.
    if (PyUnicode_Check(fields_obj)) {
        PyErr_SetString(PyExc_TypeError, "fields must be a sequence of field names, not a str");
        return false;
    }
    PyRef iterator(PyObject_GetIter(fields_obj));
    if (!iterator) {
        return false;
    }
    mask = 0;
    while (PyRef item{PyIter_Next(iterator.get())}) {
        if (!PyUnicode_Check(item.get())) {
            PyErr_Format(PyExc_TypeError, "row field names must be str, not %.200s",
                         Py_TYPE(item.get())->tp_name);
            return false;
        }
        unsigned f = 0;
        while (f < kRowFields && PyUnicode_Compare(item.get(), names[f]) != 0) {
            ++f;
        }
        if (f == kRowFields) {
            // PyUnicode_Compare returns -1 both for "less than" and for an error, so a failed
            // comparison also runs to the end of the loop. A pending exception must be kept here,
            // not replaced by "unknown row field".
            if (PyErr_Occurred()) {
                return false;
            }
            PyErr_Format(PyExc_ValueError, "unknown row field %R", item.get());
            return false;
        }
        mask |= 1u << f;
    }
    // PyIter_Next returns null at the end and on failure alike; only the error indicator shows
    // that the iterator broke off early and the mask is incomplete.
    return !PyErr_Occurred();
}

// Fills shot.props and shot.config through the API table, then checks them together. Both readers
// return an empty or partial record on failure, so the indicator is tested after each call and
// before the next.
bool read_shot(PyObject* shot_obj, PyObject* config_obj, double drag_factor, Shot& shot) {
    // The optional value of the shot reader is handed to engines unchanged;
    // this engine takes it as a multiplier of the drag curve.
    trelix::TRELIX_ShotProps_OptArgs options{1, drag_factor};
    // The count of 1 in options tells the reader that a value is present; with a count of 0 it
    // would use its own default of 1.0 and the drag factor would be lost.
    shot.props = api.TRELIX_ShotProps_from_pyobject(shot_obj, &options);
    if (PyErr_Occurred()) {
        return false;
    }
    shot.config = api.TRELIX_Config_from_pyobject(config_obj);
    if (PyErr_Occurred()) {
        return false;
    }
    std::string error;
    if (!check_shot(shot, error)) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return false;
    }
    // Comes after the check, so the step is derived only from a config that check_shot accepted.
    // It is set whichever method was chosen.
    shot.stepping.time_step = kBaseTimeStep * shot.config.cStepMultiplier;
    return true;
}

// Only validates: the record is dropped afterwards, and a caller that needs its values has to read
// the config again.
bool read_config(PyObject* config_obj) {
    const trelix::TRELIX_Config config = api.TRELIX_Config_from_pyobject(config_obj);
    if (PyErr_Occurred()) {
        return false;
    }
    std::string error;
    if (!check_config(config, error)) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return false;
    }
    return true;
}

// ---- Batches ---------------------------------------------------------------------------

bool read_variation(PyObject* dict, Py_ssize_t index, Variation& v) {
    // The index is the item's place in the batch counted from 0, so the fourth dict is called
    // variations[3].
    const std::string what = "variations[" + std::to_string(index) + "]";
    if (!PyDict_Check(dict)) {
        PyErr_Format(PyExc_TypeError, "%s must be a dict, got %.100s", what.c_str(),
                     Py_TYPE(dict)->tp_name);
        return false;
    }
    return read_entries(dict, what,
                        {{"muzzle_velocity", "_fps", &v.muzzle_velocity},
                         {"bc", nullptr, &v.bc},
                         {"barrel_elevation", "_rad", &v.barrel_elevation},
                         {"wind_speed", "_fps", &v.wind_speed},
                         {"wind_direction", "_rad", &v.wind_direction}});
}

namespace {

// An int argument, not a bool (a flag is no count, nor a seed): its value
// as a long long, or with `overflow` the sign of one beyond that range.
// TypeError "<name> must be <kind>, got <type>" for anything else.
bool read_int(PyObject* obj, const char* name, const char* kind, long long& value,
              int& overflow) {
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be %s, got %.100s", name, kind,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    // A number out of range is not an exception here: overflow becomes 1 or -1 and value is -1.
    // Callers must look at overflow before they trust value.
    value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    return !(value == -1 && PyErr_Occurred());
}

}  // namespace

// Not given or None leaves count as it was, so the caller must put the default there first. On
// failure count is likewise untouched.
bool read_count(PyObject* obj, const CountRule& rule, int& count) {
    if (obj == nullptr || obj == Py_None) {
        return true;
    }
    long long value = 0;
    int overflow = 0;
    if (!read_int(obj, rule.name, "an int or None", value, overflow)) {
        return false;
    }
    // The whole value is checked, before it is narrowed to an int.
    if (overflow == 0 && value >= rule.low && value <= rule.high &&
        (rule.allowed == nullptr || rule.allowed(static_cast<int>(value)))) {
        // The cast cannot lose anything now, as low and high are ints. Narrowing first would let
        // 2**32 + 4 pass as 4.
        count = static_cast<int>(value);
        return true;
    }
    if (rule.shown != nullptr) {
        PyErr_Format(PyExc_ValueError, "%s must be %s, got %S", rule.name, rule.shown, obj);
    } else {
        PyErr_Format(PyExc_ValueError, "%s must be from %d to %d, got %S", rule.name, rule.low,
                     rule.high, obj);
    }
    return false;
}

bool read_threads(PyObject* threads_obj, int& threads) {
    // The default is set before the read, since read_count writes only when a number was given.
    threads = usable_cores();
    return read_count(threads_obj, {"threads", 1, kMaxThreads, nullptr, nullptr}, threads);
}

bool read_lanes(PyObject* lanes_obj, int& lanes) {
    lanes = kDefaultLanes;
    // The upper limit is left open because the lambda makes the real choice: 1, or a width
    // lockstep_lanes accepts. The text in the rule replaces the usual "from low to high" message,
    // which would be misleading for a set with gaps.
    return read_count(lanes_obj,
                      {"lanes", 1, INT_MAX, "1, 4, 8 or 16",
                       [](int count) { return count == 1 || lockstep_lanes(count); }},
                      lanes);
}

// The callable is passed on as a borrowed reference, so the caller's arguments must outlive its
// use. None and not given both become null.
bool read_progress(PyObject* progress_obj, PyObject*& progress) {
    progress = progress_obj == Py_None ? nullptr : progress_obj;
    if (progress != nullptr && !PyCallable_Check(progress)) {
        PyErr_Format(PyExc_TypeError, "progress must be callable or None, got %.100s",
                     Py_TYPE(progress)->tp_name);
        return false;
    }
    return true;
}

// ---- Monte Carlo --------------------------------------------------------------------------

bool read_seed(PyObject* obj, std::uint64_t& seed) {
    long long value = 0;
    int overflow = 0;
    if (!read_int(obj, "seed", "an int", value, overflow)) {
        return false;
    }
    // 64 bits seed the streams: a negative seed is taken in two's
    // complement (-1 is 2**64 - 1); a larger one is refused, not wrapped.
    if (overflow == 0) {
        seed = static_cast<std::uint64_t>(value);
        return true;
    }
    // Values from 2**63 to 2**64 - 1 overflow a signed 64-bit number but still fit the seed, so
    // they get a second, unsigned read. Those below -2**63 go straight to the error at the end.
    if (overflow > 0) {
        const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(obj);
        // 2**64 - 1 is a valid seed and equals the error mark of the unsigned read, so the
        // exception decides.
        if (!(unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            seed = unsigned_value;
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            return false;
        }
        // Python's own overflow error is cleared in favour of the message below, which states the
        // accepted range.
        PyErr_Clear();
    }
    PyErr_Format(PyExc_ValueError, "seed must be from -2**63 to 2**64 - 1, got %S", obj);
    return false;
}

// A length of any sign (Distance or feet).
namespace {

// number_from refuses NaN but lets infinity through; this closes that gap for the lengths of a
// target.
bool finite_length(PyObject* obj, const char* what, double& feet) {
    if (!number_from(obj, "_feet", what, feet)) {
        return false;
    }
    if (!std::isfinite(feet)) {
        PyErr_Format(PyExc_ValueError, "%s must be finite, got %s ft", what, text(feet).c_str());
        return false;
    }
    return true;
}

}  // namespace

bool positive_length(PyObject* obj, const char* what, double& feet) {
    if (!finite_length(obj, what, feet)) {
        return false;
    }
    if (!(feet > 0.0)) {
        PyErr_Format(PyExc_ValueError, "%s must be a positive distance, got %s ft", what,
                     text(feet).c_str());
        return false;
    }
    return true;
}

namespace {

// The two lengths of a pair argument: a tuple or a list of two items
// (`message` otherwise), each read by `length`.
bool read_pair(PyObject* obj, const char* message, const char* first_name,
               const char* second_name, bool (*length)(PyObject*, const char*, double&),
               double& first, double& second) {
    // A list is copied to a tuple because reading the first length can run Python code that
    // changes the list before the second is taken.
    PyRef items(PyTuple_Check(obj) || PyList_Check(obj) ? PySequence_Tuple(obj) : nullptr);
    if (items && PyTuple_GET_SIZE(items.get()) != 2) {
        items.reset();
    }
    if (!items) {
        PyErr_Format(PyExc_ValueError, "%s, got %R", message, obj);
        return false;
    }
    // The second length is not read if the first fails, so the error raised is that of the first
    // bad item and second keeps its old value.
    return length(PyTuple_GET_ITEM(items.get(), 0), first_name, first) &&
           length(PyTuple_GET_ITEM(items.get(), 1), second_name, second);
}

}  // namespace

// Where the target's centre is seen from the point of aim: None (on it)
// or a (windage, height) pair.
bool read_centre(PyObject* obj, Target& target) {
    // None leaves cx and cy as the caller set them. Offsets may be negative or zero, hence
    // finite_length and not positive_length.
    return obj == nullptr || obj == Py_None ||
           read_pair(obj, "target_center must be a (windage, height) pair",
                     "the target centre's windage", "the target centre's height", finite_length,
                     target.cx, target.cy);
}

// None, a diameter (Distance or feet) or a (width, height) pair.
bool read_target(PyObject* obj, Target& target) {
    if (obj == nullptr || obj == Py_None) {
        return true;
    }
    if (PyTuple_Check(obj) || PyList_Check(obj)) {
        // The shape follows from the type of the argument alone and is set before the lengths are
        // read, so after a failure the target must not be used.
        target.shape = Target::Shape::RECTANGLE;
        return read_pair(obj, "target must be a diameter or a (width, height) pair",
                         "the target width", "the target height", positive_length, target.width,
                         target.height);
    }
    target.shape = Target::Shape::CIRCLE;
    return positive_length(obj, "the target diameter", target.diameter);
}

bool read_spreads(PyObject* obj, Spreads& s) {
    if (obj == nullptr || obj == Py_None) {
        return true;
    }
    if (!PyDict_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "spreads must be a dict or None, got %.100s",
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    const std::initializer_list<Entry> entries = {{"muzzle_velocity", "_fps", &s.muzzle_velocity},
                                                  {"bc", nullptr, &s.bc},
                                                  {"wind_speed", "_fps", &s.wind_speed},
                                                  {"wind_direction", "_rad", &s.wind_direction},
                                                  {"range", "_feet", &s.range},
                                                  {"rifle", "_rad", &s.rifle},
                                                  {"aim_vertical", "_rad", &s.aim_vertical},
                                                  {"aim_horizontal", "_rad", &s.aim_horizontal}};
    if (!read_entries(obj, "spreads", entries)) {
        return false;
    }
    // Checks the places rather than the dict, so entries the user left out are tested too: the
    // struct has to come in with values of zero or more. read_entries has already refused
    // infinities and NaN.
    for (const Entry& e : entries) {
        if (!(*e.out >= 0.0)) {
            PyErr_Format(PyExc_ValueError, "spreads[%s] must be a finite number >= 0, got %s",
                         e.name, text(*e.out).c_str());
            return false;
        }
    }
    return true;
}

// With whole_run the samples must also fit in memory at once; without it n is only the size of the
// run, of which read_range can then pick and check a part.
bool read_samples(PyObject* obj, std::size_t& n, bool whole_run) {
    long long value = 0;
    int overflow = 0;
    if (!read_int(obj, "n", "an int", value, overflow)) {
        return false;
    }
    if (overflow < 0 || (overflow == 0 && value < 1)) {
        PyErr_Format(PyExc_ValueError, "n must be at least 1, got %S", obj);
        return false;
    }
    if (!whole_run) {
        if (overflow > 0) {
            PyErr_Format(PyExc_ValueError, "n must be less than 2**63, got %S", obj);
            return false;
        }
        n = static_cast<std::size_t>(value);
        return true;
    }
    // The size is reckoned in double, so the product with kSampleBytes cannot wrap around. A count
    // beyond the signed 64-bit range enters as 2**63, the least it can be.
    const double samples = overflow > 0 ? 0x1.0p63 : static_cast<double>(value);
    PyRef shown(PyObject_Str(obj));
    const char* digits = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
    // Turning the number into text can itself fail; that exception is then the one the caller
    // sees.
    if (digits == nullptr) {
        return false;
    }
    if (!fits_in_memory(samples * kSampleBytes, std::string("n=") + digits + " samples")) {
        return false;
    }
    n = static_cast<std::size_t>(value);
    return true;
}

// Gives the half-open part [start, stop) of a run of n samples, the whole run when nothing is
// given. An empty range that starts on a block boundary is accepted.
bool read_range(PyObject* obj, std::size_t n, std::size_t& start, std::size_t& stop) {
    start = 0;
    stop = n;
    if (obj == nullptr || obj == Py_None) {
        return true;
    }
    if (!PyObject_TypeCheck(obj, &PyRange_Type)) {
        PyErr_Format(PyExc_TypeError, "samples must be a range or None, got %.100s",
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    Py_ssize_t bounds[3] = {0, 0, 0};
    const char* const names[3] = {"start", "stop", "step"};
    for (int k = 0; k < 3; ++k) {
        PyRef value(PyObject_GetAttrString(obj, names[k]));
        if (!value) {
            return false;
        }
        bounds[k] = PyLong_AsSsize_t(value.get());
        // A bound too large for Py_ssize_t in either direction becomes the maximum. For
        // range(-2**70, 5) the start is then above the stop, so it is refused below with the
        // ordinary message.
        if (bounds[k] == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            bounds[k] = PY_SSIZE_T_MAX;  // beyond any run
        }
    }
    // The order matters for the cast: once start is known to be at least 0 and no greater than
    // stop, stop cannot be negative, and converting it to an unsigned type keeps its value.
    if (bounds[2] != 1 || bounds[0] < 0 || bounds[0] > bounds[1] ||
        static_cast<std::size_t>(bounds[1]) > n) {
        PyErr_Format(PyExc_ValueError,
                     "samples must be a range of step 1 within range(0, n) = range(0, %zu), "
                     "got %R",
                     n, obj);
        return false;
    }
    start = static_cast<std::size_t>(bounds[0]);
    stop = static_cast<std::size_t>(bounds[1]);
    // Parts must be made of whole blocks; only the run's last block may be short. If a block were
    // 100 samples and n 250, range(100, 200) and range(200, 250) would pass and range(100, 150)
    // would not.
    if (start % kMonteCarloBlock != 0 || (stop % kMonteCarloBlock != 0 && stop != n)) {
        PyErr_Format(PyExc_ValueError,
                     "samples must start at a multiple of %zu and end at one or at n=%zu, "
                     "got %R",
                     kMonteCarloBlock, n, obj);
        return false;
    }
    PyRef shown(PyObject_Repr(obj));
    const char* text = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
    // Only the chosen part counts towards memory, so a run too large to hold at once can still be
    // done in pieces.
    return text != nullptr && fits_in_memory(static_cast<double>(stop - start) * kSampleBytes,
                                             std::string("samples=") + text);
}

}  // namespace engine
