// Integration of one flight and interpolation of its points (integrate.h).
#include "integrate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <utility>

namespace engine {

namespace {

using trelix::TRELIX_BaseTrajData_InterpKey;
using trelix::TRELIX_Config;
using trelix::TRELIX_ShotProps;
using trelix::TRELIX_V3dT;

std::atomic<long> evaluations_so_far{0};

TRELIX_V3dT sub(const TRELIX_V3dT& a, const TRELIX_V3dT& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// The Mach number of air moving at `air` past a point `height` feet above
// the muzzle, and the density ratio there.
double mach_at(const TRELIX_ShotProps& p, double height, const TRELIX_V3dT& air,
               double& density) {
    double sound = 0.0;
    p.atmo.update_density_factor_and_mach_for_altitude(p.altitude + height, density, sound);
    return magnitude(air) / sound;
}

}  // namespace

// ---- Flight -----------------------------------------------------------------------------

Flight fly(const TRELIX_ShotProps& p, const TRELIX_Config& c, const Stepping& stepping,
           double elevation, double x_stop, double t_stop,
           const std::function<bool()>& interrupted) {
    // The wind schedule advances as the bullet moves: each flight gets a
    // fresh copy positioned on the first wind.
    trelix::TRELIX_WindSock wind_sock = p.wind_sock;
    Stepper<1> lane(stepping.method);
    lane.launch(0, p, c, stepping, wind_sock, elevation, x_stop, t_stop);
    const bool flying[1] = {true};
    lane.start(flying);

    Flight flight;
    // Room for a typical flight of either method without regrowing.
    const std::size_t expected = stepping.method == Method::ADAPTIVE ? 128 : 1024;
    flight.points.reserve(expected);
    flight.accelerations.reserve(expected);
    flight.winds.reserve(expected);
    auto keep = [&flight, &lane]() {
        flight.points.push_back({lane.time[0], lane.p.x[0], lane.p.y[0], lane.p.z[0],
                                 lane.v.x[0], lane.v.y[0], lane.v.z[0], lane.k1.mach[0]});
        flight.accelerations.push_back(lane.k1.a.at(0));
    };
    keep();
    for (;;) {
        Stop stop = Stop::NONE;
        lane.check(&stop);
        if (stop == Stop::NONE && lane.steps[0] % kSignalCheckSteps == kSignalCheckSteps - 1 &&
            interrupted && interrupted()) {
            stop = Stop::INTERRUPTED;
        }
        if (stop != Stop::NONE) {
            flight.stop = stop;
            break;
        }
        Moved moved = Moved::NO;
        lane.step(flying, &moved);
        if (moved == Moved::NOT_FINITE) {
            flight.stop = Stop::NOT_FINITE;
            break;
        }
        if (moved == Moved::YES) {
            flight.winds.push_back(lane.step_wind.at(0));
            keep();
        }
    }
    flight.evaluations = lane.evaluations;
    evaluations_so_far.fetch_add(flight.evaluations, std::memory_order_relaxed);
    return flight;
}

long total_evaluations() { return evaluations_so_far.load(std::memory_order_relaxed); }

void count_evaluations(long evaluations) {
    evaluations_so_far.fetch_add(evaluations, std::memory_order_relaxed);
}

// ---- Interpolation ------------------------------------------------------------------------

namespace {

double key_value(const TRELIX_TrajPoint& p, TRELIX_BaseTrajData_InterpKey key) {
    switch (key) {
        case TRELIX_BaseTrajData_InterpKey::TIME: return p.time;
        case TRELIX_BaseTrajData_InterpKey::MACH: return p.mach;
        case TRELIX_BaseTrajData_InterpKey::POS_X: return p.px;
        case TRELIX_BaseTrajData_InterpKey::POS_Y: return p.py;
        case TRELIX_BaseTrajData_InterpKey::POS_Z: return p.pz;
        case TRELIX_BaseTrajData_InterpKey::VEL_X: return p.vx;
        case TRELIX_BaseTrajData_InterpKey::VEL_Y: return p.vy;
        case TRELIX_BaseTrajData_InterpKey::VEL_Z: return p.vz;
    }
    return p.time;
}

// `point` of step `i` of a flight with its Mach number, from its state in
// the step's wind.
TRELIX_TrajPoint with_mach_of(const TRELIX_ShotProps& props, const Flight& flight, std::size_t i,
                              TRELIX_TrajPoint point) {
    double density = 0.0;
    point.mach =
        mach_at(props, point.py, sub({point.vx, point.vy, point.vz}, flight.winds[i]), density);
    return point;
}

// The cubic Hermite interpolant of step `i` of a flight at the fraction
// `theta` of the step: positions from the velocities at both ends,
// velocities from the accelerations, Mach from the interpolated state in
// the step's wind (with_mach; else 0, for the search of a value of another
// key, which needs the atmosphere only at the point it settles on).
TRELIX_TrajPoint hermite(const TRELIX_ShotProps& props, const Flight& flight, std::size_t i,
                         double theta, bool with_mach = true) {
    const TRELIX_TrajPoint& a = flight.points[i];
    const TRELIX_TrajPoint& b = flight.points[i + 1];
    const TRELIX_V3dT& acc_a = flight.accelerations[i];
    const TRELIX_V3dT& acc_b = flight.accelerations[i + 1];
    const double h = b.time - a.time;
    const double t2 = theta * theta;
    const double t3 = t2 * theta;
    const double h00 = 2.0 * t3 - 3.0 * t2 + 1.0;
    const double h01 = 3.0 * t2 - 2.0 * t3;
    const double h10 = (t3 - 2.0 * t2 + theta) * h;
    const double h11 = (t3 - t2) * h;
    auto mix = [&](double ya, double slope_a, double yb, double slope_b) {
        return h00 * ya + h10 * slope_a + h01 * yb + h11 * slope_b;
    };
    TRELIX_TrajPoint out{a.time + theta * h,
                         mix(a.px, a.vx, b.px, b.vx),
                         mix(a.py, a.vy, b.py, b.vy),
                         mix(a.pz, a.vz, b.pz, b.vz),
                         mix(a.vx, acc_a.x, b.vx, acc_b.x),
                         mix(a.vy, acc_a.y, b.vy, acc_b.y),
                         mix(a.vz, acc_a.z, b.vz, acc_b.z),
                         0.0};
    if (with_mach) {
        out.mach = with_mach_of(props, flight, i, out).mach;
    }
    return out;
}

// The fraction of step `i` where `key` takes `value`, the step's ends on
// either side of it (g0 and g1 of opposite signs): regula falsi, Illinois
// variant, to the last bit or 60 rounds.
TRELIX_TrajPoint solve_in_step(const TRELIX_ShotProps& props, const Flight& flight,
                               std::size_t i, TRELIX_BaseTrajData_InterpKey key, double value,
                               double g0, double g1) {
    if (key == TRELIX_BaseTrajData_InterpKey::TIME) {
        const double t0 = flight.points[i].time;
        const double h = flight.points[i + 1].time - t0;
        TRELIX_TrajPoint out = hermite(props, flight, i, std::clamp((value - t0) / h, 0.0, 1.0));
        out.time = value;
        return out;
    }
    const bool by_mach = key == TRELIX_BaseTrajData_InterpKey::MACH;
    double lo = 0.0, hi = 1.0;
    TRELIX_TrajPoint best = g0 == 0.0 ? flight.points[i] : flight.points[i + 1];
    bool interpolated = false;  // best is a point of the interpolant, Mach still to come
    for (int round = 0, side = 0; round < 60; ++round) {
        const double theta = (lo * g1 - hi * g0) / (g1 - g0);
        if (!(theta > lo && theta < hi)) {
            break;  // the bracket cannot shrink any further
        }
        best = hermite(props, flight, i, theta, by_mach);
        interpolated = !by_mach;
        const double g = key_value(best, key) - value;
        if (g == 0.0) {
            break;
        }
        if ((g < 0.0) == (g0 < 0.0)) {
            lo = theta;
            g0 = g;
            if (side == -1) {
                g1 /= 2.0;  // the other end survived twice: weigh it less
            }
            side = -1;
        } else {
            hi = theta;
            g1 = g;
            if (side == 1) {
                g0 /= 2.0;
            }
            side = 1;
        }
    }
    return interpolated ? with_mach_of(props, flight, i, best) : best;
}

}  // namespace

bool interpolate(const TRELIX_ShotProps& props, const Flight& flight,
                 TRELIX_BaseTrajData_InterpKey key, double value, Cursor& cursor,
                 TRELIX_TrajPoint& out) {
    const std::vector<TRELIX_TrajPoint>& points = flight.points;
    const std::size_t n = points.size();
    if (n == 0) {
        return false;
    }
    if (n == 1) {
        if (key_value(points[0], key) != value) {
            return false;
        }
        out = points[0];
        return true;
    }
    // Every crossing before the cursor lies between key values already
    // seen: a value outside them is first reached at or after the cursor.
    if (!cursor.started || (value >= cursor.low && value <= cursor.high)) {
        cursor.index = 0;
        cursor.low = cursor.high = key_value(points[0], key);
        cursor.started = true;
    }
    for (std::size_t i = cursor.index; i + 1 < n; ++i) {
        const double a = key_value(points[i], key) - value;
        const double b = key_value(points[i + 1], key) - value;
        if (a == 0.0 || b == 0.0 || (a < 0.0) != (b < 0.0)) {
            cursor.index = i;
            if (a == 0.0) {
                out = points[i];
            } else if (b == 0.0) {
                out = points[i + 1];
            } else {
                out = solve_in_step(props, flight, i, key, value, a, b);
            }
            return true;
        }
        const double k = key_value(points[i + 1], key);
        cursor.low = std::fmin(cursor.low, k);
        cursor.high = std::fmax(cursor.high, k);
    }
    cursor.index = n - 1;
    return false;
}

bool interpolate_all(const TRELIX_ShotProps& props, const Flight& flight,
                     TRELIX_BaseTrajData_InterpKey key, const std::vector<double>& values,
                     std::vector<TRELIX_TrajPoint>& out, std::vector<char>& found,
                     const std::function<bool()>& interrupted) {
    out.assign(values.size(), TRELIX_TrajPoint{});
    found.assign(values.size(), 0);
    const std::vector<TRELIX_TrajPoint>& points = flight.points;
    const std::size_t n = points.size();
    // The values not found yet, in order (value, then place): those a step
    // spans are first reached in it. A value that is not a number has no
    // place in the order: interpolate() answers for it alone.
    std::set<std::pair<double, std::size_t>> pending;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (n < 2 || !std::isfinite(values[i])) {
            Cursor cursor;
            found[i] = interpolate(props, flight, key, values[i], cursor, out[i]);
        } else {
            pending.emplace(values[i], i);
        }
    }
    constexpr std::size_t kPollSteps = 4096;   // steps between two looks at Ctrl-C
    constexpr std::size_t kPollSolves = 256;   // values solved between two looks
    std::size_t solved = 0;
    for (std::size_t i = 0; !pending.empty() && i + 1 < n; ++i) {
        if (i % kPollSteps == kPollSteps - 1 && interrupted()) {
            return false;
        }
        const double k0 = key_value(points[i], key);
        const double k1 = key_value(points[i + 1], key);
        auto take = [&](double value, std::size_t place) {
            const double a = k0 - value;
            const double b = k1 - value;
            if (a == 0.0) {
                out[place] = points[i];
            } else if (b == 0.0) {
                out[place] = points[i + 1];
            } else {
                out[place] = solve_in_step(props, flight, i, key, value, a, b);
            }
            found[place] = 1;
        };
        if (!std::isfinite(k0) || !std::isfinite(k1)) {
            // Not an interval: each value by interpolate()'s own test.
            for (auto it = pending.begin(); it != pending.end();) {
                const double a = k0 - it->first;
                const double b = k1 - it->first;
                if (a == 0.0 || b == 0.0 || (a < 0.0) != (b < 0.0)) {
                    take(it->first, it->second);
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
            continue;
        }
        const double low = std::fmin(k0, k1);
        const double high = std::fmax(k0, k1);
        if (high < pending.begin()->first || low > pending.rbegin()->first) {
            continue;
        }
        auto it = pending.lower_bound({low, 0});
        while (it != pending.end() && it->first <= high) {
            if (++solved % kPollSolves == 0 && interrupted()) {
                return false;
            }
            const double value = it->first;
            const std::size_t first = it->second;
            take(value, first);
            it = pending.erase(it);
            // Equal values are the same point.
            while (it != pending.end() && it->first == value) {
                out[it->second] = out[first];
                found[it->second] = 1;
                it = pending.erase(it);
            }
        }
    }
    return true;
}

}  // namespace engine
