// The example engine's flight, the one-lane case of its stepper
// (stepper.h), and the interpolation of its points: plain native code on
// the core's records, no Python object.
//
// A flight keeps every step's point with the acceleration there, and reads
// values between points from one interpolant, the cubic Hermite polynomial
// of each step (the natural dense output of the 3(2) pair), so that every
// value of a flight - a row, a zero trial - comes from the same curve.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "base_types.h"
#include "capi.h"
#include "stepper.h"
#include "traj_data.h"

namespace engine {

constexpr double kPi = 3.14159265358979323846;

// A flight asks `interrupted` every kSignalCheckSteps steps whether to end
// (Ctrl-C); it then ends with INTERRUPTED.
constexpr long kSignalCheckSteps = 256;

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

// Derivative evaluations of every flight since the module loaded (the
// benchmarks' measure of integration work; safe from any thread).
long total_evaluations();
// Adds the evaluations of flights flown in lanes of their own (lockstep.h).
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

// interpolate() for every one of `values` in one walk through the flight,
// whatever their order (sorted once; equal values share their point): the
// point of values[i] in out[i] when found[i]. False when `interrupted`
// (asked every few thousand steps and few hundred values) ends it.
bool interpolate_all(const trelix::TRELIX_ShotProps& props, const Flight& flight,
                     trelix::TRELIX_BaseTrajData_InterpKey key, const std::vector<double>& values,
                     std::vector<TRELIX_TrajPoint>& out, std::vector<char>& found,
                     const std::function<bool()>& interrupted);

}  // namespace engine
