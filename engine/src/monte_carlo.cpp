// monte_carlo() (monte_carlo.h): the samples fly on native threads started
// for the call (sampling.h), and the statistics are summed in sample
// order, so the results are the same bits for any number of threads.
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "arguments.h"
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

}  // namespace

const char* const kMonteCarloDoc =
    "monte_carlo($module, /, shot, config, distance, n, spreads, seed, target=None,\n"
    "            threads=None, drag_factor=1.0, progress=None,\n"
    "            target_center=None)\n--\n\n"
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
    "a target), 'n', 'seed'.";

PyObject* monte_carlo(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *shot_obj, *config_obj, *distance_obj, *n_obj, *spreads_obj, *seed_obj,
        *target_obj = nullptr, *threads_obj = nullptr, *drag_obj = nullptr,
        *progress_obj = nullptr, *centre_obj = nullptr;
    static const char* const keywords[] = {
        "shot",    "config",      "distance", "n",        "spreads",       "seed",
        "target",  "threads",     "drag_factor", "progress", "target_center", nullptr};
    if (!parse_call(args, kwargs, "OOOOOO|OOOOO:monte_carlo", keywords, &shot_obj, &config_obj,
                    &distance_obj, &n_obj, &spreads_obj, &seed_obj, &target_obj, &threads_obj,
                    &drag_obj, &progress_obj, &centre_obj)) {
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
    double drag_factor = 1.0;
    PyObject* progress = nullptr;
    if (!positive_length(distance_obj, "distance", distance) || !read_spreads(spreads_obj, spreads) ||
        !read_target(target_obj, target) || !read_centre(centre_obj, target) ||
        !read_threads(threads_obj, threads) || !read_drag_factor(drag_obj, drag_factor) ||
        !read_progress(progress_obj, progress)) {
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
        std::vector<double> xs(count);
        std::vector<double> ys(count);
        auto work = [&](std::size_t i, Interrupt& interrupt) {
            sample(shot, spreads, distance, seed, i, xs[i], ys[i], interrupt.asker());
        };
        if (!run_threads(count, threads, work, progress)) {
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
        bool ok = put(r, "windage_in", double_array(xs)) && put(r, "height_in", double_array(ys)) &&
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
