// monte_carlo() (monte_carlo.h): the samples fly on native threads started
// for the call (sampling.h), and the statistics are summed in sample
// order, so the results are the same bits for any number of threads.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "arguments.h"
#include "lockstep.h"
#include "monte_carlo.h"
#include "pyref.h"
#include "results.h"
#include "sampling.h"
#include "state.h"
#include "threads.h"

namespace engine {

using trelix::PyRef;

namespace {

// {"windage": Distance, "height": Distance, "windage_angle": Angular,
//  "height_angle": Angular} of a pair of values in feet at `distance`.
PyObject* pair(double x, double y, double distance) {
    PyRef d(PyDict_New());
    if (!d) {
        return nullptr;
    }
    const bool ok = put(d.get(), "windage", api.feet_from_c(x)) &&
                    put(d.get(), "height", api.feet_from_c(y)) &&
                    put(d.get(), "windage_angle", api.rad_from_c(std::atan2(x, distance))) &&
                    put(d.get(), "height_angle", api.rad_from_c(std::atan2(y, distance)));
    return ok ? d.release() : nullptr;
}

// `lanes`: 1 (one sample at a time) or a lane count of the lockstep flight.
bool read_lanes(PyObject* obj, int& lanes) {
    lanes = kDefaultLanes;
    if (obj == nullptr || obj == Py_None) {
        return true;
    }
    if (!PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "lanes must be an int or None, got %.100s",
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(obj, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    if (overflow != 0 || !(value == 1 || lockstep_lanes(static_cast<int>(value)))) {
        PyErr_Format(PyExc_ValueError, "lanes must be 1, 4, 8 or 16, got %S", obj);
        return false;
    }
    lanes = static_cast<int>(value);
    return true;
}

// Samples a thread takes at a time: enough to keep the lanes full, few
// enough that every thread gets several chunks.
std::size_t chunk_for(std::size_t count, int threads, int lanes) {
    const std::size_t share = count / (static_cast<std::size_t>(threads) * 4);
    return std::max<std::size_t>(static_cast<std::size_t>(lanes),
                                 std::min<std::size_t>(share, 256));
}

}  // namespace

const char* const kMonteCarloDoc =
    "monte_carlo(shot, config, distance, n, spreads, seed, target=None,\n"
    "            threads=None, drag_factor=1.0, progress=None,\n"
    "            target_center=None, lanes=None) -> dict\n\n"
    "Flies `n` samples of the shot (at its barrel elevation) to a target at\n"
    "`distance` (Distance or feet, along the line of sight), each with normal\n"
    "deviations of the `spreads` (a dict, one standard deviation each, any of:\n"
    "muzzle_velocity (Velocity or ft/s), bc, wind_speed (Velocity or ft/s),\n"
    "wind_direction (Angular or rad), range (Distance or feet), and the angles\n"
    "(Angular or rad) rifle (its precision, on each axis), aim_vertical and\n"
    "aim_horizontal (the shooter's aim), which turn the flight about the\n"
    "muzzle). The same seed gives the same bits for any number of threads.\n\n"
    "`target`: a diameter (a circle) or a (width, height) pair, centred on the\n"
    "point of aim, or at `target_center`, a (windage, height) pair from it (a\n"
    "shooter's hold-off, the other way round). Returns 'windage_in', 'height_in'\n"
    "(memoryviews of doubles, the impacts in inches, + right / + up, NaN for a\n"
    "sample that could not fly), 'mean' and\n"
    "'spread' (dicts of windage, height as Distance and windage_angle,\n"
    "height_angle as Angular), 'covariance_in2', 'failures', 'hits',\n"
    "'hit_probability' and its 95 % Wilson 'confidence_interval' (None without\n"
    "a target), 'n', 'seed'.\n\n"
    "`lanes`: how many samples fly side by side in lockstep (4, 8 or 16;\n"
    "None: 8), or 1 for one sample at a time; the impacts are the same bits\n"
    "either way.";

PyObject* monte_carlo(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *shot_obj, *config_obj, *distance_obj, *n_obj, *spreads_obj, *seed_obj,
        *target_obj = nullptr, *threads_obj = nullptr, *drag_obj = nullptr,
        *progress_obj = nullptr, *centre_obj = nullptr, *lanes_obj = nullptr;
    static const char* const keywords[] = {
        "shot",    "config",      "distance", "n",        "spreads",       "seed",
        "target",  "threads",     "drag_factor", "progress", "target_center", "lanes", nullptr};
    if (!parse_call(args, kwargs, "OOOOOO|OOOOOO:monte_carlo", keywords, &shot_obj, &config_obj,
                    &distance_obj, &n_obj, &spreads_obj, &seed_obj, &target_obj, &threads_obj,
                    &drag_obj, &progress_obj, &centre_obj, &lanes_obj)) {
        return nullptr;
    }
    std::size_t count = 0;
    std::uint64_t seed = 0;
    if (!read_samples(n_obj, count) || !read_seed(seed_obj, seed)) {
        return nullptr;
    }
    double distance = 0.0;
    Spreads spreads;
    Target target;
    int threads = 1;
    int lanes = kDefaultLanes;
    double drag_factor = 1.0;
    PyObject* progress = nullptr;
    if (!positive_length(distance_obj, "distance", distance) || !read_spreads(spreads_obj, spreads) ||
        !read_target(target_obj, target) || !read_centre(centre_obj, target) ||
        !read_threads(threads_obj, threads) || !read_drag_factor(drag_obj, drag_factor) ||
        !read_progress(progress_obj, progress) || !read_lanes(lanes_obj, lanes)) {
        return nullptr;
    }

    try {
        Shot shot;
        if (!read_shot(shot_obj, config_obj, drag_factor, shot)) {
            return nullptr;
        }
        if ((spreads.wind_speed > 0.0 || spreads.wind_direction > 0.0) &&
            shot.props.wind_sock.winds.empty()) {
            PyErr_SetString(PyExc_ValueError,
                            "wind spreads need a wind on the shot (a wind of speed 0 will do)");
            return nullptr;
        }
        // The impacts are written where the caller will read them: no
        // other copy of them is ever held.
        double* xs = nullptr;
        double* ys = nullptr;
        PyRef windage(double_array({static_cast<Py_ssize_t>(count)}, xs));
        if (!windage) {
            return nullptr;
        }
        PyRef height(double_array({static_cast<Py_ssize_t>(count)}, ys));
        if (!height) {
            return nullptr;
        }
        const std::size_t chunk = chunk_for(count, threads, lanes);
        auto work = [&](std::size_t first, Interrupt& interrupt) {
            const std::size_t last = std::min(count, first + chunk);
            sample_range(shot, spreads, distance, seed, first, last, lanes, xs, ys,
                         interrupt.asker());
        };
        if (!run_threads(count, threads, work, progress, chunk)) {
            return nullptr;
        }

        // Statistics in sample order: the same sums for any thread count.
        std::size_t flown = 0;
        std::size_t hits = 0;
        double sum_x = 0.0, sum_y = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            if (std::isnan(xs[i])) {
                continue;
            }
            ++flown;
            sum_x += xs[i];
            sum_y += ys[i];
            hits += target.hit(xs[i], ys[i]) ? 1 : 0;
        }
        const double mean_x = flown > 0 ? sum_x / static_cast<double>(flown) : NAN;
        const double mean_y = flown > 0 ? sum_y / static_cast<double>(flown) : NAN;
        double sxx = 0.0, syy = 0.0, sxy = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!std::isnan(xs[i])) {
                const double dx = xs[i] - mean_x;
                const double dy = ys[i] - mean_y;
                sxx += dx * dx;
                syy += dy * dy;
                sxy += dx * dy;
            }
        }
        const double dof = flown > 1 ? static_cast<double>(flown - 1) : NAN;
        sxx /= dof;
        syy /= dof;
        sxy /= dof;
        for (std::size_t i = 0; i < count; ++i) {
            xs[i] *= kInchesPerFoot;
            ys[i] *= kInchesPerFoot;
        }

        PyRef result(PyDict_New());
        if (!result) {
            return nullptr;
        }
        PyObject* r = result.get();
        const double in2 = kInchesPerFoot * kInchesPerFoot;
        bool ok = put(r, "windage_in", windage.release()) && put(r, "height_in", height.release()) &&
                  put(r, "mean", pair(mean_x, mean_y, distance)) &&
                  put(r, "spread", pair(std::sqrt(sxx), std::sqrt(syy), distance)) &&
                  put(r, "covariance_in2",
                      Py_BuildValue("((dd)(dd))", sxx * in2, sxy * in2, sxy * in2, syy * in2)) &&
                  put(r, "failures", PyLong_FromSize_t(count - flown)) &&
                  put(r, "n", PyLong_FromSize_t(count)) &&
                  put(r, "seed", PyLong_FromUnsignedLongLong(seed)) &&
                  put(r, "distance", api.feet_from_c(distance));
        if (ok && target.shape != Target::Shape::NONE) {
            double low = 0.0, high = 0.0;
            wilson(hits, count, low, high);
            ok = put(r, "hits", PyLong_FromSize_t(hits)) &&
                 put(r, "hit_probability",
                     PyFloat_FromDouble(static_cast<double>(hits) / static_cast<double>(count))) &&
                 put(r, "confidence_interval", Py_BuildValue("(dd)", low, high));
        } else if (ok) {
            ok = put(r, "hits", Py_NewRef(Py_None)) && put(r, "hit_probability", Py_NewRef(Py_None)) &&
                 put(r, "confidence_interval", Py_NewRef(Py_None));
        }
        return ok ? result.release() : nullptr;
    } catch (...) {
        raise_native();
        return nullptr;
    }
}

}  // namespace engine
