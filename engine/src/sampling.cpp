// Random streams, targets and the flight of one Monte Carlo sample
// (sampling.h).
#include "sampling.h"

#include <string>

#include "flight.h"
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

// The impact of one sample on the target plane at its (drawn) range:
// windage and height above the line of sight, feet; NaN when the flight
// failed (a drawn range or velocity the bullet cannot reach or have).
void sample(const Shot& base, const Spreads& spreads, double distance, std::uint64_t seed,
            std::size_t index, double& x, double& y, const std::function<bool()>& interrupted) {
    x = NAN;
    y = NAN;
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
        return;
    }
    Shot shot = base;
    std::string error;
    if (!vary(shot, v, error)) {
        return;
    }
    Request request;
    request.name = "position.x";
    request.values.push_back(range * std::cos(shot.props.look_angle));
    const Flown flown = fly_to(shot, shot.props.barrel_elevation, request, interrupted);
    if (!flown.ok) {
        return;
    }
    const RowValues row = row_values(shot, flown.rows[0]);
    x = row.windage;
    y = row.drop;
    // The rifle's and the shooter's angles turn the flight about the
    // muzzle: the impact moves by the range times their tangents (the
    // second-order change of drop of a turned trajectory is left out).
    const double turn_x = spreads.rifle * n.v[6] + spreads.aim_horizontal * n.v[9];
    const double turn_y = spreads.rifle * n.v[7] + spreads.aim_vertical * n.v[8];
    if (turn_x != 0.0) {  // (x + 0 would turn a windage of -0 into +0)
        x += range * std::tan(turn_x);
    }
    if (turn_y != 0.0) {
        y += range * std::tan(turn_y);
    }
}

// Wilson score interval of a binomial proportion.
void wilson(std::size_t hits, std::size_t n, double& low, double& high) {
    const double p = static_cast<double>(hits) / static_cast<double>(n);
    const double z2 = kZ95 * kZ95;
    const double nn = static_cast<double>(n);
    const double centre = (p + z2 / (2.0 * nn)) / (1.0 + z2 / nn);
    const double half = kZ95 * std::sqrt(p * (1.0 - p) / nn + z2 / (4.0 * nn * nn)) / (1.0 + z2 / nn);
    low = std::fmax(0.0, centre - half);
    high = std::fmin(1.0, centre + half);
}

}  // namespace engine
