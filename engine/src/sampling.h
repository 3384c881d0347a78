// Monte Carlo's native part: the random streams of the samples, the
// spreads and the target, and the flight of one sample. No Python object:
// the samples fly on a batch call's threads (threads.h).
//
// Every sample is one flight of the shot with its muzzle velocity, BC,
// wind speed and direction and the target's range drawn from normal
// distributions; the rifle's precision and the shooter's aim turn the
// flight about the muzzle by angles drawn the same way. Sample i draws from a random stream of its own, derived
// from (seed, i) alone, so its impact is the same bits for any number of
// threads.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "state.h"

namespace engine {

constexpr double kInchesPerFoot = 12.0;

// Spreads (one standard deviation) of the sampled quantities.
struct Spreads {
    double muzzle_velocity = 0.0;  // ft/s
    double bc = 0.0;
    double wind_speed = 0.0;      // ft/s
    double wind_direction = 0.0;  // rad
    double range = 0.0;           // ft along the line of sight
    double rifle = 0.0;           // rad, on each axis
    double aim_vertical = 0.0;    // rad
    double aim_horizontal = 0.0;  // rad
};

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

// The impact of sample `index` on the target plane at its (drawn) range:
// windage `x` and height `y` above the line of sight, feet; NaN when the
// flight failed (a drawn range or velocity the bullet cannot reach or
// have).
void sample(const Shot& base, const Spreads& spreads, double distance, std::uint64_t seed,
            std::size_t index, double& x, double& y, const std::function<bool()>& interrupted);

// The 95 % Wilson score interval [low, high] of `hits` in `n`.
void wilson(std::size_t hits, std::size_t n, double& low, double& high);

}  // namespace engine
