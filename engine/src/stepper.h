// The stepper of the example engine's flights, written once for L flights
// side by side ("lanes"): one flight is the one-lane case (integrate.h),
// Monte Carlo's samples in lockstep fly 4, 8 or 16 (lockstep.h). Plain
// native code on the core's records, no Python object.
//
// Equations, in the shot's local frame (x down range, y up, z cross range;
// feet, seconds):
//
//     v_rel = v - wind(x)
//     a     = -(density(y) * drag_by_mach(|v_rel| / sound(y)) * |v_rel|) * v_rel
//             + (0, cGravityConstant, 0) + coriolis(v)
//
// drag_by_mach is the drag coefficient times 2.08551e-4 / BC, so with speeds
// in ft/s the first term is the classic ballistic-coefficient deceleration.
// A lane looks it up with drag_by_mach_from and a cursor of its own (the
// same bits; the search continues from the last segment).
//
// Two methods integrate them. The default is the Bogacki-Shampine 3(2) pair
// with step-size control: its embedded second-order solution estimates the
// error of each step, and the drag curve being only C1 (its knots) and the
// atmosphere switching formula 30 ft from its base altitude barely disturb
// that estimate. The other is classic fourth-order Runge-Kutta with a fixed
// step of 0.0025 s times cStepMultiplier.
//
// The lanes' states are held as arrays of one coordinate per lane (struct
// of arrays), so that one pass of the equations serves every lane and the
// compiler can vectorise the loops over lanes; with more than one lane the
// long dependency chain of one flight (divisions, square roots) overlaps
// with the others'. Each lane takes exactly the steps its flight takes
// alone: its own step size and step control, its own wind schedule, the
// same arithmetic in the same order (no fused multiply-add), whatever the
// lane count. The loops of arithmetic over lanes have a fixed trip count
// and no branch; the lanes outside a mask are computed on whatever they
// hold, call nothing of the core, and their results are left unused.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "base_types.h"

namespace engine {

enum class Method { ADAPTIVE, RK4 };

// Error allowed per step of the adaptive method: position error in feet,
// velocity error in ft/s times one second, whichever is larger. Measured
// on rifle shots (G7 and G1, subsonic, 30 degrees up and 20 down): the
// 1000 yd drop lands within 3e-4 to 5e-4 in of the converged solution,
// zero included, in 40 to 60 steps.
constexpr double kDefaultTolerance = 1e-3;
// RK4 time step at cStepMultiplier 1.
constexpr double kBaseTimeStep = 0.0025;

// How a flight is integrated.
struct Stepping {
    Method method = Method::ADAPTIVE;
    double time_step = kBaseTimeStep;      // RK4: seconds per step
    double tolerance = kDefaultTolerance;  // ADAPTIVE: error allowed per step
};

// Guards against configurations that would never end (a tiny multiplier):
// trial steps of one flight, rejected ones included.
constexpr long kMaxSteps = 1000000;

enum class Stop { NONE, TARGET, VELOCITY, DROP, ALTITUDE, STEPS, NOT_FINITE, INTERRUPTED };

inline double magnitude(const trelix::TRELIX_V3dT& a) {
    return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
}

// ---- The adaptive method's pair and step control -----------------------------------------

namespace bs32 {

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
// First trial step (some 80 ft of a rifle bullet's flight); the control
// takes over from there.
constexpr double kFirstStep = 0.03;

// Errors beyond which the factor is clamped whatever the rounding (the
// exact bounds are (kSafety / kMaxFactor)^3 = 0.005832 and
// (kSafety / kMinFactor)^3 = 91.125): the cube root, a dear call, is then
// not needed. Steps held short by a change of the equations ahead end
// well below the first.
constexpr double kSurelyLargest = 0.0058;
constexpr double kSurelySmallest = 91.2;

inline double step_factor(double error) {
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

// Shortens a step `h` along which a coordinate at `distance` before a
// boundary, moving towards it at `speed` with `acceleration`, would cross
// it, so that the step ends just past the boundary. The equations change
// there (the wind, held over a step; the atmosphere's formula), and a step
// that straddles the change would fly part of itself in the wrong one.
inline double to_boundary(double h, double distance, double speed, double acceleration) {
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

// The longest part of `h` from (position, velocity, acceleration) that
// crosses no change of the equations: the next change of wind down range
// (at `next_wind_range`), and the heights 30 ft above and below the
// atmosphere's base altitude, where its density and speed of sound switch
// from the stored base values to the formula.
inline double to_next_change(double h, const trelix::TRELIX_ShotProps& p, double next_wind_range,
                             const trelix::TRELIX_V3dT& position,
                             const trelix::TRELIX_V3dT& velocity,
                             const trelix::TRELIX_V3dT& acceleration) {
    const trelix::TRELIX_V3dT& v = velocity;
    const trelix::TRELIX_V3dT& a = acceleration;
    h = to_boundary(h, next_wind_range - position.x, v.x, a.x);
    const double height = p.altitude + position.y - p.atmo._a0;
    for (double level : {-30.0, 30.0}) {
        if (height < level) {
            h = to_boundary(h, level - height, v.y, a.y);
        } else if (height > level) {
            h = to_boundary(h, height - level, -v.y, -a.y);
        }
    }
    return h;
}

}  // namespace bs32

// ---- The lanes ------------------------------------------------------------------------------

// With more than one lane the loops over lanes are also built for AVX2,
// picked when the processor has it: four lanes per instruction instead of
// two, the same IEEE operations and so the same bits (no fused
// multiply-add either way). Each build inlines all it calls but the
// equations of motion, a function of their own (built twice the same
// way), so that the code of a round stays small. A file that flies more
// than one lane is built without errno for sqrt (CMakeLists.txt): a
// square root that must set errno cannot be vectorised; its value is the
// same.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__)
#define STEPPER_CLONED __attribute__((target_clones("avx2", "default"), flatten))
#else
#define STEPPER_CLONED __attribute__((flatten))
#endif

// The lanes' code is each including file's own (an unnamed namespace):
// the loader binds a local function with several builds after every other
// relocation of the library, a shared one in turn with the rest, before
// what an instrumented picker of the build (ThreadSanitizer's) calls is
// bound.
namespace {

// Arrays of L lanes are aligned for the vector loops; one lane's need no
// more than a double's alignment.
template <int L>
constexpr std::size_t kLaneAlignment = L > 1 ? 64 : alignof(double);

// A vector of each of L lanes, one array per coordinate.
template <int L>
struct LaneVectors {
    alignas(kLaneAlignment<L>) double x[L] = {};
    alignas(kLaneAlignment<L>) double y[L] = {};
    alignas(kLaneAlignment<L>) double z[L] = {};

    void set(int l, const trelix::TRELIX_V3dT& v) {
        x[l] = v.x;
        y[l] = v.y;
        z[l] = v.z;
    }
    trelix::TRELIX_V3dT at(int l) const { return {x[l], y[l], z[l]}; }
    void copy_lane(const LaneVectors& from, int l) {
        x[l] = from.x[l];
        y[l] = from.y[l];
        z[l] = from.z[l];
    }
};

// The slopes at L states: the acceleration and the Mach number (the
// velocity is the state's own).
template <int L>
struct LaneSlopes {
    LaneVectors<L> a;
    alignas(kLaneAlignment<L>) double mach[L] = {};

    void copy_lane(const LaneSlopes& from, int l) {
        a.copy_lane(from.a, l);
        mach[l] = from.mach[l];
    }
};

// How a lane's trial step ended.
enum class Moved : unsigned char {
    NO,          // rejected (the same start, a shorter step), or not asked to step
    YES,         // taken: the lane stands on its next point, the slopes k1 there
    NOT_FINITE,  // taken, but the state is no longer finite: the flight ends
};

// L flights of one method. A lane is launched (launch(), then start() for
// its slopes), checked before each step (check()) and stepped (step())
// until its flight ends; what it flew is read from its state after each
// step taken. The caller keeps the points it needs and refills lanes.
template <int L>
struct Stepper {
    explicit Stepper(Method method) : method(method) {}

    const Method method;

    // ---- Each lane's flight: its records, read-only, and its own wind
    // schedule, which advances as the bullet moves ----
    const trelix::TRELIX_ShotProps* props[L] = {};
    trelix::TRELIX_WindSock* wind_sock[L] = {};
    std::size_t segment[L] = {};  // the drag lookup's cursor
    long steps[L] = {};           // trial steps so far, rejected ones included
    // Constants of the lanes' shots, where the loops over lanes read them.
    alignas(kLaneAlignment<L>) double altitude[L] = {};
    alignas(kLaneAlignment<L>) double engine_param[L] = {};
    alignas(kLaneAlignment<L>) double gravity[L] = {};
    alignas(kLaneAlignment<L>) double tolerance[L] = {};
    alignas(kLaneAlignment<L>) double x_stop[L] = {};
    alignas(kLaneAlignment<L>) double t_stop[L] = {};
    alignas(kLaneAlignment<L>) double min_velocity[L] = {};
    alignas(kLaneAlignment<L>) double max_drop[L] = {};
    alignas(kLaneAlignment<L>) double min_altitude[L] = {};

    // ---- The lanes' state ----
    LaneVectors<L> p, v;       // position, velocity
    LaneSlopes<L> k1;          // slopes at (p, v) in `wind`
    LaneVectors<L> wind;       // the wind of the next step
    LaneVectors<L> step_wind;  // the wind of the step just taken
    alignas(kLaneAlignment<L>) double h[L] = {};      // next trial step
    alignas(kLaneAlignment<L>) double taken[L] = {};  // this trial's step
    alignas(kLaneAlignment<L>) double time[L] = {};
    long evaluations = 0;  // derivative evaluations of every lane's flight

    // ---- A trial's stages ----
    LaneVectors<L> sp;                // a stage's position
    LaneVectors<L> k2v, k3v, k4v;     // the stages' velocities
    LaneSlopes<L> k2, k3, k4, fresh;  // their slopes; fresh: k1 of new points
    LaneVectors<L> np, nv;            // the trial's solution
    alignas(kLaneAlignment<L>) double error[L] = {};  // ADAPTIVE: the error norm

    // Lane l at the muzzle with the barrel at `elevation`, to fly until it
    // passes `x_stop` feet down range or `t_stop` seconds (or a limit of
    // `c` ends it), its wind schedule `sock` positioned on its first wind.
    // The steps never depend on x_stop or t_stop, so a shorter flight is
    // the start of a longer one, point for point. start() gives it its
    // first slopes.
    void launch(int l, const trelix::TRELIX_ShotProps& shot, const trelix::TRELIX_Config& c,
                const Stepping& stepping, trelix::TRELIX_WindSock& sock, double elevation,
                double x_stop_at, double t_stop_at) {
        props[l] = &shot;
        wind_sock[l] = &sock;
        segment[l] = 0;
        steps[l] = 0;
        altitude[l] = shot.altitude;
        engine_param[l] = shot.engine_param;
        gravity[l] = c.cGravityConstant;
        tolerance[l] = stepping.tolerance;
        x_stop[l] = x_stop_at;
        t_stop[l] = t_stop_at;
        min_velocity[l] = c.cMinimumVelocity;
        max_drop[l] = c.cMaximumDrop;
        min_altitude[l] = c.cMinimumAltitude;
        // Cant turns the rifle about the line of sight: the sight's offset
        // and the barrel's angle above the line of sight turn with it.
        const double relative = elevation - shot.look_angle;
        const double launch_elevation = shot.look_angle + relative * shot.cant_cosine;
        const double launch_azimuth = shot.barrel_azimuth + relative * shot.cant_sine;
        p.set(l, {0.0, -shot.sight_height * shot.cant_cosine,
                  -shot.sight_height * shot.cant_sine});
        const trelix::TRELIX_V3dT direction{std::cos(launch_elevation) * std::cos(launch_azimuth),
                                            std::sin(launch_elevation),
                                            std::cos(launch_elevation) * std::sin(launch_azimuth)};
        v.set(l, {direction.x * shot.muzzle_velocity, direction.y * shot.muzzle_velocity,
                  direction.z * shot.muzzle_velocity});
        wind.set(l, sock.vector_for_range(p.x[l]));
        time[l] = 0.0;
        h[l] = method == Method::ADAPTIVE ? bs32::kFirstStep : stepping.time_step;
    }

    // The first slopes of the lanes in `lanes`, just launched.
    void start(const bool* lanes) {
        if constexpr (L == 1) {
            start_loops(lanes);
        } else {
            start_cloned(lanes);
        }
    }

    // The checks before a step, for every lane: why its flight ends where
    // it stands (TARGET, VELOCITY, DROP, ALTITUDE, STEPS, the first that
    // applies), or NONE.
    void check(Stop* out) const {
        if constexpr (L == 1) {
            check_loops(out);
        } else {
            check_cloned(out);
        }
    }

    // One trial step of each lane in `lanes` (out[l] says how it ended):
    // the adaptive method's step cut short of the next change of the
    // equations and kept or rejected by its error, RK4's fixed step. A
    // lane that moves on gets its slopes at the new point (the trial's
    // last when its wind stays).
    void step(const bool* lanes, Moved* out) {
        if constexpr (L == 1) {
            step_loops(lanes, out);
        } else {
            step_cloned(lanes, out);
        }
    }

    // ---- The loops over lanes ----

    void start_loops(const bool* lanes) {
        derive(lanes, p, v, wind, fresh);
        for (int l = 0; l < L; ++l) {
            if (lanes[l]) {
                evaluations += 1;
                k1.copy_lane(fresh, l);
                step_wind.copy_lane(wind, l);
            }
        }
    }

    void check_loops(Stop* out) const {
        for (int l = 0; l < L; ++l) {
            const double speed = std::sqrt(v.x[l] * v.x[l] + v.y[l] * v.y[l] + v.z[l] * v.z[l]);
            Stop stop = Stop::NONE;
            if (steps[l] >= kMaxSteps) {
                stop = Stop::STEPS;
            }
            if (altitude[l] + p.y[l] < min_altitude[l]) {
                stop = Stop::ALTITUDE;
            }
            if (p.y[l] < max_drop[l]) {
                stop = Stop::DROP;
            }
            if (speed < min_velocity[l]) {
                stop = Stop::VELOCITY;
            }
            if (p.x[l] > x_stop[l] || time[l] > t_stop[l]) {
                stop = Stop::TARGET;
            }
            out[l] = stop;
        }
    }

    void step_loops(const bool* lanes, Moved* out) {
        const bool adaptive = method == Method::ADAPTIVE;
        for (int l = 0; l < L; ++l) {
            taken[l] = h[l];
            if (adaptive && lanes[l]) {
                taken[l] = bs32::to_next_change(h[l], *props[l], wind_sock[l]->next_range,
                                                p.at(l), v.at(l), k1.a.at(l));
            }
        }
        if (adaptive) {
            bs32_trial(lanes);
        } else {
            rk4_trial(lanes);
        }
        bool again[L];  // needs slopes in a new wind
        bool any_again = false;
        for (int l = 0; l < L; ++l) {
            out[l] = Moved::NO;
            again[l] = false;
            if (!lanes[l]) {
                continue;
            }
            ++steps[l];
            evaluations += 3;
            if (adaptive) {
                const double factor = bs32::step_factor(error[l]);
                if (error[l] > 1.0) {
                    h[l] = taken[l] * factor;  // rejected: the same start, a shorter step
                    continue;
                }
                h[l] = taken[l] * (std::isfinite(factor) ? factor : bs32::kMaxFactor);
            }
            p.copy_lane(np, l);
            v.copy_lane(nv, l);
            time[l] += taken[l];
            if (!std::isfinite(p.x[l]) || !std::isfinite(p.y[l]) || !std::isfinite(p.z[l]) ||
                !std::isfinite(v.x[l]) || !std::isfinite(v.y[l]) || !std::isfinite(v.z[l])) {
                out[l] = Moved::NOT_FINITE;
                continue;
            }
            const trelix::TRELIX_V3dT was = wind.at(l);
            const trelix::TRELIX_V3dT next = wind_sock[l]->vector_for_range(p.x[l]);
            step_wind.set(l, was);
            if (adaptive && next.x == was.x && next.y == was.y && next.z == was.z) {
                k1.copy_lane(k4, l);  // first same as last
            } else {
                again[l] = true;
                any_again = true;
                evaluations += 1;
            }
            wind.set(l, next);
            out[l] = Moved::YES;
        }
        if (any_again) {
            derive(again, p, v, wind, fresh);
            for (int l = 0; l < L; ++l) {
                if (again[l]) {
                    k1.copy_lane(fresh, l);
                }
            }
        }
    }

    // The equations of motion at L states, in the lanes' winds: inline in
    // a flight of one lane, a function of its own with more (called from
    // every stage of a step, it is the larger part of the loops).
    void derive(const bool* mask, const LaneVectors<L>& position, const LaneVectors<L>& velocity,
                const LaneVectors<L>& in_wind, LaneSlopes<L>& out) {
        if constexpr (L == 1) {
            derive_loops(mask, position, velocity, in_wind, out);
        } else {
            derive_cloned(mask, position, velocity, in_wind, out);
        }
    }

    // The core's functions are called lane by lane, each in a loop of its
    // own, so that the calls of different lanes, independent of each
    // other, overlap in the processor.
    void derive_loops(const bool* mask, const LaneVectors<L>& position,
                      const LaneVectors<L>& velocity, const LaneVectors<L>& in_wind,
                      LaneSlopes<L>& out) {
        alignas(kLaneAlignment<L>) double air_x[L], air_y[L], air_z[L], speed[L];
        alignas(kLaneAlignment<L>) double density[L], sound[L], drag[L];
        alignas(kLaneAlignment<L>) double cor_x[L], cor_y[L], cor_z[L];
        for (int l = 0; l < L; ++l) {
            air_x[l] = velocity.x[l] - in_wind.x[l];
            air_y[l] = velocity.y[l] - in_wind.y[l];
            air_z[l] = velocity.z[l] - in_wind.z[l];
            speed[l] = std::sqrt(air_x[l] * air_x[l] + air_y[l] * air_y[l] + air_z[l] * air_z[l]);
        }
        // The atmosphere at the lane's height, the drag at its Mach number,
        // the Coriolis acceleration of its velocity.
        for (int l = 0; l < L; ++l) {
            density[l] = 0.0;
            sound[l] = 1.0;
            if (mask[l]) {
                props[l]->atmo.update_density_factor_and_mach_for_altitude(
                    altitude[l] + position.y[l], density[l], sound[l]);
            }
        }
        for (int l = 0; l < L; ++l) {
            out.mach[l] = speed[l] / sound[l];
        }
        for (int l = 0; l < L; ++l) {
            drag[l] = 0.0;
            if (mask[l]) {
                drag[l] = props[l]->drag_by_mach_from(out.mach[l], segment[l]);
            }
        }
        for (int l = 0; l < L; ++l) {
            trelix::TRELIX_V3dT coriolis{0.0, 0.0, 0.0};
            if (mask[l]) {
                props[l]->coriolis.coriolis_acceleration_local(velocity.at(l), coriolis);
            }
            cor_x[l] = coriolis.x;
            cor_y[l] = coriolis.y;
            cor_z[l] = coriolis.z;
        }
        for (int l = 0; l < L; ++l) {
            const double k = density[l] * (drag[l] * engine_param[l]) * speed[l];
            const double minus_k = -k;
            double ax = air_x[l] * minus_k;
            double ay = air_y[l] * minus_k;
            double az = air_z[l] * minus_k;
            ay += gravity[l];
            out.a.x[l] = ax + cor_x[l];
            out.a.y[l] = ay + cor_y[l];
            out.a.z[l] = az + cor_z[l];
        }
    }

    // A stage of a trial: the state at the fraction `c` of the step
    // `taken` from (p, v) along `velocity` and the accelerations of
    // `slopes` (its position in sp, its velocity in `stage_velocity`), and
    // the slopes there in `wind` (`stage_slopes`).
    void stage(const bool* mask, double c, const LaneVectors<L>& velocity,
               const LaneSlopes<L>& slopes, LaneVectors<L>& stage_velocity,
               LaneSlopes<L>& stage_slopes) {
        for (int l = 0; l < L; ++l) {
            const double dt = taken[l] * c;
            sp.x[l] = p.x[l] + dt * velocity.x[l];
            sp.y[l] = p.y[l] + dt * velocity.y[l];
            sp.z[l] = p.z[l] + dt * velocity.z[l];
            stage_velocity.x[l] = v.x[l] + dt * slopes.a.x[l];
            stage_velocity.y[l] = v.y[l] + dt * slopes.a.y[l];
            stage_velocity.z[l] = v.z[l] + dt * slopes.a.z[l];
        }
        derive(mask, sp, stage_velocity, wind, stage_slopes);
    }

    // One Bogacki-Shampine 3(2) trial of `taken` from (p, v) with slopes
    // k1 in `wind`: the third-order solution (np, nv), its slopes k4 (first
    // same as last: the next step's k1 when the wind stays), and the error
    // norm against the lane's tolerance.
    void bs32_trial(const bool* mask) {
        using namespace bs32;
        stage(mask, kC2, v, k1, k2v, k2);
        stage(mask, kC3, k2v, k2, k3v, k3);
        for (int l = 0; l < L; ++l) {
            const double dt = taken[l];
            np.x[l] = p.x[l] + (((v.x[l] * kB1) + (k2v.x[l] * kB2)) + (k3v.x[l] * kB3)) * dt;
            np.y[l] = p.y[l] + (((v.y[l] * kB1) + (k2v.y[l] * kB2)) + (k3v.y[l] * kB3)) * dt;
            np.z[l] = p.z[l] + (((v.z[l] * kB1) + (k2v.z[l] * kB2)) + (k3v.z[l] * kB3)) * dt;
            nv.x[l] = v.x[l] + (((k1.a.x[l] * kB1) + (k2.a.x[l] * kB2)) + (k3.a.x[l] * kB3)) * dt;
            nv.y[l] = v.y[l] + (((k1.a.y[l] * kB1) + (k2.a.y[l] * kB2)) + (k3.a.y[l] * kB3)) * dt;
            nv.z[l] = v.z[l] + (((k1.a.z[l] * kB1) + (k2.a.z[l] * kB2)) + (k3.a.z[l] * kB3)) * dt;
        }
        derive(mask, np, nv, wind, k4);
        for (int l = 0; l < L; ++l) {
            const double dt = taken[l];
            auto err = [dt](double a, double b, double c, double d) {
                return std::fabs((((a * kE1) + (b * kE2)) + ((c * kE3) + (d * kE4))) * dt);
            };
            const double ex = err(v.x[l], k2v.x[l], k3v.x[l], nv.x[l]);
            const double ey = err(v.y[l], k2v.y[l], k3v.y[l], nv.y[l]);
            const double ez = err(v.z[l], k2v.z[l], k3v.z[l], nv.z[l]);
            const double ax = err(k1.a.x[l], k2.a.x[l], k3.a.x[l], k4.a.x[l]);
            const double ay = err(k1.a.y[l], k2.a.y[l], k3.a.y[l], k4.a.y[l]);
            const double az = err(k1.a.z[l], k2.a.z[l], k3.a.z[l], k4.a.z[l]);
            const double e_position = larger(ex, larger(ey, ez));
            // A velocity error grows into a position error of itself per second.
            const double e_velocity = larger(ax, larger(ay, az));
            error[l] = larger(e_position, e_velocity * 1.0) / tolerance[l];
        }
    }

    // One classic fourth-order step of `taken` from (p, v) with slopes k1
    // in `wind` (held over the step): (np, nv).
    void rk4_trial(const bool* mask) {
        // taken * 0.5 is taken / 2 to the bit, taken * 1.0 taken itself.
        stage(mask, 0.5, v, k1, k2v, k2);
        stage(mask, 0.5, k2v, k2, k3v, k3);
        stage(mask, 1.0, k3v, k3, k4v, k4);
        for (int l = 0; l < L; ++l) {
            const double w = taken[l] / 6.0;
            auto mix = [w](double base, double a, double b, double c, double d) {
                return base + (((a + b * 2.0) + (c * 2.0 + d)) * w);
            };
            np.x[l] = mix(p.x[l], v.x[l], k2v.x[l], k3v.x[l], k4v.x[l]);
            np.y[l] = mix(p.y[l], v.y[l], k2v.y[l], k3v.y[l], k4v.y[l]);
            np.z[l] = mix(p.z[l], v.z[l], k2v.z[l], k3v.z[l], k4v.z[l]);
            nv.x[l] = mix(v.x[l], k1.a.x[l], k2.a.x[l], k3.a.x[l], k4.a.x[l]);
            nv.y[l] = mix(v.y[l], k1.a.y[l], k2.a.y[l], k3.a.y[l], k4.a.y[l]);
            nv.z[l] = mix(v.z[l], k1.a.z[l], k2.a.z[l], k3.a.z[l], k4.a.z[l]);
        }
    }

    // ---- With more than one lane, the loops built twice ----

    STEPPER_CLONED void start_cloned(const bool* lanes) { start_loops(lanes); }
    STEPPER_CLONED void check_cloned(Stop* out) const { check_loops(out); }
    STEPPER_CLONED void step_cloned(const bool* lanes, Moved* out) { step_loops(lanes, out); }
    STEPPER_CLONED __attribute__((noinline)) void derive_cloned(
        const bool* mask, const LaneVectors<L>& position, const LaneVectors<L>& velocity,
        const LaneVectors<L>& in_wind, LaneSlopes<L>& out) {
        derive_loops(mask, position, velocity, in_wind, out);
    }

    // std::fmax of two numbers that are >= 0 or NaN (the error norms): the
    // larger, or the one that is not NaN. Written out so that it inlines
    // and vectorises.
    static double larger(double a, double b) { return (a >= b || b != b) ? a : b; }
};

}  // namespace

}  // namespace engine
