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
#include <string>
#include <vector>

#include "flight.h"
#include "parallel.h"
#include "pyref.h"

namespace engine {

using trelix::PyRef;

bool Variation::changes_wind() const {
    return !std::isnan(wind_speed) || !std::isnan(wind_direction) || wind_speed_offset != 0.0 ||
           wind_direction_offset != 0.0;
}

bool vary(Shot& shot, const Variation& v, std::string& error) {
    trelix::TRELIX_ShotProps& p = shot.props;
    if (!std::isnan(v.muzzle_velocity)) {
        if (!(v.muzzle_velocity > 0.0) || !std::isfinite(v.muzzle_velocity)) {
            error = "muzzle velocity must be positive, got " + text(v.muzzle_velocity) + " ft/s";
            return false;
        }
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
        if (!(std::fabs(v.barrel_elevation) < kPi / 2.0)) {
            error = "barrel_elevation must be a finite angle between -90 and 90 degrees, got " +
                    text(v.barrel_elevation) + " rad";
            return false;
        }
        p.barrel_elevation = v.barrel_elevation;
    }
    if (v.changes_wind()) {
        if (p.wind_sock.winds.empty()) {
            error = "the shot has no wind to vary (a wind of speed 0 gives it one)";
            return false;
        }
        for (trelix::TRELIX_Wind& wind : p.wind_sock.winds) {
            if (!std::isnan(v.wind_speed)) {
                wind.velocity = v.wind_speed;
            }
            if (!std::isnan(v.wind_direction)) {
                wind.direction_from = v.wind_direction;
            }
            wind.velocity += v.wind_speed_offset;
            wind.direction_from += v.wind_direction_offset;
        }
        // A new schedule of the changed winds, positioned on its first wind
        // as the reader leaves it.
        p.wind_sock = trelix::TRELIX_WindSock(std::move(p.wind_sock.winds));
    }
    return true;
}

namespace {

// One variation from a dict with any of the entries below. False with a
// Python exception naming the variation.
bool read_variation(PyObject* dict, Py_ssize_t index, Variation& v) {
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

// What one flight of the batch produced.
struct Outcome {
    bool ok = false;
    PyObject* error_type = PyExc_ValueError;  // with `error`, when the flight failed
    std::string error;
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

// A native array of doubles shaped `shape` (a memoryview over a bytearray:
// NumPy takes it without a copy), its data through `data`. The elements are
// not set: the caller writes every one before the array is returned. Filling
// the rows of a large batch here would touch every page on the calling
// thread alone, while the workers touch their own rows' pages in parallel.
PyObject* double_array(const std::vector<Py_ssize_t>& shape, double*& data) {
    Py_ssize_t count = 1;
    for (Py_ssize_t extent : shape) {
        if (extent != 0 && count > PY_SSIZE_T_MAX / 8 / extent) {
            PyErr_NoMemory();
            return nullptr;
        }
        count *= extent;
    }
    PyRef bytes(PyByteArray_FromStringAndSize(nullptr, count * 8));
    if (!bytes) {
        return nullptr;
    }
    data = reinterpret_cast<double*>(PyByteArray_AS_STRING(bytes.get()));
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
    double elevation = shot.props.barrel_elevation;
    std::vector<TRELIX_TrajPoint> points;
    Stop stop = Stop::NONE;
    if ((zeroing && !find_zero(shot, zero_feet, elevation, outcome.error, interrupt)) ||
        !fly_to(shot, elevation, request, points, stop, outcome.error, interrupt)) {
        return false;
    }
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

PyObject* make_exception(PyObject* type, const std::string& message) {
    return PyObject_CallFunction(type, "s", message.c_str());
}

// The dict results: one trajectory() dict, or an exception, per shot.
PyObject* dict_results(const std::vector<Outcome>& outcomes, std::vector<PyRef>& read_errors,
                       const Request& request) {
    PyRef results(PyList_New(static_cast<Py_ssize_t>(outcomes.size())));
    if (!results) {
        return nullptr;
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome& outcome = outcomes[i];
        PyObject* item = nullptr;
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

PyObject* trajectories(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *shots_obj, *config_obj, *at_obj, *key_obj, *zero_obj, *drag_obj, *variations_obj,
        *threads_obj, *native_obj, *progress_obj;
    if (!parse_arguments(args, kwargs, "trajectories", 3,
                         {{"shots", &shots_obj},
                          {"config", &config_obj},
                          {"at", &at_obj},
                          {"key", &key_obj},
                          {"zero_distance", &zero_obj},
                          {"drag_factor", &drag_obj},
                          {"variations", &variations_obj},
                          {"threads", &threads_obj},
                          {"native", &native_obj},
                          {"progress", &progress_obj}})) {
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
    const std::size_t row_count = request.values.size();

    try {
        // Shots and variations, read with the lock held. The whole batch
        // must fit in memory: checked before the first shot is read, and
        // again with the size of its tables.
        const double rows_bytes = static_cast<double>(count) * static_cast<double>(row_count) *
                                  (native ? kNativeRowBytes : kDictRowBytes);
        auto fits = [&](double shot_bytes) {
            const double per_flight = shot_bytes + sizeof(Outcome) + sizeof(PyRef);
            return fits_in_memory(rows_bytes + static_cast<double>(count) * per_flight,
                                  std::to_string(count) + " flights of " +
                                      std::to_string(row_count) + " rows");
        };
        if (!fits(varied ? sizeof(Variation) : sizeof(Shot))) {
            return nullptr;
        }
        std::vector<Shot> shots;
        std::vector<Variation> variations;
        std::vector<PyRef> read_errors(count);
        if (varied) {
            shots.emplace_back();
            if (!read_shot(shots_obj, config_obj, drag_factor, shots.back())) {
                return nullptr;
            }
            variations.resize(count);
            for (std::size_t i = 0; i < count; ++i) {
                if (!read_variation(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)),
                                    static_cast<Py_ssize_t>(i), variations[i])) {
                    return nullptr;
                }
            }
        } else {
            shots.resize(count);
            for (std::size_t i = 0; i < count; ++i) {
                if (!read_shot(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)),
                               config_obj, drag_factor, shots[i]) &&
                    !take_shot_error(read_errors[i])) {
                    return nullptr;
                }
                // The shot with its props' tables and winds.
                if (i == 0 && !fits(static_cast<double>(sizeof(Shot) - sizeof(shots[0].props) +
                                                        shots[0].props.size()))) {
                    return nullptr;
                }
            }
        }

        // Native results go straight into one array.
        PyRef rows_array;
        double* rows_data = nullptr;
        if (native) {
            rows_array.reset(double_array({static_cast<Py_ssize_t>(count),
                                           static_cast<Py_ssize_t>(row_count), kRowColumns},
                                          rows_data));
            if (!rows_array) {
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
                        outcome.ok = vary(shot, variations[i], outcome.error) &&
                                     fly_one(shot, zeroing, zero_feet, request, outcome, out,
                                             interrupt);
                    } else {
                        outcome.ok =
                            fly_one(shots[i], zeroing, zero_feet, request, outcome, out, interrupt);
                    }
                } catch (const std::exception&) {
                    const NativeError error = native_error();
                    outcome.error_type = error.type;
                    outcome.error = error.message;
                }
            }
            if (!outcome.ok && out != nullptr) {
                std::fill(out, out + row_count * kRowColumns, NAN);
            }
        };
        if (!run_parallel(count, threads, work, progress)) {
            return nullptr;
        }
        return native ? native_results(outcomes, read_errors, rows_array, request)
                      : dict_results(outcomes, read_errors, request);
    } catch (...) {
        raise_native();
        return nullptr;
    }
}

}  // namespace engine
