// Monte Carlo's flights in lockstep: the samples of a range fly in lanes,
// 4, 8 or 16 at once, on the stepper a single flight takes in one lane
// (stepper.h). Each lane takes exactly the steps fly() takes for its
// sample alone, so its impact is the scalar flight's to the bit, whatever
// the lane count, the grouping of samples or the number of threads. A lane
// whose sample has landed takes the range's next sample.
//
// The adaptive method only: a shot stepped by RK4 flies one sample at a
// time (sampling.h).
#pragma once

#include <cstddef>
#include <functional>

#include "integrate.h"
#include "state.h"

namespace engine {

// The lane counts the lockstep flight is built for.
bool lockstep_lanes(int lanes);

// What the lockstep flight asks of its caller, sample by sample.
struct LockstepSamples {
    // Fills `shot` (a lane's own record, reused from sample to sample) with
    // sample i's shot and `x_target` with the range down the x axis where
    // its impact is taken; false when the sample cannot fly.
    std::function<bool(std::size_t i, Shot& shot, double& x_target)> prepare;
    // Sample i has landed at `point` (its shot as prepare left it), or
    // could not fly or reach its target (`point` null).
    std::function<void(std::size_t i, const Shot& shot, const TRELIX_TrajPoint* point)> land;
};

// Flies the samples [first, last) in `lanes` lanes (lockstep_lanes). False
// when `interrupted` ended it; some samples have then not landed.
bool fly_lockstep(int lanes, std::size_t first, std::size_t last, const LockstepSamples& samples,
                  const std::function<bool()>& interrupted);

}  // namespace engine
