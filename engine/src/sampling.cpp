// Random streams, targets and the flight of one Monte Carlo sample
// (sampling.h).
#include "sampling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "flight.h"
#include "lockstep.h"
#include "results.h"

namespace engine {

namespace {

// Two-sided 95 % quantile of the standard normal distribution.
constexpr double kZ95 = 1.959963984540054;

// SplitMix64 (Steele, Lea, Flood 2014): a 64-bit stream from any seed.
struct SplitMix64 {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1): never 0, so its logarithm is finite.
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
};

// The stream of sample `index`: the seed and the index are mixed through
// the generator's own output function, so neighbouring samples (and
// seeds) get unrelated streams.
SplitMix64 sample_stream(std::uint64_t seed, std::uint64_t index) {
    SplitMix64 mix{seed};
    const std::uint64_t base = mix.next();
    SplitMix64 per_sample{base ^ (index * 0xD1B54A32D192ED03ULL)};
    return SplitMix64{per_sample.next()};
}

// The standard normal numbers of one sample, always drawn in the same
// order (Box-Muller), so a spread left at 0 does not change the others:
// v[0..4] for the flight, drawn first as before the angular spreads came
// (so the flights are the same bits), v[6..9] for the rifle (windage,
// height) and the shooter's aim (vertical, horizontal).
struct Normals {
    double v[10];
};

Normals draw(SplitMix64& rng) {
    Normals n{};
    for (int i = 0; i < 10; i += 2) {
        const double radius = std::sqrt(-2.0 * std::log(rng.uniform()));
        const double angle = 2.0 * kPi * rng.uniform();
        n.v[i] = radius * std::cos(angle);
        n.v[i + 1] = radius * std::sin(angle);
    }
    return n;
}

}  // namespace

bool prepare_sample(const Shot& base, const Spreads& spreads, double distance,
                    std::uint64_t seed, std::size_t index, Shot& shot, double& x_target,
                    Turn& turn) {
    SplitMix64 rng = sample_stream(seed, index);
    const Normals n = draw(rng);
    Variation v;
    if (spreads.muzzle_velocity > 0.0) {
        v.muzzle_velocity = base.props.muzzle_velocity + spreads.muzzle_velocity * n.v[0];
    }
    if (spreads.bc > 0.0) {
        v.bc = base.props.bc + spreads.bc * n.v[1];
    }
    v.wind_speed_offset = spreads.wind_speed * n.v[2];
    v.wind_direction_offset = spreads.wind_direction * n.v[3];
    const double range = distance + spreads.range * n.v[4];
    if (!(range > 0.0)) {
        return false;
    }
    shot = base;
    std::string error;
    if (!vary(shot, v, error)) {
        return false;
    }
    x_target = range * std::cos(shot.props.look_angle);
    // The rifle's and the shooter's angles turn the flight about the
    // muzzle: the impact moves by the range times their tangents (the
    // second-order change of drop of a turned trajectory is left out).
    // No turn adds -0, which changes no impact (+0 would turn a windage
    // of -0 into +0).
    const double turn_x = spreads.rifle * n.v[6] + spreads.aim_horizontal * n.v[9];
    const double turn_y = spreads.rifle * n.v[7] + spreads.aim_vertical * n.v[8];
    turn.x = turn_x != 0.0 ? range * std::tan(turn_x) : -0.0;
    turn.y = turn_y != 0.0 ? range * std::tan(turn_y) : -0.0;
    return true;
}

namespace {

// The impact of a sample whose flight crossed its target's range at
// `point`, turned by `turn`: windage and height above the line of sight,
// feet.
void impact(const Shot& shot, const TRELIX_TrajPoint& point, const Turn& turn, double& x,
            double& y) {
    const RowValues row = row_values(shot, point);
    x = row.windage + turn.x;
    y = row.drop + turn.y;
}

}  // namespace

// The impact of one sample on the target plane at its (drawn) range:
// windage and height above the line of sight, feet; NaN when the flight
// failed (a drawn range or velocity the bullet cannot reach or have).
void sample(const Shot& base, const Spreads& spreads, double distance, std::uint64_t seed,
            std::size_t index, double& x, double& y, const std::function<bool()>& interrupted) {
    x = NAN;
    y = NAN;
    Shot shot;
    Request request;
    request.name = "position.x";
    request.values.push_back(0.0);
    Turn turn;
    if (!prepare_sample(base, spreads, distance, seed, index, shot, request.values[0], turn)) {
        return;
    }
    const Flown flown = fly_to(shot, shot.props.barrel_elevation, request, interrupted);
    if (!flown.ok) {
        return;
    }
    impact(shot, flown.rows[0], turn, x, y);
}

bool sample_range(const Shot& base, const Spreads& spreads, double distance, std::uint64_t seed,
                  std::size_t first, std::size_t last, int lanes, std::size_t origin, double* x,
                  double* y, const std::function<bool()>& interrupted) {
    if (lanes == 1 || base.stepping.method != Method::ADAPTIVE) {
        for (std::size_t i = first; i < last; ++i) {
            sample(base, spreads, distance, seed, i, x[i - origin], y[i - origin], interrupted);
            if (interrupted && interrupted()) {
                return false;
            }
        }
        return true;
    }
    // A sample's turn waits in its own impact's places while it flies.
    LockstepSamples samples;
    samples.prepare = [&](std::size_t i, Shot& shot, double& x_target) {
        Turn turn;
        const bool ok = prepare_sample(base, spreads, distance, seed, i, shot, x_target, turn);
        x[i - origin] = turn.x;
        y[i - origin] = turn.y;
        return ok;
    };
    samples.land = [&](std::size_t i, const Shot& shot, const TRELIX_TrajPoint* point) {
        const Turn turn{x[i - origin], y[i - origin]};
        x[i - origin] = NAN;
        y[i - origin] = NAN;
        if (point != nullptr) {
            impact(shot, *point, turn, x[i - origin], y[i - origin]);
        }
    };
    return fly_lockstep(lanes, first, last, samples, interrupted);
}

RunMemory run_memory(const Shot& base, const Spreads& spreads, double distance,
                     std::size_t samples, int threads, int lanes) {
    RunMemory memory;
    memory.threads = std::min<std::size_t>(static_cast<std::size_t>(threads), samples);
    const double shot_bytes =
        static_cast<double>(sizeof(Shot) - sizeof(base.props) + base.props.size());
    double per_thread = 0.0;
    memory.what = std::to_string(samples) + " samples on " + std::to_string(memory.threads) +
                  " threads";
    if (lanes == 1 || base.stepping.method != Method::ADAPTIVE) {
        // A drawn range may lie anywhere down range.
        const double reach =
            spreads.range > 0.0 ? INFINITY : distance * std::cos(base.props.look_angle);
        const FlightMemory flight = flight_memory(base, reach);
        per_thread = shot_bytes + flight.bytes;
        memory.what += " (one flight of up to " + std::to_string(flight.points) + " points each)";
    } else {
        // A lane keeps only its last step.
        per_thread = static_cast<double>(lanes) * shot_bytes;
        memory.what += " (" + std::to_string(lanes) + " lanes each, a copy of the shot in each)";
    }
    memory.bytes = static_cast<double>(samples) * kSampleBytes +
                   static_cast<double>(memory.threads) * per_thread;
    return memory;
}

// Wilson score interval of a binomial proportion.
void wilson(std::size_t hits, std::size_t n, double& low, double& high) {
    const double p = static_cast<double>(hits) / static_cast<double>(n);
    const double z2 = kZ95 * kZ95;
    const double nn = static_cast<double>(n);
    const double centre = (p + z2 / (2.0 * nn)) / (1.0 + z2 / nn);
    const double half = kZ95 * std::sqrt(p * (1.0 - p) / nn + z2 / (4.0 * nn * nn)) / (1.0 + z2 / nn);
    // centre -/+ half rounds: with no hits the lower end would be a tiny
    // positive number, with all hits the upper end just below 1. The
    // interval is about p, so it holds p, and it stays within [0, 1].
    low = hits == 0 ? 0.0 : std::fmin(p, std::fmax(0.0, centre - half));
    high = hits == n ? 1.0 : std::fmax(p, std::fmin(1.0, centre + half));
}

void block_sums(const double* xs, const double* ys, std::size_t samples, const Target& target,
                BlockSums* blocks) {
    for (std::size_t b = 0; b * kMonteCarloBlock < samples; ++b) {
        const std::size_t first = b * kMonteCarloBlock;
        const std::size_t end =
            samples - first < kMonteCarloBlock ? samples : first + kMonteCarloBlock;
        std::size_t flown = 0, hits = 0;
        double sum_x = 0.0, sum_y = 0.0;
        for (std::size_t i = first; i < end; ++i) {
            if (std::isnan(xs[i])) {  // the sample did not fly
                continue;
            }
            ++flown;
            sum_x += xs[i];
            sum_y += ys[i];
            hits += target.hit(xs[i], ys[i]) ? 1 : 0;
        }
        BlockSums& block = blocks[b];
        block = BlockSums{static_cast<double>(flown), static_cast<double>(hits), 0.0, 0.0,
                          0.0, 0.0, 0.0};
        if (flown == 0) {
            continue;
        }
        block.mean_x = sum_x / static_cast<double>(flown);
        block.mean_y = sum_y / static_cast<double>(flown);
        for (std::size_t i = first; i < end; ++i) {
            if (!std::isnan(xs[i])) {
                const double dx = xs[i] - block.mean_x;
                const double dy = ys[i] - block.mean_y;
                block.sxx += dx * dx;
                block.syy += dy * dy;
                block.sxy += dx * dy;
            }
        }
    }
}

bool count_of(double value, std::size_t most, std::size_t& count) {
    if (!(value >= 0.0 && value <= static_cast<double>(most) && value == std::floor(value))) {
        return false;
    }
    count = static_cast<std::size_t>(value);
    return true;
}

namespace {

// The shortest text of `value` that reads back as it (text() rounds to six
// digits: a count of 1024.0000001 would read "1024").
std::string exact_text(double value) {
    char buffer[32];
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(buffer, sizeof(buffer), "%.*g", digits, value);
        if (!std::isfinite(value) || std::strtod(buffer, nullptr) == value) {
            break;
        }
    }
    return buffer;
}

}  // namespace

std::string block_fault(const BlockSums& block, std::size_t size, bool target) {
    std::size_t flown = 0, hits = 0;
    if (!count_of(block.flown, size, flown)) {
        return "counts " + exact_text(block.flown) +
               " samples flown, not a whole number from 0 to its " + std::to_string(size);
    }
    if (!target && block.hits != 0.0) {
        return "counts " + exact_text(block.hits) + " hits in a run without a target";
    }
    if (!count_of(block.hits, flown, hits)) {
        return "counts " + exact_text(block.hits) + " hits, not a whole number from 0 to its " +
               std::to_string(flown) + " samples flown";
    }
    const struct {
        const char* name;
        double value;
    } sums[] = {{"mean_x", block.mean_x}, {"mean_y", block.mean_y}, {"sxx", block.sxx},
                {"syy", block.syy},       {"sxy", block.sxy}};
    for (const auto& sum : sums) {
        if (!std::isfinite(sum.value)) {
            return std::string("has a sum that is not finite (") + sum.name + " " +
                   text(sum.value) + ")";
        }
    }
    if (block.sxx < 0.0 || block.syy < 0.0) {
        return "has a negative sum of squares (sxx " + text(block.sxx) + ", syy " +
               text(block.syy) + ")";
    }
    return std::string();
}

Totals fold(const BlockSums* blocks, std::size_t count) {
    Totals t;
    for (std::size_t b = 0; b < count; ++b) {
        const BlockSums& block = blocks[b];
        std::size_t m = 0, hits = 0;
        if (!count_of(block.flown, kMonteCarloBlock, m) || !count_of(block.hits, m, hits)) {
            throw std::invalid_argument("a block's counts are not whole numbers within its block");
        }
        t.hits += hits;
        if (m == 0) {
            continue;
        }
        const double before = static_cast<double>(t.flown);
        const double added = static_cast<double>(m);
        const double after = before + added;
        const double dx = block.mean_x - t.mean_x;
        const double dy = block.mean_y - t.mean_y;
        const double share = added / after;
        const double weight = before * added / after;
        t.mean_x += dx * share;
        t.mean_y += dy * share;
        t.sxx += block.sxx + dx * dx * weight;
        t.syy += block.syy + dy * dy * weight;
        t.sxy += block.sxy + dx * dy * weight;
        t.flown += m;
    }
    return t;
}

}  // namespace engine
