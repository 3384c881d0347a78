// trajectories(): many flights on a pool of native threads.
//
// Everything Python is read first with the lock held (the shots, or one
// shot and its variations), the flights run on the pool without it, and the
// results are converted with the lock again, in input order. A shot that
// cannot be read or flown gets its exception in its place in the results;
// the others are not affected.
#include <Python.h>

#include <array>
#include <cmath>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "flight.h"
#include "parallel.h"
#include "pyref.h"

namespace engine {

using trelix::PyRef;

// Tells vary() whether the wind schedule must be rebuilt. NaN marks an absolute wind value that
// was not given, while an offset of 0 adds nothing and so counts as no change.
bool Variation::changes_wind() const {
    return !std::isnan(wind_speed) || !std::isnan(wind_direction) || wind_speed_offset != 0.0 ||
           wind_direction_offset != 0.0;
}

// Applies one variation to `shot` in place, skipping values that are NaN. On failure it returns
// false with `error` set and leaves whatever it had already changed: a good muzzle velocity
// followed by a bad bc leaves the new velocity in the shot. The caller must therefore pass a copy
// it can throw away, as the work in trajectories() does. It touches no Python object, so it can
// run on a worker.
bool vary(Shot& shot, const Variation& v, std::string& error) {
    trelix::TRELIX_ShotProps& p = shot.props;
    if (!std::isnan(v.muzzle_velocity)) {
        // Written as !(x > 0) so that zero and negative values fail; infinity passes that test and
        // needs the second one.
        if (!(v.muzzle_velocity > 0.0) || !std::isfinite(v.muzzle_velocity)) {
            error = "muzzle velocity must be positive, got " + text(v.muzzle_velocity) + " ft/s";
            return false;
        }
        // The velocity is held in two places, and the Coriolis copy must follow it. The stability
        // coefficient is updated last because the call takes no arguments and works from the
        // values already stored in the shot.
        p.muzzle_velocity = v.muzzle_velocity;
        p.coriolis.muzzle_velocity_fps = v.muzzle_velocity;
        p.update_stability_coefficient();
    }
    if (!std::isnan(v.bc)) {
        if (!(v.bc > 0.0) || !std::isfinite(v.bc)) {
            error = "bc must be positive, got " + text(v.bc);
            return false;
        }
        p.bc = v.bc;
    }
    if (!std::isnan(v.barrel_elevation)) {
        // The bound is strict, so exactly a quarter turn (about 1.5708 rad) is refused, and so is
        // an infinite angle.
        if (!(std::fabs(v.barrel_elevation) < 0.5 * 3.14159265358979323846)) {
            error = "barrel_elevation must be a finite angle between -90 and 90 degrees, got " +
                    text(v.barrel_elevation) + " rad";
            return false;
        }
        p.barrel_elevation = v.barrel_elevation;
    }
    if (v.changes_wind()) {
        // Without this test the loop below would run over nothing, and the variation would be
        // silently ignored.
        if (p.wind_sock.winds.empty()) {
            error = "the shot has no wind to vary (a wind of speed 0 gives it one)";
            return false;
        }
        // The edits are made on a copy of the winds, from which a fresh schedule is then built.
        std::vector<trelix::TRELIX_Wind> winds = p.wind_sock.winds;
        for (trelix::TRELIX_Wind& wind : winds) {
            // The absolute value goes in first and the offset is added to it. With wind_speed 10
            // and an offset of 2 every wind ends at 12; with the offset alone, a wind of 5 becomes
            // 7 and one of 8 becomes 10.
            if (!std::isnan(v.wind_speed)) {
                wind.velocity = v.wind_speed;
            }
            if (!std::isnan(v.wind_direction)) {
                wind.direction_from = v.wind_direction;
            }
            wind.velocity += v.wind_speed_offset;
            wind.direction_from += v.wind_direction_offset;
        }
        // A new schedule, positioned on its first wind as the reader leaves it.
        p.wind_sock = trelix::TRELIX_WindSock(std::move(winds));
    }
    return true;
}

namespace {

// The entries a variation dict may have: the value's raw accessor and the
// field it sets.
struct VariationEntry {
    // The dict key, compared exactly, so case matters. It also names the entry in the error for a
    // value that is not finite.
    const char* name;
    // Null for an entry that has no unit, as for bc.
    const char* accessor;
    // A pointer to member, which lets one loop in read_variation() store any of the entries.
    double Variation::*field;
};
// The names are also written out by hand in the unknown-entry message of read_variation() and in
// kTrajectoriesDoc, so a new entry must be added there too. The two wind offsets that vary() knows
// have no entry here and cannot be set from a dict.
constexpr VariationEntry kVariationEntries[] = {
    {"muzzle_velocity", "_fps", &Variation::muzzle_velocity},
    {"bc", nullptr, &Variation::bc},
    {"barrel_elevation", "_rad", &Variation::barrel_elevation},
    {"wind_speed", "_fps", &Variation::wind_speed},
    {"wind_direction", "_rad", &Variation::wind_direction},
};

// One variation from a dict with any of the entries above. False with a
// Python exception naming the variation.
bool read_variation(PyObject* dict, Py_ssize_t index, Variation& v) {
    // Checked first because the PyDict_ macro below does no type check of its own.
    if (!PyDict_Check(dict)) {
        PyErr_Format(PyExc_TypeError, "variations[%zd] must be a dict, got %.100s", index,
                     Py_TYPE(dict)->tp_name);
        return false;
    }
    // An empty dict is valid: `v` stays as it was and the flight is that of the unchanged shot.
    if (PyDict_GET_SIZE(dict) == 0) {
        return true;
    }
    // The entries are copied first: reading a value runs Python code
    // (`_fps`, `__float__`), which could change the dict under an iteration.
    PyRef items(PyDict_Items(dict));
    if (!items) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        // The pair, its key and its value are borrowed references; the list in `items` keeps them
        // alive while number_from() runs.
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        const VariationEntry* entry = nullptr;
        for (const VariationEntry& e : kVariationEntries) {
            // The comparison function requires a str, so the type is tested first. A key of
            // another type matches nothing and is reported as an unknown entry.
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, e.name) == 0) {
                entry = &e;
            }
        }
        if (entry == nullptr) {
            PyErr_Format(PyExc_ValueError,
                         "variations[%zd] has an unknown entry %R (known: muzzle_velocity, bc, "
                         "barrel_elevation, wind_speed, wind_direction)",
                         index, key);
            return false;
        }
        double value = 0.0;
        if (!number_from(PyTuple_GET_ITEM(pair, 1), entry->accessor, value)) {
            return false;
        }
        // NaN means "not given" in a Variation, so a NaN from the caller would otherwise be
        // dropped without a word. Only finiteness is checked here. Whether a value makes sense is
        // left to vary(), so a bc of -1 passes this point and fails that one flight, not the whole
        // call.
        if (!std::isfinite(value)) {
            PyErr_Format(PyExc_ValueError, "variations[%zd][%s] must be finite, got %s", index,
                         entry->name, text(value).c_str());
            return false;
        }
        v.*(entry->field) = value;
    }
    return true;
}

// What one flight of the batch produced.
struct Outcome {
    // Set to true only once the flight has ended well. A shot that was never read keeps false, and
    // the result builders then look at its read error first.
    bool ok = false;
    // A borrowed pointer to a built-in exception type. Workers may assign it without the
    // interpreter lock because no reference count changes; the exception object itself is made
    // later by make_exception(), with the lock held.
    PyObject* error_type = PyExc_ValueError;  // with `error`, when the flight failed
    // Text kept as a native string, since a worker cannot create a Python one.
    std::string error;
    Summary summary;
    std::vector<RowValues> rows;  // dict results only; native ones go to the array
};

// Remembers a native exception of one flight as its outcome.
void fail_with_native(Outcome& outcome) {
    // Rethrows the exception being handled in order to sort it by type, so this may be called only
    // from inside a catch block: a bare throw with no active exception ends the process. The
    // specific types stand before std::exception, which would otherwise catch them all as
    // RuntimeError.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        outcome.error_type = PyExc_MemoryError;
        outcome.error = "out of memory";
    } catch (const std::invalid_argument& e) {
        outcome.error_type = PyExc_ValueError;
        outcome.error = e.what();
    } catch (const std::domain_error& e) {
        outcome.error_type = PyExc_ValueError;
        outcome.error = e.what();
    } catch (const std::exception& e) {
        outcome.error_type = PyExc_RuntimeError;
        outcome.error = e.what();
    }
}

// Takes the current Python exception for a shot's place in the results;
// false (the exception left set) for those that must end the call, such as
// KeyboardInterrupt and MemoryError.
bool take_shot_error(PyRef& slot) {
    // Takes ownership of the exception and clears the error indicator, so the next shot is read
    // with no exception pending. An exception must be set when this is called.
    PyObject* raised = PyErr_GetRaisedException();
    // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so the
    // first test lets them end the call. MemoryError does derive from Exception and needs its own
    // test.
    if (!PyObject_TypeCheck(raised, reinterpret_cast<PyTypeObject*>(PyExc_Exception)) ||
        PyObject_TypeCheck(raised, reinterpret_cast<PyTypeObject*>(PyExc_MemoryError))) {
        // Gives the reference back to the interpreter, so nothing is left to release here.
        PyErr_SetRaisedException(raised);
        return false;
    }
    slot.reset(raised);
    return true;
}

// A zero-filled native array of doubles shaped `shape` (a memoryview over
// a bytearray: NumPy takes it without a copy). Its data through `data`.
PyObject* double_array(const std::vector<Py_ssize_t>& shape, double*& data) {
    // The product of the extents, counted in doubles. An empty shape gives 1.
    Py_ssize_t count = 1;
    for (Py_ssize_t extent : shape) {
        // Tests before multiplying, so that neither the count nor its size in bytes, eight times
        // as large, can overflow. A zero extent is skipped because it would divide by zero; it
        // makes the count 0, which stays 0 for the extents after it.
        if (extent != 0 && count > PY_SSIZE_T_MAX / 8 / extent) {
            PyErr_NoMemory();
            return nullptr;
        }
        count *= extent;
    }
    // With a null source the bytes are left uninitialised, hence the fill below.
    PyRef bytes(PyByteArray_FromStringAndSize(nullptr, count * 8));
    if (!bytes) {
        return nullptr;
    }
    // This pointer outlives the local reference: the memoryview returned keeps the bytearray
    // alive, and a bytearray cannot be resized while a view exports its buffer. It is good for as
    // long as the caller holds the view.
    data = reinterpret_cast<double*>(PyByteArray_AS_STRING(bytes.get()));
    std::fill(data, data + count, 0.0);
    PyRef view(PyMemoryView_FromObject(bytes.get()));
    PyRef dims(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    if (!view || !dims) {
        return nullptr;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        PyObject* extent = PyLong_FromSsize_t(shape[i]);
        if (extent == nullptr) {
            return nullptr;
        }
        // Hands the reference to the tuple. If a later extent fails, dropping the tuple releases
        // those already stored.
        PyTuple_SET_ITEM(dims.get(), static_cast<Py_ssize_t>(i), extent);
    }
    // An empty view cannot be cast to a shape with a zero extent: keep it flat.
    if (count == 0) {
        return PyObject_CallMethod(view.get(), "cast", "s", "d");
    }
    return PyObject_CallMethod(view.get(), "cast", "sO", "d", dims.get());
}

// Zeroes (when asked) and flies one shot; its rows go to `out` when given,
// else to the outcome. False with the outcome's error set (empty when
// interrupted).
bool fly_one(const Shot& shot, bool zeroing, double zero_feet, const Request& request,
             Outcome& outcome, double* out, Interrupt& interrupt) {
    // Starts from the shot's own elevation, which stands when no zeroing is asked for. The shot is
    // const, so a zeroed angle lives only in this variable and in the summary.
    double elevation = shot.props.barrel_elevation;
    std::vector<TRELIX_TrajPoint> points;
    Stop stop = Stop::NONE;
    // The order matters: find_zero() sets the elevation that fly_to() then uses. If zeroing fails,
    // the || skips the flight and the reason is already in outcome.error.
    if ((zeroing && !find_zero(shot, zero_feet, elevation, outcome.error, interrupt)) ||
        !fly_to(shot, elevation, request, points, stop, outcome.error, interrupt)) {
        return false;
    }
    for (std::size_t r = 0; r < points.size(); ++r) {
        const RowValues row = row_values(shot, points[r]);
        if (out != nullptr) {
            // Rows lie one after another, kRowColumns doubles each, so row 2 starts 2 *
            // kRowColumns doubles after `out`.
            row_columns(row, out + r * kRowColumns);
        } else {
            outcome.rows.push_back(row);
        }
    }
    // Written after the rows, and holds the elevation actually flown, not the one the shot came
    // with.
    outcome.summary =
        Summary{elevation, shot.props.stability_coefficient, shot.props.muzzle_velocity, stop};
    return true;
}

// Calls the exception type with the message as its single argument and returns a new reference, or
// null with an exception set.
PyObject* make_exception(PyObject* type, const std::string& message) {
    return PyObject_CallFunction(type, "s", message.c_str());
}

// The dict results: one trajectory() dict, or an exception, per shot.
PyObject* dict_results(const std::vector<Outcome>& outcomes, std::vector<PyRef>& read_errors,
                       const Request& request) {
    // The list starts with empty slots that are filled in order. On an early return its destructor
    // copes with those still empty, so no cleanup is needed.
    PyRef results(PyList_New(static_cast<Py_ssize_t>(outcomes.size())));
    if (!results) {
        return nullptr;
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome& outcome = outcomes[i];
        PyObject* item = nullptr;
        // A read error comes first, since such a shot was never flown and its outcome holds no
        // message. Its reference moves into the list, which empties the entry of `read_errors`, so
        // the results can be built only once.
        if (read_errors[i]) {
            item = read_errors[i].release();
        } else if (!outcome.ok) {
            item = make_exception(outcome.error_type, outcome.error);
        } else {
            PyRef rows(PyList_New(static_cast<Py_ssize_t>(outcome.rows.size())));
            if (!rows) {
                return nullptr;
            }
            for (std::size_t r = 0; r < outcome.rows.size(); ++r) {
                PyObject* row = make_row(outcome.rows[r]);
                if (row == nullptr) {
                    return nullptr;
                }
                // The list takes over the new reference, so `row` must not be released here.
                PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(r), row);
            }
            item = make_result(outcome.summary, request, rows.release(), Py_NewRef(Py_None));
        }
        if (item == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(results.get(), static_cast<Py_ssize_t>(i), item);
    }
    return results.release();
}

// The native results: one dict of arrays for the whole batch.
PyObject* native_results(const std::vector<Outcome>& outcomes, std::vector<PyRef>& read_errors,
                         PyRef& rows, const Request& request) {
    // The same index i selects the flight in every array and list below, so the results stay
    // aligned even where flights failed.
    const Py_ssize_t count = static_cast<Py_ssize_t>(outcomes.size());
    double* elevations = nullptr;
    double* stability = nullptr;
    double* velocity = nullptr;
    PyRef elevation_array(double_array({count}, elevations));
    PyRef stability_array(double_array({count}, stability));
    PyRef velocity_array(double_array({count}, velocity));
    PyRef stops(PyList_New(count));
    PyRef errors(PyList_New(count));
    PyRef columns(PyTuple_New(kRowColumns));
    if (!elevation_array || !stability_array || !velocity_array || !stops || !errors ||
        !columns) {
        return nullptr;
    }
    for (int c = 0; c < kRowColumns; ++c) {
        PyObject* name = PyUnicode_InternFromString(kRowColumnNames[c]);
        if (name == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(columns.get(), c, name);
    }
    // Indexed by the numeric value of Stop, which relies on INTERRUPTED being the highest one: a
    // reason added after it would index past the end.
    std::array<PyRef, static_cast<std::size_t>(Stop::INTERRUPTED) + 1> stop_names;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Outcome& outcome = outcomes[static_cast<std::size_t>(i)];
        PyObject* error = nullptr;
        PyObject* stop = nullptr;
        if (read_errors[static_cast<std::size_t>(i)]) {
            error = read_errors[static_cast<std::size_t>(i)].release();
        } else if (!outcome.ok) {
            error = make_exception(outcome.error_type, outcome.error);
        } else {
            error = Py_NewRef(Py_None);
        }
        if (error == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(errors.get(), i, error);
        // A failed flight has no stop reason; it gets None here and NaN in the three arrays, while
        // `errors` tells why.
        if (outcome.ok) {
            // Few distinct names: each made once per call.
            PyRef& name = stop_names[static_cast<std::size_t>(outcome.summary.stop)];
            if (!name) {
                name.reset(PyUnicode_InternFromString(stop_name(outcome.summary.stop)));
                if (!name) {
                    return nullptr;
                }
            }
            // Each slot needs a reference of its own, because the list takes one over and
            // stop_names keeps another until the function returns.
            stop = Py_NewRef(name.get());
        } else {
            stop = Py_NewRef(Py_None);
        }
        PyList_SET_ITEM(stops.get(), i, stop);
        elevations[i] = outcome.ok ? outcome.summary.elevation : NAN;
        stability[i] = outcome.ok ? outcome.summary.stability_coefficient : NAN;
        velocity[i] = outcome.ok ? outcome.summary.muzzle_velocity : NAN;
    }
    PyRef result(PyDict_New());
    if (!result) {
        return nullptr;
    }
    PyObject* r = result.get();
    // The chain stops at the first failure. The arrays and lists not yet reached have not been
    // released by then, so their PyRefs still free them.
    const bool ok = put(r, "rows", rows.release()) && put(r, "columns", columns.release()) &&
                    put(r, "errors", errors.release()) && put(r, "stop", stops.release()) &&
                    put(r, "barrel_elevation", elevation_array.release()) &&
                    put(r, "stability_coefficient", stability_array.release()) &&
                    put(r, "muzzle_velocity", velocity_array.release()) &&
                    put(r, "key", PyUnicode_FromString(request.name.c_str()));
    if (!ok) {
        return nullptr;
    }
    return result.release();
}

}  // namespace

const char* const kTrajectoriesDoc =
    "trajectories(shots, config, at, key='position.x', zero_distance=None,\n"
    "             drag_factor=1.0, variations=None, threads=None, native=False,\n"
    "             progress=None) -> list or dict\n\n"
    "Flies many shots on a pool of native threads (`threads`, default: every\n"
    "usable core) and returns their results in input order. `shots` is a\n"
    "sequence of shots, or one shot when `variations` is given: a sequence of\n"
    "dicts with any of muzzle_velocity (Velocity or ft/s), bc, barrel_elevation\n"
    "(Angular or rad), wind_speed (Velocity or ft/s) and wind_direction (Angular\n"
    "or rad; wind entries apply to every wind of the shot), one flight each.\n"
    "With `zero_distance` every flight is zeroed first at that distance.\n\n"
    "Default: a list with one trajectory() dict per flight, or the exception\n"
    "that flight raised. native=True: one dict with 'rows', a memoryview of\n"
    "doubles shaped (flights, len(at), len(columns)) in the units of 'columns';\n"
    "'errors' (None or the exception per flight), 'stop', and arrays\n"
    "'barrel_elevation' (rad), 'stability_coefficient', 'muzzle_velocity'.\n"
    "`progress(done)` is called now and then while the flights run.";

// Runs in three phases: read everything Python, fly, build the results. Errors in the arguments,
// in the one shot that is varied or in the form of a variation end the call; an error of a single
// shot in a sequence, or of one flight, goes into its place in the results.
PyObject* trajectories(PyObject*, PyObject* args, PyObject* kwargs) {
    // The order must match the format string and the list of pointers passed to the parser below.
    // Arguments after the | are optional, so key_obj stays null when no key is passed.
    static const char* keywords[] = {"shots",      "config",  "at",     "key",
                                     "zero_distance", "drag_factor", "variations", "threads",
                                     "native",     "progress", nullptr};
    PyObject* shots_obj = nullptr;
    PyObject* config_obj = nullptr;
    PyObject* at_obj = nullptr;
    PyObject* key_obj = nullptr;
    PyObject* zero_obj = Py_None;
    double drag_factor = 1.0;
    PyObject* variations_obj = Py_None;
    PyObject* threads_obj = Py_None;
    int native = 0;
    PyObject* progress = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|UOdOOpO:trajectories",
                                     const_cast<char**>(keywords), &shots_obj, &config_obj,
                                     &at_obj, &key_obj, &zero_obj, &drag_factor, &variations_obj,
                                     &threads_obj, &native, &progress)) {
        return nullptr;
    }
    Request request;
    int threads = 1;
    if (!read_request(key_obj, at_obj, request) || !valid_drag_factor(drag_factor) ||
        !read_threads(threads_obj, threads)) {
        return nullptr;
    }
    double zero_feet = 0.0;
    const bool zeroing = zero_obj != Py_None;
    if (zeroing && !read_zero_distance(zero_obj, zero_feet)) {
        return nullptr;
    }
    // Checked before any shot is read, so a wrong argument costs no work.
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return nullptr;
    }

    // The vectors below can throw, std::bad_alloc for one, and a C++ exception must not pass into
    // the interpreter that called this function.
    try {
        // Shots and variations, read with the lock held.
        std::vector<Shot> shots;
        std::vector<Variation> variations;
        std::vector<PyRef> read_errors;
        const bool varied = variations_obj != Py_None;
        if (varied) {
            shots.emplace_back();
            // All flights start from this one shot, so failing to read it ends the call instead of
            // filling a place in the results.
            if (!read_shot(shots_obj, config_obj, drag_factor, shots.back())) {
                return nullptr;
            }
            PyRef seq(PySequence_Fast(variations_obj, "variations must be a sequence of dicts"));
            if (!seq) {
                return nullptr;
            }
            const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq.get());
            variations.resize(static_cast<std::size_t>(count));
            for (Py_ssize_t i = 0; i < count; ++i) {
                // The sequence is ours; its items are held while read.
                PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
                if (!read_variation(item.get(), i, variations[static_cast<std::size_t>(i)])) {
                    return nullptr;
                }
            }
            // Left empty, but sized like the flights, because the work and both result builders
            // index it whichever form the call takes.
            read_errors.resize(variations.size());
        } else {
            PyRef seq(PySequence_Fast(shots_obj, "shots must be a sequence of shots"));
            if (!seq) {
                return nullptr;
            }
            const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq.get());
            shots.resize(static_cast<std::size_t>(count));
            read_errors.resize(static_cast<std::size_t>(count));
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
                // The && calls take_shot_error() only after a failed read, when an exception is
                // set. If it keeps the error, the loop goes on with the next shot; if it refuses,
                // the exception is still set and the call ends.
                if (!read_shot(item.get(), config_obj, drag_factor,
                               shots[static_cast<std::size_t>(i)]) &&
                    !take_shot_error(read_errors[static_cast<std::size_t>(i)])) {
                    return nullptr;
                }
            }
        }
        const std::size_t count = varied ? variations.size() : shots.size();
        const std::size_t row_count = request.values.size();

        // Native results go straight into one array.
        PyRef rows_array;
        double* rows_data = nullptr;
        if (native) {
            // Flight i owns the row_count * kRowColumns doubles that start at i times that many.
            // With 5 distances, flight 2 begins after 10 rows. These blocks do not overlap, so
            // workers can write them without a lock.
            rows_array.reset(double_array({static_cast<Py_ssize_t>(count),
                                           static_cast<Py_ssize_t>(row_count), kRowColumns},
                                          rows_data));
            if (!rows_array) {
                return nullptr;
            }
        }

        // Sized once before the run and not resized during it, so each worker can fill its own
        // element while others work on theirs.
        std::vector<Outcome> outcomes(count);
        // Captures the locals by reference, which is sound only while this frame waits for the run
        // to end. It may create or release no Python object, since workers run it without the
        // interpreter lock.
        auto work = [&](std::size_t i, Interrupt& interrupt) {
            Outcome& outcome = outcomes[i];
            double* out = rows_data != nullptr ? rows_data + i * row_count * kRowColumns : nullptr;
            if (!read_errors[i]) {
                try {
                    if (varied) {
                        // A copy for each flight, because vary() changes it and shots[0] is shared
                        // by all the flights, which may run at the same time.
                        Shot shot = shots[0];
                        outcome.ok = vary(shot, variations[i], outcome.error) &&
                                     fly_one(shot, zeroing, zero_feet, request, outcome, out,
                                             interrupt);
                    } else {
                        outcome.ok =
                            fly_one(shots[i], zeroing, zero_feet, request, outcome, out, interrupt);
                    }
                } catch (const std::exception&) {
                    fail_with_native(outcome);
                }
            }
            // Stands outside the test above so that it covers unread shots too. The array starts
            // as zeros, which could pass for real results, and a flight that threw may have
            // written some of its rows; NaN replaces both.
            if (!outcome.ok && out != nullptr) {
                std::fill(out, out + row_count * kRowColumns, NAN);
            }
        };
        // On false the outcomes are dropped and no results are built, not even for the flights
        // that did finish.
        if (!run_parallel(count, threads, work, progress == Py_None ? nullptr : progress)) {
            return nullptr;
        }
        // Both builders create Python objects and so need the interpreter lock. They also empty
        // read_errors as they go, and the native one takes over rows_array.
        return native ? native_results(outcomes, read_errors, rows_array, request)
                      : dict_results(outcomes, read_errors, request);
    } catch (...) {
        raise_native();
        return nullptr;
    }
}

}  // namespace engine
