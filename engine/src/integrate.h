// The example engine's integration of one flight and the interpolation of
// its points: plain native code on the core's records, no Python object.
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
// A flight looks it up with drag_by_mach_from and a cursor of its own (the
// same bits; the search continues from the last segment).
//
// Two methods integrate them. The default is the Bogacki-Shampine 3(2) pair
// with step-size control: its embedded second-order solution estimates the
// error of each step, and the drag curve being only C1 (its knots) and the
// atmosphere switching formula 30 ft from its base altitude barely disturb
// that estimate. The other is classic fourth-order Runge-Kutta with a fixed
// step of 0.0025 s times cStepMultiplier. Both keep every step's point with
// the acceleration there, and both read values between points from one
// interpolant, the cubic Hermite polynomial of each step (the natural dense
// output of the 3(2) pair), so that every value of a flight - a row, a zero
// trial - comes from the same curve.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "base_types.h"
#include "capi.h"
#include "traj_data.h"

namespace engine {

enum class Method { ADAPTIVE, RK4 };

constexpr double kPi = 3.14159265358979323846;

inline double magnitude(const trelix::TRELIX_V3dT& a) {
    return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
}

inline bool finite(const trelix::TRELIX_V3dT& a) {
    return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z);
}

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

// Guards against configurations that would never end (a tiny multiplier).
constexpr long kMaxSteps = 1000000;

// A flight asks `interrupted` every kSignalCheckSteps steps whether to end
// (Ctrl-C); it then ends with INTERRUPTED.
constexpr long kSignalCheckSteps = 256;

enum class Stop { NONE, TARGET, VELOCITY, DROP, ALTITUDE, STEPS, NOT_FINITE, INTERRUPTED };

// A flight: the point at the muzzle and at the end of every step, the
// acceleration at each (the slopes of the interpolant), and the wind each
// step was flown in (held over the step).
struct Flight {
    std::vector<TRELIX_TrajPoint> points;
    std::vector<trelix::TRELIX_V3dT> accelerations;
    std::vector<trelix::TRELIX_V3dT> winds;  // winds[i]: the step from points[i]
    Stop stop = Stop::NONE;
    long evaluations = 0;  // derivative evaluations, for the benchmarks
};

// Integrates from the muzzle with the barrel at `elevation` until the
// trajectory passes `x_stop` feet down range or `t_stop` seconds, or a
// limit of the config or `interrupted` ends it. The steps never depend on
// x_stop or t_stop, so a shorter flight is the start of a longer one,
// point for point.
Flight fly(const trelix::TRELIX_ShotProps& props, const trelix::TRELIX_Config& config,
           const Stepping& stepping, double elevation, double x_stop, double t_stop,
           const std::function<bool()>& interrupted);

// The adaptive method's tableau and step control, for a flight that steps
// several samples at once (lockstep.h) and must take fly()'s steps to the
// bit: the Bogacki-Shampine 3(2) nodes C, third-order weights B and error
// weights E, the first trial step and the largest growth of a step.
struct Tableau {
    double c2, c3;
    double b1, b2, b3;
    double e1, e2, e3, e4;
    double first_step;
    double max_factor;
};
extern const Tableau kTableau;
// fly()'s factor for the next step after a trial with this error norm.
double step_factor_for(double error);
// fly()'s cut of a step `h` from (position, velocity, acceleration) so
// that it crosses no change of the equations (the next wind at
// `next_wind_range`, the atmosphere's switch of formula).
double step_to_next_change(double h, const trelix::TRELIX_ShotProps& props, double next_wind_range,
                           const trelix::TRELIX_V3dT& position, const trelix::TRELIX_V3dT& velocity,
                           const trelix::TRELIX_V3dT& acceleration);

// Derivative evaluations of every flight since the module loaded (the
// benchmarks' measure of integration work; safe from any thread).
long total_evaluations();
// Adds the evaluations of flights flown elsewhere (lockstep.h) to it.
void count_evaluations(long evaluations);

// Where the interpolation of a flight left off, so that requests in
// increasing order walk forward through the points once.
struct Cursor {
    std::size_t index = 0;  // points before it hold key values in [low, high]
    double low = 0.0;
    double high = 0.0;
    bool started = false;
};

// The point where `key` first takes `value` on the flight's interpolant.
// False when the flight never reaches the value.
bool interpolate(const trelix::TRELIX_ShotProps& props, const Flight& flight,
                 trelix::TRELIX_BaseTrajData_InterpKey key, double value, Cursor& cursor,
                 TRELIX_TrajPoint& out);

}  // namespace engine
