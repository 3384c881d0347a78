// The lean flight: the engine's fixed-step RK4 flight written as plainly as
// it can be, for the benchmarks' floor of what one derivative evaluation
// costs on this machine. One sample at a time (one lane) or several in
// lockstep lanes, with the core's functions inline (plain.h) or called
// across the shared-object boundary.
#pragma once

#include <vector>

#include "base_types.h"

namespace bench_lanes {

// Where a sample's flight ended: its last point, as the engine keeps it.
struct Final {
    double time;
    double px, py, pz;
    double vx, vy, vz;
};

// The lane counts fly_lean is built for.
bool lean_lanes(int lanes);

// Flies the shot once for each of `velocities` (its muzzle velocity in
// ft/s), in `lanes` lanes, at `time_step` seconds until each passes
// `x_stop` feet down range (or slows below `minimum_velocity`, falls
// below `maximum_drop`, or takes a million steps). `core`: the core's
// drag lookup, atmosphere and Coriolis across the boundary, else the
// inline copies. Returns the derivative evaluations it made, counted as
// the engine counts them; with `finals`, the end of every sample's flight
// in sample order.
long fly_lean(const trelix::TRELIX_ShotProps& shot, double gravity, double time_step,
              double x_stop, double minimum_velocity, double maximum_drop,
              const std::vector<double>& velocities, int lanes, bool core,
              std::vector<Final>* finals);

}  // namespace bench_lanes
