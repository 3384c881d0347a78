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
#include <string>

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

// How far the rifle's and the shooter's angles move a sample's impact
// (windage, height; feet), added to the impact of its flight.
struct Turn {
    double x = -0.0;
    double y = -0.0;
};

// Sample `index` made ready to fly, the first half of sample(): `shot`
// (overwritten, its storage reused) holds its varied records, `x_target`
// the range down the x axis where its impact is taken and `turn` what
// moves that impact. False when it cannot fly.
bool prepare_sample(const Shot& base, const Spreads& spreads, double distance,
                    std::uint64_t seed, std::size_t index, Shot& shot, double& x_target,
                    Turn& turn);

// The samples [first, last) as sample() flies each of them, sample i into
// x[i - origin] and y[i - origin] (origin: the sample at x[0], for a part
// of a run): one at a time with `lanes` 1, else in lockstep lanes
// (lockstep.h), the same bits. False when `interrupted` ended it.
constexpr int kDefaultLanes = 8;
bool sample_range(const Shot& base, const Spreads& spreads, double distance, std::uint64_t seed,
                  std::size_t first, std::size_t last, int lanes, std::size_t origin, double* x,
                  double* y, const std::function<bool()>& interrupted);

// The impacts of a sample, windage and height, held once (where the caller
// reads them, or in a part's arrays).
constexpr double kSampleBytes = 2 * sizeof(double);

// The memory a run of `samples` samples of `base` holds when it flies
// them on `threads` threads in `lanes` lanes (as sample_range does): their
// impacts, and on every thread a varied copy of the shot for each lane
// and, one sample at a time, its flight (flight.h). `what` says so for a
// message; `threads` the threads that fly them.
struct RunMemory {
    double bytes = 0.0;
    std::size_t threads = 0;
    std::string what;
};
RunMemory run_memory(const Shot& base, const Spreads& spreads, double distance,
                     std::size_t samples, int threads, int lanes);

// The 95 % Wilson score interval [low, high] of `hits` in `n`.
void wilson(std::size_t hits, std::size_t n, double& low, double& high);

// ---- Statistics made from sums over fixed blocks of samples ----------------------
//
// Samples are grouped by index into blocks of kMonteCarloBlock (block b
// holds samples b * kMonteCarloBlock up to the next block, the last one
// possibly shorter). Each block's count, hits, mean and sums of squared
// deviations from its own mean are made from its impacts in sample order,
// and the blocks are folded in block order into the run's statistics. A
// run split into ranges of whole blocks, flown anywhere, gives the same
// blocks, so folding the parts' blocks in order gives the same bits as one
// run.

constexpr std::size_t kMonteCarloBlock = 1024;

// The sums of one block, in feet: samples flown (not NaN), hits, their
// mean, and sums of (x - mean)^2, (y - mean)^2, (x - mean)(y - mean).
// Counts are held as doubles (exact below 2^53), so that a block is seven
// doubles, as parts carry them.
struct BlockSums {
    double flown, hits, mean_x, mean_y, sxx, syy, sxy;
};
static_assert(sizeof(BlockSums) == 7 * sizeof(double), "BlockSums is seven doubles");

// Blocks that `samples` samples from a block boundary on fill.
constexpr std::size_t block_count(std::size_t samples) {
    return (samples + kMonteCarloBlock - 1) / kMonteCarloBlock;
}

// The blocks of the impacts xs[i], ys[i] (feet, NaN for a sample that did
// not fly) of `samples` samples from a block boundary on; `blocks` has
// block_count(samples) places.
void block_sums(const double* xs, const double* ys, std::size_t samples, const Target& target,
                BlockSums* blocks);

// A count held as a double: true with `count` when `value` is a whole
// number from 0 to `most`. NaN, infinities, fractions and negative numbers
// are no count (and casting them to an integer is undefined).
bool count_of(double value, std::size_t most, std::size_t& count);

// What is wrong with `block` as the sums of a block of `size` samples of a
// run with or without a `target`: empty when nothing is. Its counts must be
// whole numbers, those flown at most `size`, its hits at most those flown
// (none without a target), its means and sums finite, its sums of squares
// not negative.
std::string block_fault(const BlockSums& block, std::size_t size, bool target);

// The run's statistics: the blocks folded in order (Chan, Golub and
// LeVeque's update of a mean and sums of squares by a group's). Throws
// std::invalid_argument for a block whose counts are not those of a block.
struct Totals {
    std::size_t flown = 0;
    std::size_t hits = 0;
    double mean_x = 0.0, mean_y = 0.0;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;  // sums of products of deviations
};
Totals fold(const BlockSums* blocks, std::size_t count);

}  // namespace engine
