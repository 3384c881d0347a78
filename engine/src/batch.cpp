// trajectories(): many flights on the pool of native threads (batch.h).
//
// Everything Python is read first with the lock held (the shots, or one
// shot and its variations), the flights run on its threads without it, and the
// results are converted with the lock again, in input order. A shot that
// cannot be read or flown gets its exception in its place in the results;
// the others are not affected.
#include <Python.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "arguments.h"
#include "batch.h"
#include "flight.h"
#include "prepared.h"
#include "pyref.h"
#include "results.h"
#include "state.h"
#include "threads.h"
#include "unwind.h"

namespace engine {

using trelix::PyRef;

namespace {

// What one flight of the batch produced.
struct Outcome {
    bool ok = false;
    FlightFailure failure;  // when the flight failed
    PyObject* error_type = PyExc_ValueError;  // of an INPUT failure
    Summary summary;
    std::vector<RowValues> rows;  // dict results only; native ones go to the array
};

// Takes the current Python exception for a shot's place in the results;
// false (the exception left set) for those that must end the call, such as
// KeyboardInterrupt and MemoryError.
bool take_shot_error(PyRef& slot) {
    PyObject* raised = PyErr_GetRaisedException();
    if (!PyObject_TypeCheck(raised, reinterpret_cast<PyTypeObject*>(PyExc_Exception)) ||
        PyObject_TypeCheck(raised, reinterpret_cast<PyTypeObject*>(PyExc_MemoryError))) {
        PyErr_SetRaisedException(raised);
        return false;
    }
    slot.reset(raised);
    return true;
}

// Zeroes (when asked) and flies one shot; its rows go to `out` when given,
// else to the outcome. False with the outcome's error set (empty when
// interrupted).
bool fly_one(const Shot& shot, bool zeroing, double zero_feet, const Request& request,
             Outcome& outcome, double* out, Interrupt& interrupt) {
    const std::function<bool()> interrupted = interrupt.asker();
    double elevation = shot.props.barrel_elevation;
    if (zeroing) {
        Zero zero = find_zero(shot, zero_feet, interrupted);
        if (!zero.found) {
            outcome.failure = std::move(zero.failure);
            return false;
        }
        elevation = zero.elevation;
    }
    Flown flown = fly_to(shot, elevation, request, interrupted);
    if (!flown.ok) {
        outcome.failure = std::move(flown.failure);
        return false;
    }
    const Stop stop = flown.stop;
    const std::vector<TRELIX_TrajPoint>& points = flown.rows;
    for (std::size_t r = 0; r < points.size(); ++r) {
        const RowValues row = row_values(shot, points[r]);
        if (out != nullptr) {
            row_columns(row, out + r * kRowColumns);
        } else {
            outcome.rows.push_back(row);
        }
    }
    outcome.summary =
        Summary{elevation, shot.props.stability_coefficient, shot.props.muzzle_velocity, stop};
    return true;
}

// The cyclic garbage collector off while a batch builds its dict results:
// they are all new objects that hold each other and live on, so every
// collection the allocations trigger would walk the growing result for
// nothing. The collector's state before is restored, whatever ends the
// build (an error, Ctrl-C, Python code that switched it meanwhile).
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        // A thread that the interpreter ends at exit is unwound through
        // here without its thread state: the collector is then left alone.
        if (trelix::interpreter_finalizing() && !trelix::thread_holds_interpreter()) {
            return;
        }
        if (was_enabled_) {
            PyGC_Enable();
        } else {
            PyGC_Disable();
        }
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// The dict results: one trajectory() dict, or an exception, per shot.
PyObject* dict_results(const std::vector<Outcome>& outcomes, std::vector<PyRef>& read_errors,
                       const Request& request) {
    const CollectorPause pause;
    PyRef results(PyList_New(static_cast<Py_ssize_t>(outcomes.size())));
    if (!results) {
        return nullptr;
    }
    std::size_t converted = 0;  // rows, for the looks at Ctrl-C
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome& outcome = outcomes[i];
        PyObject* item = nullptr;
        if (read_errors[i]) {
            item = read_errors[i].release();
        } else if (!outcome.ok) {
            item = flight_error(outcome.failure, outcome.error_type);
        } else {
            PyRef rows(PyList_New(static_cast<Py_ssize_t>(outcome.rows.size())));
            if (!rows) {
                return nullptr;
            }
            for (std::size_t r = 0; r < outcome.rows.size(); ++r) {
                PyObject* row = make_row(outcome.rows[r]);
                if (row == nullptr || rows_interrupted(converted++)) {
                    Py_XDECREF(row);
                    return nullptr;
                }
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

// The native results: one dict of native arrays for the whole batch.
PyObject* native_results(const std::vector<Outcome>& outcomes, std::vector<PyRef>& read_errors,
                         PyRef& rows, const Request& request) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(outcomes.size());
    double* elevations = nullptr;
    double* stability = nullptr;
    double* velocity = nullptr;
    PyRef elevation_array(double_array({count}, elevations));
    PyRef stability_array(double_array({count}, stability));
    PyRef velocity_array(double_array({count}, velocity));
    PyRef stops(PyList_New(count));
    PyRef errors(PyList_New(count));
    PyRef columns(column_names());
    if (!elevation_array || !stability_array || !velocity_array || !stops || !errors ||
        !columns) {
        return nullptr;
    }
    std::array<PyRef, static_cast<std::size_t>(Stop::INTERRUPTED) + 1> stop_names;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Outcome& outcome = outcomes[static_cast<std::size_t>(i)];
        PyObject* error = nullptr;
        PyObject* stop = nullptr;
        if (read_errors[static_cast<std::size_t>(i)]) {
            error = read_errors[static_cast<std::size_t>(i)].release();
        } else if (!outcome.ok) {
            error = flight_error(outcome.failure, outcome.error_type);
        } else {
            error = Py_NewRef(Py_None);
        }
        if (error == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(errors.get(), i, error);
        if (outcome.ok) {
            // Few distinct names: each made once per call.
            PyRef& name = stop_names[static_cast<std::size_t>(outcome.summary.stop)];
            if (!name) {
                name.reset(PyUnicode_InternFromString(stop_name(outcome.summary.stop)));
                if (!name) {
                    return nullptr;
                }
            }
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
    "trajectories($module, /, shots, config=None, at=..., key='position.x',\n"
    "             zero_distance=None,\n"
    "             drag_factor=1.0, variations=None, threads=None, native=False,\n"
    "             progress=None)\n--\n\n"
    "Flies many shots on native threads (`threads`, default: every usable\n"
    "core; the calling thread is one of them unless `progress` is given, the\n"
    "others are kept between calls) and returns their results in input\n"
    "order. `shots` is a\n"
    "sequence of shots, or one shot when `variations` is given: a sequence of\n"
    "dicts with any of muzzle_velocity (Velocity or ft/s), bc, barrel_elevation\n"
    "(Angular or rad), wind_speed (Velocity or ft/s) and wind_direction (Angular\n"
    "or rad; wind entries apply to every wind of the shot), one flight each.\n"
    "With `zero_distance` every flight is zeroed first at that distance (a\n"
    "variation may then not set barrel_elevation).\n\n"
    "Default: a list with one trajectory() dict per flight, or the exception\n"
    "that flight raised. native=True: one dict with 'rows', a memoryview of\n"
    "doubles shaped (flights, len(at), len(columns)) in the units of 'columns';\n"
    "'errors' (None or the exception per flight), 'stop', and arrays\n"
    "'barrel_elevation' (rad), 'stability_coefficient', 'muzzle_velocity'.\n"
    "`progress`: None, or a callable called as progress(done), `done` the\n"
    "flights done so far (an int, never decreasing; last with the number of\n"
    "flights, or 0 for none), on the calling thread with the interpreter lock\n"
    "held, some 40 times a second while the flights run on native threads.\n"
    "Its return value is ignored; an exception it raises cancels the flights\n"
    "not started and is raised by this call. An argument wrong for every\n"
    "flight (at, key, a variation, zero_distance, the config, ...) is raised\n"
    "before the first call. A tqdm bar fits:\n"
    "progress=lambda done: bar.update(done - bar.n).\n\n"
    "Shots may be PreparedShots (prepare()), with config None when all are.";

PyObject* trajectories(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *shots_obj, *config_obj = nullptr, *at_obj = nullptr, *key_obj = nullptr, *zero_obj = nullptr,
                                               *drag_obj = nullptr, *variations_obj = nullptr,
                                               *threads_obj = nullptr, *native_obj = nullptr,
                                               *progress_obj = nullptr;
    static const char* const keywords[] = {"shots",      "config",  "at",     "key",
                                           "zero_distance", "drag_factor", "variations",
                                           "threads",    "native",  "progress", nullptr};
    if (!parse_call(args, kwargs, "O|OOOOOOOOO:trajectories", keywords, &shots_obj, &config_obj,
                    &at_obj, &key_obj, &zero_obj, &drag_obj, &variations_obj, &threads_obj,
                    &native_obj, &progress_obj) ||
        !required(at_obj, "trajectories", "at", 3)) {
        return nullptr;
    }
    Request request;
    double drag_factor = 1.0;
    int threads = 1;
    bool native = false;
    PyObject* progress = nullptr;
    if (!read_request(key_obj, at_obj, request) || !read_drag_factor(drag_obj, drag_factor) ||
        !read_threads(threads_obj, threads) || !read_flag(native_obj, native) ||
        !read_progress(progress_obj, progress)) {
        return nullptr;
    }
    double zero_feet = 0.0;
    const bool zeroing = zero_obj != nullptr && zero_obj != Py_None;
    if (zeroing && !read_zero_distance(zero_obj, zero_feet)) {
        return nullptr;
    }
    const bool varied = variations_obj != nullptr && variations_obj != Py_None;
    PyRef items(varied ? items_of(variations_obj, "variations must be a sequence of dicts")
                       : items_of(shots_obj, "shots must be a sequence of shots"));
    if (!items) {
        return nullptr;
    }
    const std::size_t count = static_cast<std::size_t>(PyTuple_GET_SIZE(items.get()));
    // Only prepared shots hold their config: with another, leaving it out is
    // a missing argument (None instead fails in that shot's place).
    bool all_prepared = !varied || is_prepared(shots_obj);
    bool none_prepared = true;
    for (std::size_t i = 0; !varied && i < count; ++i) {
        const bool prepared =
            is_prepared(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)));
        all_prepared = all_prepared && prepared;
        none_prepared = none_prepared && !prepared;
    }
    if (!all_prepared && !required(config_obj, "trajectories", "config", 2)) {
        return nullptr;
    }
    // Every shot flies with the one config: one that cannot be read, none
    // for shots that all need one, or one for shots that all hold their
    // own, fail the call before any flight, not each flight in its place.
    const bool config_given = config_obj != nullptr && config_obj != Py_None;
    if (!varied && !config_given && count > 0 && none_prepared) {
        PyErr_SetString(PyExc_TypeError,
                        "config is required with a py_orbitalquarry shot (only a prepared shot "
                        "holds its own)");
        return nullptr;
    }
    if (!varied && config_given) {
        if (all_prepared && count > 0) {
            PyErr_Format(PyExc_TypeError,
                         "prepared shots hold their config: leave config out or pass None, "
                         "got %.100s",
                         Py_TYPE(config_obj)->tp_name);
            return nullptr;
        }
        if (!read_config(config_obj)) {
            return nullptr;
        }
    }
    const std::size_t row_count = request.values.size();

    try {
        // Shots and variations, read with the lock held. The whole batch
        // must fit in memory: its rows and result objects, each flight's
        // record, every shot's own tables (a shot not read yet counted as
        // the largest read so far), the copies the threads fly and the
        // flights they hold (the longest of the shots read, flown on every
        // thread at once). Checked before the first shot is read, and again
        // as the estimate grows.
        const double per_flight =
            static_cast<double>(row_count) * (native ? kNativeRowBytes : kDictRowBytes) +
            (native ? kNativeResultBytes : kDictResultBytes) + sizeof(Outcome) + sizeof(PyRef);
        const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(threads), count);
        const double copies = static_cast<double>(workers);
        double read_bytes = 0.0;  // the shots read so far
        double largest = varied ? sizeof(Variation) : sizeof(Shot);  // each item not read yet
        double copy_bytes = copies * sizeof(Shot);  // the shots the threads fly at a time
        FlightMemory longest;     // the largest flight of the shots read
        double checked = 0.0;     // the estimate last checked
        auto fits = [&](std::size_t read) {
            const double estimate = static_cast<double>(count) * per_flight + read_bytes +
                                    static_cast<double>(count - read) * largest + copy_bytes +
                                    copies * longest.bytes;
            if (estimate <= checked * 1.125) {
                return true;  // little growth since the last look
            }
            checked = estimate;
            std::string what =
                std::to_string(count) + " flights of " + std::to_string(row_count) + " rows";
            if (longest.points > 0) {
                what += " (" + std::to_string(workers) + " at a time, of up to " +
                        std::to_string(longest.points) + " points each)";
            }
            return fits_in_memory(estimate, what, workers);
        };
        auto shot_bytes = [](const Shot& shot) {
            // The shot with its props' tables and winds.
            return static_cast<double>(sizeof(Shot) - sizeof(shot.props) + shot.props.size());
        };
        // The flight of a shot that holds the most: to the last requested
        // row, after the zero search's trials.
        const double rows_reach = request_reach(request);
        auto count_flight = [&](const Shot& shot) {
            const double reach =
                zeroing ? std::fmax(rows_reach, zero_reach(shot, zero_feet)) : rows_reach;
            const FlightMemory memory = flight_memory(shot, reach);
            if (memory.bytes > longest.bytes) {
                longest = memory;
            }
        };
        if (!fits(0)) {
            return nullptr;
        }
        std::vector<Shot> shots;
        std::vector<Variation> variations;
        std::vector<PyRef> read_errors(count);
        if (varied) {
            shots.emplace_back();
            if (!read_shot_or_prepared(shots_obj, config_obj, drag_factor, shots.back())) {
                return nullptr;
            }
            // Every flight flies a copy of the one shot, one per thread at a time.
            read_bytes = shot_bytes(shots[0]);
            copy_bytes = copies * read_bytes;
            count_flight(shots[0]);
            if (!fits(0)) {
                return nullptr;
            }
            variations.resize(count);
            for (std::size_t i = 0; i < count; ++i) {
                if (!read_variation(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)),
                                    static_cast<Py_ssize_t>(i), variations[i])) {
                    return nullptr;
                }
                if (zeroing && !std::isnan(variations[i].barrel_elevation)) {
                    PyErr_Format(PyExc_ValueError,
                                 "variations[%zd] sets barrel_elevation, which zero_distance "
                                 "replaces with the zero search's: give one or the other",
                                 static_cast<Py_ssize_t>(i));
                    return nullptr;
                }
            }
        } else {
            shots.resize(count);
            for (std::size_t i = 0; i < count; ++i) {
                if (!read_shot_or_prepared(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)),
                               config_obj, drag_factor, shots[i]) &&
                    !take_shot_error(read_errors[i])) {
                    return nullptr;
                }
                const double bytes = shot_bytes(shots[i]);
                read_bytes += bytes;
                largest = std::fmax(largest, bytes);
                copy_bytes = copies * largest;
                if (!read_errors[i]) {
                    count_flight(shots[i]);
                }
                if (!fits(i + 1)) {
                    return nullptr;
                }
            }
        }

        // Native results go straight into one array, whose view is made
        // once the workers are done: until then Python code (the progress
        // callable, a signal handler) cannot reach the memory they write.
        const std::vector<Py_ssize_t> rows_shape{static_cast<Py_ssize_t>(count),
                                                 static_cast<Py_ssize_t>(row_count), kRowColumns};
        PyRef rows_storage;
        double* rows_data = nullptr;
        if (native) {
            rows_storage.reset(double_storage(rows_shape, rows_data));
            if (!rows_storage) {
                return nullptr;
            }
        }

        std::vector<Outcome> outcomes(count);
        auto work = [&](std::size_t i, Interrupt& interrupt) {
            Outcome& outcome = outcomes[i];
            double* out = rows_data != nullptr ? rows_data + i * row_count * kRowColumns : nullptr;
            if (!read_errors[i]) {
                try {
                    if (varied) {
                        Shot shot = shots[0];
                        outcome.failure.kind = Failure::INPUT;
                        outcome.ok = vary(shot, variations[i], outcome.failure.message) &&
                                     fly_one(shot, zeroing, zero_feet, request, outcome, out,
                                             interrupt);
                    } else {
                        outcome.ok =
                            fly_one(shots[i], zeroing, zero_feet, request, outcome, out, interrupt);
                    }
                } catch (const std::exception&) {
                    const NativeError error = native_error();
                    outcome.error_type = error.type;
                    outcome.failure = FlightFailure::input(error.message);
                }
            }
            if (!outcome.ok && out != nullptr) {
                std::fill(out, out + row_count * kRowColumns, NAN);
            }
        };
        if (!run_threads(count, threads, work, progress)) {
            return nullptr;
        }
        if (!native) {
            return dict_results(outcomes, read_errors, request);
        }
        PyRef rows_array(double_view(rows_storage.release(), rows_shape));
        if (!rows_array) {
            return nullptr;
        }
        return native_results(outcomes, read_errors, rows_array, request);
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the host ending this thread at exit
        }
        raise_native();
        return nullptr;
    }
}

}  // namespace engine
