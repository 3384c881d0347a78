// monte_carlo(): the spread of impacts on a target and the chance of a hit.
//
// Every sample is one flight of the shot with its muzzle velocity, BC,
// wind speed and direction and the target's range drawn from normal
// distributions. Sample i draws from a random stream of its own, derived
// from (seed, i) alone, and the statistics are summed in sample order, so
// the results are the same bits for any number of threads.
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "flight.h"
#include "parallel.h"
#include "pyref.h"

namespace engine {

using trelix::PyRef;

namespace {

constexpr double kInchesPerFoot = 12.0;
// Two-sided 95 % quantile of the standard normal distribution.
constexpr double kZ95 = 1.959963984540054;

// SplitMix64 (Steele, Lea, Flood 2014): a 64-bit stream from any seed.
struct SplitMix64 {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1): never 0, so its logarithm is finite.
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
};

// The stream of sample `index`: the seed and the index are mixed through
// the generator's own output function, so neighbouring samples (and
// seeds) get unrelated streams.
SplitMix64 sample_stream(std::uint64_t seed, std::uint64_t index) {
    SplitMix64 mix{seed};
    const std::uint64_t base = mix.next();
    SplitMix64 per_sample{base ^ (index * 0xD1B54A32D192ED03ULL)};
    return SplitMix64{per_sample.next()};
}

// Spreads (one standard deviation) of the sampled quantities.
struct Spreads {
    double muzzle_velocity = 0.0;  // ft/s
    double bc = 0.0;
    double wind_speed = 0.0;      // ft/s
    double wind_direction = 0.0;  // rad
    double range = 0.0;           // ft along the line of sight
};

// Five standard normal numbers of one sample, always drawn in the same
// order (Box-Muller), so a spread left at 0 does not change the others.
struct Normals {
    double v[6];
};

Normals draw(SplitMix64& rng) {
    Normals n{};
    for (int i = 0; i < 6; i += 2) {
        const double radius = std::sqrt(-2.0 * std::log(rng.uniform()));
        const double angle = 2.0 * kPi * rng.uniform();
        n.v[i] = radius * std::cos(angle);
        n.v[i + 1] = radius * std::sin(angle);
    }
    return n;
}

// A circle of `diameter` or a width x height rectangle, its centre
// (cx, cy) from the point of aim; feet.
struct Target {
    enum class Shape { NONE, CIRCLE, RECTANGLE } shape = Shape::NONE;
    double diameter = 0.0;
    double width = 0.0;
    double height = 0.0;
    double cx = 0.0;
    double cy = 0.0;

    bool hit(double impact_x, double impact_y) const {
        const double x = impact_x - cx;
        const double y = impact_y - cy;
        switch (shape) {
            case Shape::CIRCLE: return x * x + y * y <= 0.25 * diameter * diameter;
            case Shape::RECTANGLE: return std::fabs(x) <= 0.5 * width && std::fabs(y) <= 0.5 * height;
            case Shape::NONE: break;
        }
        return false;
    }
};

// A length of any sign (Distance or feet).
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

// The two lengths of a pair argument: a tuple or a list of two items
// (`message` otherwise), each read by `length`.
bool read_pair(PyObject* obj, const char* message, const char* first_name,
               const char* second_name, bool (*length)(PyObject*, const char*, double&),
               double& first, double& second) {
    PyRef items(PyTuple_Check(obj) || PyList_Check(obj) ? PySequence_Tuple(obj) : nullptr);
    if (items && PyTuple_GET_SIZE(items.get()) != 2) {
        items.reset();
    }
    if (!items) {
        PyErr_Format(PyExc_ValueError, "%s, got %R", message, obj);
        return false;
    }
    return length(PyTuple_GET_ITEM(items.get(), 0), first_name, first) &&
           length(PyTuple_GET_ITEM(items.get(), 1), second_name, second);
}

// Where the target's centre is seen from the point of aim: None (on it)
// or a (windage, height) pair.
bool read_centre(PyObject* obj, Target& target) {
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
                                                  {"range", "_feet", &s.range}};
    if (!read_entries(obj, "spreads", entries)) {
        return false;
    }
    for (const Entry& e : entries) {
        if (!(*e.out >= 0.0)) {
            PyErr_Format(PyExc_ValueError, "spreads[%s] must be a finite number >= 0, got %s",
                         e.name, text(*e.out).c_str());
            return false;
        }
    }
    return true;
}

// The sample count `n`: an int from 1 up, whose samples fit in memory.
bool read_samples(PyObject* obj, std::size_t& n) {
    if (!PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "n must be an int, got %.100s", Py_TYPE(obj)->tp_name);
        return false;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    if (overflow < 0 || (overflow == 0 && value < 1)) {
        PyErr_Format(PyExc_ValueError, "n must be at least 1, got %S", obj);
        return false;
    }
    // The impacts twice over (native, then as arrays), and a copy on the way.
    constexpr double kSampleBytes = 6 * sizeof(double);
    const double samples = overflow > 0 ? 0x1.0p63 : static_cast<double>(value);
    PyRef shown(PyObject_Str(obj));
    const char* digits = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
    if (digits == nullptr) {
        return false;
    }
    if (!fits_in_memory(samples * kSampleBytes, std::string("n=") + digits + " samples")) {
        return false;
    }
    n = static_cast<std::size_t>(value);
    return true;
}

// The impact of one sample on the target plane at its (drawn) range:
// windage and height above the line of sight, feet; NaN when the flight
// failed (a drawn range or velocity the bullet cannot reach or have).
void sample(const Shot& base, const Spreads& spreads, double distance, std::uint64_t seed,
            std::size_t index, double& x, double& y, Interrupt& interrupt) {
    x = NAN;
    y = NAN;
    SplitMix64 rng = sample_stream(seed, index);
    const Normals n = draw(rng);
    Variation v;
    if (spreads.muzzle_velocity > 0.0) {
        v.muzzle_velocity = base.props.muzzle_velocity + spreads.muzzle_velocity * n.v[0];
    }
    if (spreads.bc > 0.0) {
        v.bc = base.props.bc + spreads.bc * n.v[1];
    }
    v.wind_speed_offset = spreads.wind_speed * n.v[2];
    v.wind_direction_offset = spreads.wind_direction * n.v[3];
    const double range = distance + spreads.range * n.v[4];
    if (!(range > 0.0)) {
        return;
    }
    Shot shot = base;
    std::string error;
    if (!vary(shot, v, error)) {
        return;
    }
    Request request;
    request.name = "position.x";
    request.values.push_back(range * std::cos(shot.props.look_angle));
    std::vector<TRELIX_TrajPoint> points;
    Stop stop = Stop::NONE;
    if (!fly_to(shot, shot.props.barrel_elevation, request, points, stop, error, interrupt)) {
        return;
    }
    const RowValues row = row_values(shot, points[0]);
    x = row.windage;
    y = row.drop;
}

// Wilson score interval of a binomial proportion.
void wilson(std::size_t hits, std::size_t n, double& low, double& high) {
    const double p = static_cast<double>(hits) / static_cast<double>(n);
    const double z2 = kZ95 * kZ95;
    const double nn = static_cast<double>(n);
    const double centre = (p + z2 / (2.0 * nn)) / (1.0 + z2 / nn);
    const double half = kZ95 * std::sqrt(p * (1.0 - p) / nn + z2 / (4.0 * nn * nn)) / (1.0 + z2 / nn);
    low = std::fmax(0.0, centre - half);
    high = std::fmin(1.0, centre + half);
}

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

// array.array('d') of `values`.
PyObject* double_list(const std::vector<double>& values) {
    PyRef array_module(PyImport_ImportModule("array"));
    if (!array_module) {
        return nullptr;
    }
    PyRef bytes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                          static_cast<Py_ssize_t>(values.size() * sizeof(double))));
    PyRef array(bytes ? PyObject_CallMethod(array_module.get(), "array", "s", "d") : nullptr);
    if (!array) {
        return nullptr;
    }
    PyRef done(PyObject_CallMethod(array.get(), "frombytes", "O", bytes.get()));
    return done ? array.release() : nullptr;
}

}  // namespace

const char* const kMonteCarloDoc =
    "monte_carlo(shot, config, distance, n, spreads, seed, target=None,\n"
    "            threads=None, drag_factor=1.0, progress=None,\n"
    "            target_center=None) -> dict\n\n"
    "Flies `n` samples of the shot (at its barrel elevation) to a target at\n"
    "`distance` (Distance or feet, along the line of sight), each with normal\n"
    "deviations of the `spreads` (a dict, one standard deviation each, any of:\n"
    "muzzle_velocity (Velocity or ft/s), bc, wind_speed (Velocity or ft/s),\n"
    "wind_direction (Angular or rad), range (Distance or feet)). The same seed\n"
    "gives the same bits for any number of threads.\n\n"
    "`target`: a diameter (a circle) or a (width, height) pair, centred on the\n"
    "point of aim, or at `target_center`, a (windage, height) pair from it (a\n"
    "shooter's hold-off, the other way round). Returns 'windage_in', 'height_in' (array('d') of impacts,\n"
    "inches, + right / + up, NaN for a sample that could not fly), 'mean' and\n"
    "'spread' (dicts of windage, height as Distance and windage_angle,\n"
    "height_angle as Angular), 'covariance_in2', 'failures', 'hits',\n"
    "'hit_probability' and its 95 % Wilson 'confidence_interval' (None without\n"
    "a target), 'n', 'seed'.";

PyObject* monte_carlo(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject *shot_obj, *config_obj, *distance_obj, *n_obj, *spreads_obj, *seed_obj, *target_obj,
        *threads_obj, *drag_obj, *progress_obj, *centre_obj;
    if (!parse_arguments(args, kwargs, "monte_carlo", 6,
                         {{"shot", &shot_obj},
                          {"config", &config_obj},
                          {"distance", &distance_obj},
                          {"n", &n_obj},
                          {"spreads", &spreads_obj},
                          {"seed", &seed_obj},
                          {"target", &target_obj},
                          {"threads", &threads_obj},
                          {"drag_factor", &drag_obj},
                          {"progress", &progress_obj},
                          {"target_center", &centre_obj}})) {
        return nullptr;
    }
    std::size_t count = 0;
    if (!read_samples(n_obj, count)) {
        return nullptr;
    }
    if (!PyLong_Check(seed_obj)) {
        PyErr_Format(PyExc_TypeError, "seed must be an int, got %.100s",
                     Py_TYPE(seed_obj)->tp_name);
        return nullptr;
    }
    // Any int: its low 64 bits (two's complement) seed the streams.
    const std::uint64_t seed = PyLong_AsUnsignedLongLongMask(seed_obj);
    if (PyErr_Occurred()) {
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
            sample(shot, spreads, distance, seed, i, xs[i], ys[i], interrupt);
        };
        if (!run_parallel(count, threads, work, progress)) {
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
        bool ok = put(r, "windage_in", double_list(xs)) && put(r, "height_in", double_list(ys)) &&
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
