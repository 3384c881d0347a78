// Variations, the zero search and the flight to rows (flight.h).
#include "flight.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "checks.h"

namespace engine {

using trelix::TRELIX_BaseTrajData_InterpKey;
using trelix::TRELIX_Config;
using trelix::TRELIX_V3dT;

namespace {

// Trials of one zero search at most, whatever cMaxIterations allows: a
// converging search needs a few dozen, so more means the accuracy cannot
// be reached with this step size.
constexpr int kMaxZeroTrials = 200;

double largest(const std::vector<double>& values) {
    double most = -INFINITY;
    for (double value : values) {
        most = std::fmax(most, value);
    }
    return most;
}

}  // namespace

// ---- Variations ------------------------------------------------------------------------

bool Variation::changes_wind() const {
    return !std::isnan(wind_speed) || !std::isnan(wind_direction) || wind_speed_offset != 0.0 ||
           wind_direction_offset != 0.0;
}

bool vary(Shot& shot, const Variation& v, std::string& error) {
    trelix::TRELIX_ShotProps& p = shot.props;
    if (!std::isnan(v.muzzle_velocity)) {
        if (!check(kMuzzleVelocityRule, v.muzzle_velocity, error)) {
            return false;
        }
        p.muzzle_velocity = v.muzzle_velocity;
        p.coriolis.muzzle_velocity_fps = v.muzzle_velocity;
        p.update_stability_coefficient();
    }
    if (!std::isnan(v.bc)) {
        if (!check(kBcRule, v.bc, error)) {
            return false;
        }
        p.bc = v.bc;
    }
    if (!std::isnan(v.barrel_elevation)) {
        if (!check(kBarrelElevationRule, v.barrel_elevation, error)) {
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

// ---- Why a flight ended -----------------------------------------------------------------

std::string stop_reason(const Shot& shot, Stop stop) {
    const TRELIX_Config& c = shot.config;
    switch (stop) {
        case Stop::VELOCITY:
            return "the velocity fell below cMinimumVelocity (" + text(c.cMinimumVelocity) +
                   " ft/s)";
        case Stop::DROP:
            return "the drop passed cMaximumDrop (" + text(c.cMaximumDrop) + " ft)";
        case Stop::ALTITUDE:
            return "the altitude fell below cMinimumAltitude (" + text(c.cMinimumAltitude) +
                   " ft)";
        case Stop::STEPS:
            return "the step limit of " + std::to_string(kMaxSteps) + " steps was reached";
        case Stop::NOT_FINITE:
            return "the integration produced non-finite values";
        case Stop::INTERRUPTED:
            return "the computation was interrupted";
        case Stop::TARGET:
        case Stop::NONE:
            break;
    }
    return "the requested end was reached";
}

FlightFailure FlightFailure::input(std::string message) {
    FlightFailure failure;
    failure.kind = Failure::INPUT;
    failure.message = std::move(message);
    return failure;
}

namespace {

// The config's value that ended a flight with `stop`, NaN for the others.
double stop_limit(const Shot& shot, Stop stop) {
    switch (stop) {
        case Stop::VELOCITY: return shot.config.cMinimumVelocity;
        case Stop::DROP: return shot.config.cMaximumDrop;
        case Stop::ALTITUDE: return shot.config.cMinimumAltitude;
        case Stop::STEPS: return static_cast<double>(kMaxSteps);
        default: return NAN;
    }
}

// A failure of the zero search for `zero_feet`, of `kind`.
FlightFailure zero_failure(Failure kind, double zero_feet) {
    FlightFailure failure;
    failure.kind = kind;
    failure.argument = "zero_distance";
    failure.wanted = zero_feet;
    return failure;
}

}  // namespace

// ---- The zero search ---------------------------------------------------------------------

namespace {

// One trial of the zero search: where the trajectory is `x_target` feet
// down range, its (Coriolis-adjusted) height above the line of sight.
struct Probe {
    bool reached = false;  // false: the flight ended short of x_target
    double height = 0.0;
    double end_x = 0.0;    // how far the flight got
    Stop stop = Stop::NONE;
};

Probe probe(const Shot& shot, double elevation, double x_target,
            const std::function<bool()>& interrupted) {
    const Flight flight = fly(shot.props, shot.config, shot.stepping, elevation, x_target,
                              INFINITY, interrupted);
    Probe result;
    result.end_x = flight.points.back().px;
    result.stop = flight.stop;
    TRELIX_TrajPoint point{};
    Cursor cursor;
    if (flight.stop != Stop::INTERRUPTED &&
        interpolate(shot.props, flight, TRELIX_BaseTrajData_InterpKey::POS_X, x_target, cursor,
                    point)) {
        const TRELIX_V3dT adjusted = shot.props.coriolis.adjust_range(
            point.time, TRELIX_V3dT{point.px, point.py, point.pz});
        result.reached = true;
        result.height = adjusted.y - adjusted.x * std::tan(shot.props.look_angle);
    }
    return result;
}

}  // namespace

// On the low branch of the trajectories the height at the zero distance
// grows with the elevation, and a flight that ends short counts as below
// the line. The search first brackets the root (angle corrections from each
// miss, or widening raises while the shot falls short), then narrows the
// bracket by regula falsi (Illinois variant). Every trial after the first
// counts against cMaxIterations.
Zero find_zero(const Shot& shot, double zero_feet, const std::function<bool()>& interrupted) {
    Zero zero;
    const TRELIX_Config& c = shot.config;
    if (c.cMaxIterations < 1) {
        zero.failure = FlightFailure::input("cMaxIterations must be at least 1, got " +
                                            std::to_string(c.cMaxIterations));
        return zero;
    }
    const double look = shot.props.look_angle;
    const double x_target = zero_feet * std::cos(look);
    // Drag brings the elevation of longest reach below 45 degrees above the
    // line of sight: higher raises cannot help.
    const double highest = std::fmin(look + kPi / 4.0, kPi / 2.0);

    enum class Side { NONE, LOW, HIGH };
    double lo = 0.0, hi = 0.0;    // elevations below / above the line of sight
    Probe at_lo, at_hi;
    double f_lo = 0.0, f_hi = 0.0;  // their (Illinois-weighted) heights
    bool have_lo = false, have_hi = false;
    Side last = Side::NONE;
    double raise = 0.5 * kPi / 180.0;
    Probe farthest;
    double closest = INFINITY;  // smallest miss of a trial that reached the zero

    double elevation = look;
    for (int trial = 0;; ++trial) {
        const Probe p = probe(shot, elevation, x_target, interrupted);
        if (p.stop == Stop::INTERRUPTED || interrupted()) {
            zero.failure = FlightFailure();
            return zero;
        }
        if (trial == 0 || p.end_x > farthest.end_x) {
            farthest = p;
        }
        if (p.reached) {
            closest = std::fmin(closest, std::fabs(p.height));
        }
        if (p.reached && std::fabs(p.height) < c.cZeroFindingAccuracy) {
            zero.found = true;
            zero.elevation = elevation;
            return zero;
        }
        const Side side = (!p.reached || p.height < 0.0) ? Side::LOW : Side::HIGH;
        if (side == Side::LOW) {
            lo = elevation;
            at_lo = p;
            f_lo = p.height;
            have_lo = true;
            if (last == Side::LOW && have_hi) {
                f_hi /= 2.0;  // the high end survived twice: weigh it less
            }
        } else {
            hi = elevation;
            at_hi = p;
            f_hi = p.height;
            have_hi = true;
            if (last == Side::HIGH && have_lo) {
                f_lo /= 2.0;
            }
        }
        last = side;

        if (!have_hi && !p.reached && elevation >= highest && std::isfinite(closest)) {
            // The zero's range was reached, only below the line of sight, and
            // a higher barrel falls short of it: near the vertical a raise
            // steepens the flight and shortens its reach down range.
            zero.failure = zero_failure(Failure::TOO_STEEP, zero_feet);
            zero.failure.reached = x_target;
            zero.failure.miss = closest;
            zero.failure.message =
                "no zero for " + text(zero_feet) +
                " ft: the line of sight is too steep for this shot, the bullet never comes "
                "back up to it: every trajectory that gets " +
                text(x_target) + " ft down range (the zero's range) passes below it there, " +
                "the closest by " + text(closest) + " ft, and a higher barrel falls short";
            return zero;
        }
        if (!have_hi && !p.reached && elevation >= highest) {
            zero.failure = zero_failure(Failure::BEYOND_REACH, zero_feet);
            zero.failure.stop = farthest.stop;
            zero.failure.limit = stop_limit(shot, farthest.stop);
            zero.failure.reached = farthest.end_x;
            zero.failure.message =
                "zero distance " + text(zero_feet) +
                " ft is beyond the reach of this shot: the trajectory gets no farther than " +
                text(farthest.end_x) + " ft down range, where " + stop_reason(shot, farthest.stop);
            return zero;
        }
        if (trial >= c.cMaxIterations) {
            const std::string miss =
                p.reached ? "misses the line of sight by " + text(p.height) + " ft"
                          : "ends short of it, at " + text(p.end_x) + " ft";
            zero.failure = zero_failure(Failure::NO_ZERO, zero_feet);
            zero.failure.trials = c.cMaxIterations;
            zero.failure.limit = c.cZeroFindingAccuracy;
            if (p.reached) {
                zero.failure.miss = p.height;
            } else {
                zero.failure.stop = p.stop;
                zero.failure.reached = p.end_x;
            }
            zero.failure.message =
                "no zero found for " + text(zero_feet) + " ft within cMaxIterations (" +
                std::to_string(c.cMaxIterations) + "): the last trajectory " + miss +
                " (cZeroFindingAccuracy " + text(c.cZeroFindingAccuracy) + " ft)";
            return zero;
        }

        // The accuracy is out of reach when the bracket has shrunk to
        // neighbouring angles or the trials run out: an accuracy of 0, or
        // below the rounding noise of the integration.
        const double middle = 0.5 * (lo + hi);
        const bool collapsed = have_lo && have_hi && (middle == lo || middle == hi);
        if (collapsed || trial + 1 >= kMaxZeroTrials) {
            zero.failure = zero_failure(Failure::ACCURACY_OUT_OF_REACH, zero_feet);
            zero.failure.trials = trial + 1;
            zero.failure.limit = c.cZeroFindingAccuracy;
            zero.failure.miss = closest;
            zero.failure.message =
                "cZeroFindingAccuracy " + text(c.cZeroFindingAccuracy) +
                " ft cannot be reached for " + text(zero_feet) + " ft: after " +
                std::to_string(trial + 1) +
                " trials the closest trajectory misses the line of sight by " + text(closest) +
                " ft";
            return zero;
        }

        if (have_lo && have_hi) {
            elevation = middle;
            if (at_lo.reached && at_hi.reached) {
                const double secant = hi - f_hi * (hi - lo) / (f_hi - f_lo);
                if (secant > lo && secant < hi) {
                    elevation = secant;
                }
            }
        } else if (p.reached) {
            // Turn the barrel by the angle the miss subtends at the zero.
            elevation = std::fmin(elevation - std::atan2(p.height, zero_feet), highest);
        } else {
            // Short, with nothing above the line yet: raise further.
            elevation = std::fmin(elevation + raise, highest);
            raise *= 2.0;
        }
    }
}

// ---- The flight to rows ------------------------------------------------------------------

Flown fly_to(const Shot& shot, double elevation, const Request& request,
             const std::function<bool()>& interrupted, bool keep_points) {
    Flown flown;
    const TRELIX_BaseTrajData_InterpKey key = request.key;
    const std::vector<double>& requests = request.values;
    const double x_stop = request_reach(request);
    const double t_stop = key == TRELIX_BaseTrajData_InterpKey::TIME && !requests.empty()
                              ? largest(requests)
                              : INFINITY;
    Flight flight =
        fly(shot.props, shot.config, shot.stepping, elevation, x_stop, t_stop, interrupted);
    flown.stop = flight.stop;
    if (flown.stop == Stop::INTERRUPTED) {
        return flown;
    }
    std::vector<TRELIX_TrajPoint> rows;
    std::vector<char> found;
    if (!interpolate_all(shot.props, flight, key, requests, rows, found, interrupted)) {
        flown.stop = Stop::INTERRUPTED;
        return flown;
    }
    for (std::size_t r = 0; r < requests.size(); ++r) {
        const double value = requests[r];
        const TRELIX_TrajPoint& point = rows[r];
        FlightFailure& failure = flown.failure;
        if (!found[r]) {
            const TRELIX_TrajPoint& last = flight.points.back();
            failure.kind = Failure::NOT_REACHED;
            failure.stop = flown.stop;
            failure.limit = stop_limit(shot, flown.stop);
            failure.argument = "at";
            failure.key = request.name;
            failure.wanted = value;
            failure.reached = last.px;
            failure.time = last.time;
            failure.message = "the trajectory never reaches " + request.name + " = " +
                              text(value) + ": it ends at " + text(last.px) +
                              " ft down range after " + text(last.time) + " s, where " +
                              stop_reason(shot, flown.stop);
            return flown;
        }
        // The inputs are checked, so this is a last guard: a row is a
        // result only when every number in it is one.
        if (!std::isfinite(point.time) || !std::isfinite(point.px) || !std::isfinite(point.py) ||
            !std::isfinite(point.pz) || !std::isfinite(point.vx) || !std::isfinite(point.vy) ||
            !std::isfinite(point.vz) || !std::isfinite(point.mach) ||
            !std::isfinite(shot.props.spin_drift(point.time))) {
            failure.kind = Failure::NOT_FINITE;
            failure.argument = "at";
            failure.key = request.name;
            failure.wanted = value;
            failure.time = point.time;
            failure.message = "the trajectory has no finite values at " + text(point.time) + " s";
            return flown;
        }
    }
    flown.rows = std::move(rows);
    if (keep_points) {
        flown.points = std::move(flight.points);
    }
    flown.ok = true;
    return flown;
}

// ---- What a flight holds ------------------------------------------------------------------

// Range and time only grow: a flight for rows by range or time ends just
// past the last one. Other attributes are searched along the whole flight.
double request_reach(const Request& request) {
    return request.key == TRELIX_BaseTrajData_InterpKey::POS_X && !request.values.empty()
               ? largest(request.values)
               : INFINITY;
}

double zero_reach(const Shot& shot, double zero_feet) {
    return zero_feet * std::cos(shot.props.look_angle);
}

namespace {

// The points of a flight to where the config ends it, at the default step
// control, with room to spare: from a rifle's height to the ground (about
// 12 s) takes about 140 adaptive steps, and RK4 at cStepMultiplier 1 steps
// 400 times a second.
constexpr double kAdaptiveFlightPoints = 256.0;
constexpr double kRk4FlightPoints = 4096.0;
// A point, the acceleration there and the wind of the step from it.
constexpr double kFlightPointBytes = sizeof(TRELIX_TrajPoint) + 2.0 * sizeof(TRELIX_V3dT);

}  // namespace

FlightMemory flight_memory(const Shot& shot, double reach, bool keep_points) {
    const Stepping& stepping = shot.stepping;
    const std::vector<trelix::TRELIX_Wind>& winds = shot.props.wind_sock.winds;
    double points = 0.0;
    if (stepping.method == Method::ADAPTIVE) {
        // The error of a step grows as its cube: the steps shrink as the
        // cube root of the tolerance.
        points = kAdaptiveFlightPoints * std::fmax(1.0, std::cbrt(kDefaultTolerance /
                                                                   stepping.tolerance));
        // One more step for each change of wind crossed, where the step is
        // cut. The schedule is followed in its order, one change per step
        // at most, so the changes crossed are those before the first one
        // beyond the reach.
        for (const trelix::TRELIX_Wind& wind : winds) {
            if (!(wind.until_distance <= reach)) {
                break;
            }
            points += 1.0;
        }
    } else {
        points = kRk4FlightPoints * std::fmax(1.0, kBaseTimeStep / stepping.time_step);
    }
    points = std::fmin(points, static_cast<double>(kMaxSteps) + 1.0);
    FlightMemory memory;
    memory.points = static_cast<std::size_t>(points);
    memory.bytes = 2.0 * points * kFlightPointBytes +
                   static_cast<double>(winds.size()) * sizeof(trelix::TRELIX_Wind);
    if (keep_points) {
        memory.bytes += points * sizeof(TRELIX_TrajPoint);
    }
    return memory;
}

}  // namespace engine
