// Integration of one flight and interpolation of its points (integrate.h).
#include "integrate.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace engine {

namespace {

using trelix::TRELIX_BaseTrajData_InterpKey;
using trelix::TRELIX_Config;
using trelix::TRELIX_ShotProps;
using trelix::TRELIX_V3dT;

std::atomic<long> evaluations_so_far{0};

// ---- Vectors --------------------------------------------------------------------------

TRELIX_V3dT add(const TRELIX_V3dT& a, const TRELIX_V3dT& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

TRELIX_V3dT sub(const TRELIX_V3dT& a, const TRELIX_V3dT& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

TRELIX_V3dT scale(const TRELIX_V3dT& a, double k) { return {a.x * k, a.y * k, a.z * k}; }

// a + k * b
TRELIX_V3dT axpy(const TRELIX_V3dT& a, double k, const TRELIX_V3dT& b) {
    return {a.x + k * b.x, a.y + k * b.y, a.z + k * b.z};
}

// std::fmax of two numbers that are not negative (no signed zeros): the
// larger, or the one that is not NaN. Inline, where std::fmax is a call.
double larger(double a, double b) { return (a >= b || std::isnan(b)) ? a : b; }

double largest(const TRELIX_V3dT& a) {
    return larger(std::fabs(a.x), larger(std::fabs(a.y), std::fabs(a.z)));
}

bool same(const TRELIX_V3dT& a, const TRELIX_V3dT& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// ---- Equations of motion --------------------------------------------------------------

struct Derivative {
    TRELIX_V3dT velocity;
    TRELIX_V3dT acceleration;
    double mach;
};

double mach_at(const TRELIX_ShotProps& p, double height, const TRELIX_V3dT& air,
               double& density) {
    double sound = 0.0;
    p.atmo.update_density_factor_and_mach_for_altitude(p.altitude + height, density, sound);
    return magnitude(air) / sound;
}

// What the equations of motion read during one flight: the shot's record
// (shared, read-only) and the flight's own cursor into its drag table,
// where the last lookup ended (Mach changes little from one evaluation to
// the next).
struct Motion {
    const TRELIX_ShotProps& p;
    double gravity;
    std::size_t segment = 0;
};

// Right-hand side of the equations of motion at one state.
Derivative derivative(Motion& m, const TRELIX_V3dT& position, const TRELIX_V3dT& velocity,
                      const TRELIX_V3dT& wind) {
    const TRELIX_ShotProps& p = m.p;
    const double gravity = m.gravity;
    double density = 0.0;
    const TRELIX_V3dT air = sub(velocity, wind);
    const double mach = mach_at(p, position.y, air, density);
    const double k =
        density * (p.drag_by_mach_from(mach, m.segment) * p.engine_param) * magnitude(air);
    TRELIX_V3dT acceleration = scale(air, -k);
    acceleration.y += gravity;
    TRELIX_V3dT coriolis{0.0, 0.0, 0.0};
    p.coriolis.coriolis_acceleration_local(velocity, coriolis);
    return {velocity, add(acceleration, coriolis), mach};
}

TRELIX_TrajPoint make_point(double time, const TRELIX_V3dT& position, const TRELIX_V3dT& velocity,
                            double mach) {
    return {time,       position.x, position.y, position.z,
            velocity.x, velocity.y, velocity.z, mach};
}

// ---- Steps ----------------------------------------------------------------------------

struct State {
    TRELIX_V3dT position;
    TRELIX_V3dT velocity;
};

// Classic fourth-order step of `h` from `y` (slope k1 there); the wind is
// held over the step.
State rk4_step(Motion& m, const State& y, const Derivative& k1, const TRELIX_V3dT& wind,
               double h) {
    const double half = h / 2.0;
    const Derivative k2 = derivative(m, axpy(y.position, half, k1.velocity),
                                     axpy(y.velocity, half, k1.acceleration), wind);
    const Derivative k3 = derivative(m, axpy(y.position, half, k2.velocity),
                                     axpy(y.velocity, half, k2.acceleration), wind);
    const Derivative k4 = derivative(m, axpy(y.position, h, k3.velocity),
                                     axpy(y.velocity, h, k3.acceleration), wind);
    const double w = h / 6.0;
    return {add(y.position, scale(add(add(k1.velocity, scale(k2.velocity, 2.0)),
                                      add(scale(k3.velocity, 2.0), k4.velocity)),
                                  w)),
            add(y.velocity, scale(add(add(k1.acceleration, scale(k2.acceleration, 2.0)),
                                      add(scale(k3.acceleration, 2.0), k4.acceleration)),
                                  w))};
}

// One Bogacki-Shampine 3(2) trial step of `h` from `y` (slope k1 there):
// the third-order solution, its slope k4 (first same as last: the next
// step's k1 when the wind stays), and the error norm against `tolerance`.
struct Trial {
    State y;
    Derivative k4;
    double error;
};

// The pair's tableau: nodes C, weights B of the third-order solution, and
// E, the third- minus the second-order weights (of k1 to k4).
constexpr double kC2 = 0.5;
constexpr double kC3 = 0.75;
constexpr double kB1 = 2.0 / 9.0;
constexpr double kB2 = 1.0 / 3.0;
constexpr double kB3 = 4.0 / 9.0;
constexpr double kE1 = -5.0 / 72.0;
constexpr double kE2 = 1.0 / 12.0;
constexpr double kE3 = 1.0 / 9.0;
constexpr double kE4 = -1.0 / 8.0;

// The step controller: the next step is the taken one times
// kSafety * (1 / error) ^ (1 / kErrorOrder), within [kMinFactor, kMaxFactor].
// The error of the second-order estimate shrinks with the third power of the
// step, so the root is a cube root (std::cbrt, exactly rounded).
constexpr double kSafety = 0.9;
constexpr double kMinFactor = 0.2;
constexpr double kMaxFactor = 5.0;
constexpr int kErrorOrder = 3;
// First trial step of the adaptive method (some 80 ft of a rifle bullet's
// flight); the control takes over from there.
constexpr double kFirstStep = 0.03;

// Errors beyond which the factor is clamped whatever the rounding (the
// exact bounds are (kSafety / kMaxFactor)^3 = 0.005832 and
// (kSafety / kMinFactor)^3 = 91.125): the cube root, a dear call, is then
// not needed. Steps held short by a change of the equations ahead end
// well below the first.
constexpr double kSurelyLargest = 0.0058;
constexpr double kSurelySmallest = 91.2;

double step_factor(double error) {
    static_assert(kErrorOrder == 3, "the factor takes the cube root of the error");
    static_assert(kSafety == 0.9 && kMinFactor == 0.2 && kMaxFactor == 5.0,
                  "the bounds above belong to these factors");
    if (error < kSurelyLargest) {
        return kMaxFactor;
    }
    if (error > kSurelySmallest) {
        return kMinFactor;
    }
    return std::clamp(kSafety / std::cbrt(error), kMinFactor, kMaxFactor);
}

Trial bs32_step(Motion& m, const State& y, const Derivative& k1, const TRELIX_V3dT& wind,
                double h, double tolerance) {
    const Derivative k2 = derivative(m, axpy(y.position, h * kC2, k1.velocity),
                                     axpy(y.velocity, h * kC2, k1.acceleration), wind);
    const Derivative k3 = derivative(m, axpy(y.position, h * kC3, k2.velocity),
                                     axpy(y.velocity, h * kC3, k2.acceleration), wind);
    auto combine = [h](const TRELIX_V3dT& base, const TRELIX_V3dT& a, const TRELIX_V3dT& b,
                       const TRELIX_V3dT& c) {
        return add(base, scale(add(add(scale(a, kB1), scale(b, kB2)), scale(c, kB3)), h));
    };
    const State next{combine(y.position, k1.velocity, k2.velocity, k3.velocity),
                     combine(y.velocity, k1.acceleration, k2.acceleration, k3.acceleration)};
    const Derivative k4 = derivative(m, next.position, next.velocity, wind);
    auto error = [h](const TRELIX_V3dT& a, const TRELIX_V3dT& b, const TRELIX_V3dT& c,
                     const TRELIX_V3dT& d) {
        return scale(add(add(scale(a, kE1), scale(b, kE2)), add(scale(c, kE3), scale(d, kE4))),
                     h);
    };
    const double e_position = largest(error(k1.velocity, k2.velocity, k3.velocity, k4.velocity));
    // A velocity error grows into a position error of itself per second.
    const double e_velocity =
        largest(error(k1.acceleration, k2.acceleration, k3.acceleration, k4.acceleration));
    return {next, k4, larger(e_position, e_velocity * 1.0) / tolerance};
}

// Shortens a step `h` along which a coordinate at `distance` before a
// boundary, moving towards it at `speed` with `acceleration`, would cross
// it, so that the step ends just past the boundary. The equations change
// there (the wind, held over a step; the atmosphere's formula), and a step
// that straddles the change would fly part of itself in the wrong one.
double to_boundary(double h, double distance, double speed, double acceleration) {
    if (!(distance >= 0.0) || !(speed > 0.0) ||
        (speed + 0.5 * acceleration * h) * h <= distance) {
        return h;
    }
    // Aim a little past (a thousandth of the way there): the prediction
    // s * (speed + acceleration * s / 2) ignores the jerk, and a step that
    // ends just short would need another, tiny one.
    const double d = distance * 1.001 + 1e-4;
    const double disc = speed * speed + 2.0 * acceleration * d;
    const double s = disc > 0.0 ? 2.0 * d / (speed + std::sqrt(disc)) : d / speed;
    return std::fmin(h, s);
}

// The longest part of `h` that crosses no change of the equations: the
// next change of wind down range, and the heights 30 ft above and below
// the atmosphere's base altitude, where its density and speed of sound
// switch from the stored base values to the formula.
double to_next_change(double h, const TRELIX_ShotProps& p, double next_wind_range,
                      const State& y, const Derivative& k1) {
    const TRELIX_V3dT& v = y.velocity;
    const TRELIX_V3dT& a = k1.acceleration;
    h = to_boundary(h, next_wind_range - y.position.x, v.x, a.x);
    const double height = p.altitude + y.position.y - p.atmo._a0;
    for (double level : {-30.0, 30.0}) {
        if (height < level) {
            h = to_boundary(h, level - height, v.y, a.y);
        } else if (height > level) {
            h = to_boundary(h, height - level, -v.y, -a.y);
        }
    }
    return h;
}

}  // namespace

// ---- Flight -----------------------------------------------------------------------------

Flight fly(const TRELIX_ShotProps& p, const TRELIX_Config& c, const Stepping& stepping,
           double elevation, double x_stop, double t_stop,
           const std::function<bool()>& interrupted) {
    Motion m{p, c.cGravityConstant};
    // The wind schedule advances as the bullet moves: each flight gets a
    // fresh copy positioned on the first wind.
    trelix::TRELIX_WindSock wind_sock = p.wind_sock;

    // Cant turns the rifle about the line of sight: the sight's offset and
    // the barrel's angle above the line of sight turn with it.
    const double relative = elevation - p.look_angle;
    const double launch_elevation = p.look_angle + relative * p.cant_cosine;
    const double launch_azimuth = p.barrel_azimuth + relative * p.cant_sine;
    State y{{0.0, -p.sight_height * p.cant_cosine, -p.sight_height * p.cant_sine},
            scale({std::cos(launch_elevation) * std::cos(launch_azimuth),
                   std::sin(launch_elevation),
                   std::cos(launch_elevation) * std::sin(launch_azimuth)},
                  p.muzzle_velocity)};

    const bool adaptive = stepping.method == Method::ADAPTIVE;
    Flight flight;
    // Room for a typical flight of either method without regrowing.
    const std::size_t expected = adaptive ? 128 : 1024;
    flight.points.reserve(expected);
    flight.accelerations.reserve(expected);
    flight.winds.reserve(expected);
    double time = 0.0;
    TRELIX_V3dT wind = wind_sock.vector_for_range(y.position.x);
    Derivative k1 = derivative(m, y.position, y.velocity, wind);
    flight.evaluations = 1;
    auto keep = [&flight](double t, const State& s, const Derivative& d) {
        flight.points.push_back(make_point(t, s.position, s.velocity, d.mach));
        flight.accelerations.push_back(d.acceleration);
    };
    keep(time, y, k1);

    double h = adaptive ? kFirstStep : stepping.time_step;

    for (long step = 0;; ++step) {
        if (y.position.x > x_stop || time > t_stop) {
            flight.stop = Stop::TARGET;
            break;
        }
        if (magnitude(y.velocity) < c.cMinimumVelocity) {
            flight.stop = Stop::VELOCITY;
            break;
        }
        if (y.position.y < c.cMaximumDrop) {
            flight.stop = Stop::DROP;
            break;
        }
        if (p.altitude + y.position.y < c.cMinimumAltitude) {
            flight.stop = Stop::ALTITUDE;
            break;
        }
        if (step >= kMaxSteps) {
            flight.stop = Stop::STEPS;
            break;
        }
        if (step % kSignalCheckSteps == kSignalCheckSteps - 1 && interrupted && interrupted()) {
            flight.stop = Stop::INTERRUPTED;
            break;
        }

        double taken = h;
        Derivative k_end{};
        bool have_end = false;
        if (adaptive) {
            taken = to_next_change(h, p, wind_sock.next_range, y, k1);
            const Trial trial = bs32_step(m, y, k1, wind, taken, stepping.tolerance);
            flight.evaluations += 3;
            const double factor = step_factor(trial.error);
            if (trial.error > 1.0) {
                h = taken * factor;
                continue;  // rejected: the same start, a shorter step
            }
            h = taken * (std::isfinite(factor) ? factor : kMaxFactor);
            y = trial.y;
            k_end = trial.k4;
            have_end = true;
        } else {
            y = rk4_step(m, y, k1, wind, taken);
            flight.evaluations += 3;
        }
        time += taken;
        flight.winds.push_back(wind);
        if (!finite(y.position) || !finite(y.velocity)) {
            flight.stop = Stop::NOT_FINITE;
            flight.winds.pop_back();
            break;
        }
        const TRELIX_V3dT next_wind = wind_sock.vector_for_range(y.position.x);
        if (have_end && same(next_wind, wind)) {
            k1 = k_end;
        } else {
            k1 = derivative(m, y.position, y.velocity, next_wind);
            flight.evaluations += 1;
        }
        wind = next_wind;
        keep(time, y, k1);
    }
    evaluations_so_far.fetch_add(flight.evaluations, std::memory_order_relaxed);
    return flight;
}

const Tableau kTableau{kC2, kC3, kB1, kB2, kB3, kE1, kE2, kE3, kE4, kFirstStep, kMaxFactor};

double step_factor_for(double error) { return step_factor(error); }

double step_to_next_change(double h, const TRELIX_ShotProps& p, double next_wind_range,
                           const TRELIX_V3dT& position, const TRELIX_V3dT& velocity,
                           const TRELIX_V3dT& acceleration) {
    Derivative k1{};
    k1.acceleration = acceleration;
    return to_next_change(h, p, next_wind_range, State{position, velocity}, k1);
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

}  // namespace engine
