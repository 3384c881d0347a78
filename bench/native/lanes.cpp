// The lean flight (lanes.h): the engine's RK4 flight (engine/src/integrate.cpp,
// fly() with Method::RK4) with the same launch, equations and order of
// operations, and nothing else: no points kept, no interpolant, no
// callbacks, the stops only. Its samples fly in L lanes at once, each
// coordinate an array of one value per lane, so that the passes of the
// equations that have no branch and no lookup (the air speed, the
// acceleration, the step's sums) vectorise across the lanes; the
// atmosphere (a pow off its base band) and the drag lookup (each lane's
// own cursor) go lane by lane. One lane is the scalar flight.
//
// Every lane ends with the bits of the engine's RK4 flight of its sample
// (the benchmarks check its last point against the engine's, and every
// lane count against one lane).
#include "lanes.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "plain.h"

namespace bench_lanes {

namespace {

using trelix::TRELIX_ShotProps;
using trelix::TRELIX_V3dT;
using trelix::TRELIX_WindSock;

constexpr long kMaxSteps = 1000000;

template <int L>
struct Coordinates {
    alignas(64) double x[L];
    alignas(64) double y[L];
    alignas(64) double z[L];
};

// What each lane's equations read besides its state: the wind held over
// the step, the wind schedule and the drag cursor.
template <int L, bool kCore>
struct Surroundings {
    Coordinates<L> wind;
    bench_plain::PlainSock plain[L];
    TRELIX_WindSock sock[L];
    std::size_t segment[L];

    TRELIX_V3dT wind_for_range(int l, double range) {
        return kCore ? sock[l].vector_for_range(range)
                     : bench_plain::plain_vector_for_range(plain[l], range);
    }
};

// The accelerations of lanes [first, last) at positions P and velocities V;
// kAll: of every lane (the loops' bounds known, for the vectoriser).
template <int L, bool kCore, bool kAll>
void accelerations(const TRELIX_ShotProps& p, double gravity, Surroundings<L, kCore>& s,
                   const Coordinates<L>& P, const Coordinates<L>& V, Coordinates<L>& A,
                   int lane_first, int lane_last) {
    const int first = kAll ? 0 : lane_first;
    const int last = kAll ? L : lane_last;
    alignas(64) double density[L];
    alignas(64) double sound[L];
    alignas(64) double speed[L];
    alignas(64) double drag[L];
    alignas(64) double air_x[L];
    alignas(64) double air_y[L];
    alignas(64) double air_z[L];
    Coordinates<L> c;
    for (int l = first; l < last; ++l) {
        if (kCore) {
            p.atmo.update_density_factor_and_mach_for_altitude(p.altitude + P.y[l], density[l],
                                                               sound[l]);
        } else {
            bench_plain::plain_density_and_mach(p.atmo, p.altitude + P.y[l], density[l],
                                                sound[l]);
        }
    }
    for (int l = first; l < last; ++l) {
        air_x[l] = V.x[l] - s.wind.x[l];
        air_y[l] = V.y[l] - s.wind.y[l];
        air_z[l] = V.z[l] - s.wind.z[l];
        speed[l] = std::sqrt(air_x[l] * air_x[l] + air_y[l] * air_y[l] + air_z[l] * air_z[l]);
        drag[l] = speed[l] / sound[l];  // the Mach number, until the lookup below
    }
    for (int l = first; l < last; ++l) {
        drag[l] = (kCore ? p.drag_by_mach_from(drag[l], s.segment[l])
                         : bench_plain::plain_drag_from(p.mach_list, p.curve, p.bc, drag[l],
                                                        s.segment[l])) *
                  p.engine_param;
    }
    if (kCore || p.coriolis.flat_fire_only != 0) {
        for (int l = first; l < last; ++l) {
            TRELIX_V3dT a{0.0, 0.0, 0.0};
            if (kCore) {
                p.coriolis.coriolis_acceleration_local({V.x[l], V.y[l], V.z[l]}, a);
            }
            c.x[l] = a.x;
            c.y[l] = a.y;
            c.z[l] = a.z;
        }
    } else {
        for (int l = first; l < last; ++l) {
            TRELIX_V3dT a;
            bench_plain::plain_coriolis_full(p.coriolis, {V.x[l], V.y[l], V.z[l]}, a);
            c.x[l] = a.x;
            c.y[l] = a.y;
            c.z[l] = a.z;
        }
    }
    for (int l = first; l < last; ++l) {
        const double k = density[l] * drag[l] * speed[l];
        A.x[l] = air_x[l] * -k + c.x[l];
        A.y[l] = (air_y[l] * -k + gravity) + c.y[l];
        A.z[l] = air_z[l] * -k + c.z[l];
    }
}

// out = a + k * b, lane by lane.
template <int L>
void axpy(const Coordinates<L>& a, double k, const Coordinates<L>& b, Coordinates<L>& out) {
    for (int l = 0; l < L; ++l) {
        out.x[l] = a.x[l] + k * b.x[l];
        out.y[l] = a.y[l] + k * b.y[l];
        out.z[l] = a.z[l] + k * b.z[l];
    }
}

// y += (k1 + k2 * 2 + (k3 * 2 + k4)) * w, lane by lane: RK4's weights in
// the engine's order.
template <int L>
void advance(Coordinates<L>& y, const Coordinates<L>& k1, const Coordinates<L>& k2,
             const Coordinates<L>& k3, const Coordinates<L>& k4, double w) {
    for (int l = 0; l < L; ++l) {
        y.x[l] = y.x[l] + ((k1.x[l] + k2.x[l] * 2.0) + (k3.x[l] * 2.0 + k4.x[l])) * w;
        y.y[l] = y.y[l] + ((k1.y[l] + k2.y[l] * 2.0) + (k3.y[l] * 2.0 + k4.y[l])) * w;
        y.z[l] = y.z[l] + ((k1.z[l] + k2.z[l] * 2.0) + (k3.z[l] * 2.0 + k4.z[l])) * w;
    }
}

template <int L, bool kCore>
long fly(const TRELIX_ShotProps& p, double gravity, double h, double x_stop,
         double minimum_velocity, double maximum_drop, const std::vector<double>& velocities,
         std::vector<Final>* finals) {
    Coordinates<L> pos, vel, k1, k2, k3, k4, p2, v2, p3, v3, p4, v4;
    Surroundings<L, kCore> s;
    double time[L];
    long steps[L];
    std::size_t sample[L] = {};
    bool counted[L];  // false: a lane with no sample left, flying again uncounted
    std::size_t next = 0;
    long evaluations = 0;
    const double minimum_squared = minimum_velocity * minimum_velocity;

    // The launch of fly(): cant turns the sight's offset and the barrel's
    // angle above the line of sight about the line of sight.
    const double relative = p.barrel_elevation - p.look_angle;
    const double elevation = p.look_angle + relative * p.cant_cosine;
    const double azimuth = p.barrel_azimuth + relative * p.cant_sine;
    const TRELIX_V3dT direction{std::cos(elevation) * std::cos(azimuth), std::sin(elevation),
                                std::cos(elevation) * std::sin(azimuth)};
    auto launch = [&](int l) {
        counted[l] = next < velocities.size();
        if (counted[l]) {
            sample[l] = next++;
        }
        const double mv = velocities[sample[l]];
        pos.x[l] = 0.0;
        pos.y[l] = -p.sight_height * p.cant_cosine;
        pos.z[l] = -p.sight_height * p.cant_sine;
        vel.x[l] = direction.x * mv;
        vel.y[l] = direction.y * mv;
        vel.z[l] = direction.z * mv;
        time[l] = 0.0;
        steps[l] = 0;
        s.segment[l] = 0;
        if (kCore) {
            s.sock[l] = p.wind_sock;
        } else {
            s.plain[l] = bench_plain::PlainSock{p.wind_sock.winds.data(),
                                                p.wind_sock.winds.size(), 0, 0.0, {}};
            bench_plain::plain_update_cache(s.plain[l]);
        }
        const TRELIX_V3dT w = s.wind_for_range(l, pos.x[l]);
        s.wind.x[l] = w.x;
        s.wind.y[l] = w.y;
        s.wind.z[l] = w.z;
        accelerations<L, kCore, false>(p, gravity, s, pos, vel, k1, l, l + 1);
        evaluations += counted[l] ? 1 : 0;
    };
    auto landed = [&](int l) {
        const double speed_squared =
            vel.x[l] * vel.x[l] + vel.y[l] * vel.y[l] + vel.z[l] * vel.z[l];
        return pos.x[l] > x_stop || speed_squared < minimum_squared || pos.y[l] < maximum_drop ||
               steps[l] >= kMaxSteps;
    };

    if (velocities.empty()) {
        return 0;
    }
    if (p.mach_list.size() < 2 || p.mach_list.size() != p.curve.size() + 1) {
        throw std::invalid_argument("inconsistent drag curve");
    }
    for (int l = 0; l < L; ++l) {
        launch(l);
    }
    const double half = h / 2.0;
    const double w = h / 6.0;
    for (;;) {
        bool any = false;
        for (int l = 0; l < L; ++l) {
            any = any || counted[l];
        }
        if (!any) {
            break;
        }
        axpy(pos, half, vel, p2);
        axpy(vel, half, k1, v2);
        accelerations<L, kCore, true>(p, gravity, s, p2, v2, k2, 0, L);
        axpy(pos, half, v2, p3);
        axpy(vel, half, k2, v3);
        accelerations<L, kCore, true>(p, gravity, s, p3, v3, k3, 0, L);
        axpy(pos, h, v3, p4);
        axpy(vel, h, k3, v4);
        accelerations<L, kCore, true>(p, gravity, s, p4, v4, k4, 0, L);
        advance(pos, vel, v2, v3, v4, w);
        advance(vel, k1, k2, k3, k4, w);
        for (int l = 0; l < L; ++l) {
            time[l] += h;
            steps[l] += 1;
            const TRELIX_V3dT wind = s.wind_for_range(l, pos.x[l]);
            s.wind.x[l] = wind.x;
            s.wind.y[l] = wind.y;
            s.wind.z[l] = wind.z;
        }
        accelerations<L, kCore, true>(p, gravity, s, pos, vel, k1, 0, L);
        for (int l = 0; l < L; ++l) {
            evaluations += counted[l] ? 4 : 0;
            if (landed(l)) {
                if (counted[l] && finals != nullptr) {
                    (*finals)[sample[l]] = Final{time[l], pos.x[l], pos.y[l], pos.z[l],
                                                 vel.x[l], vel.y[l], vel.z[l]};
                }
                launch(l);
            }
        }
    }
    return evaluations;
}

template <int L>
long fly_lanes(bool core, const TRELIX_ShotProps& p, double gravity, double h, double x_stop,
               double minimum_velocity, double maximum_drop,
               const std::vector<double>& velocities, std::vector<Final>* finals) {
    return core ? fly<L, true>(p, gravity, h, x_stop, minimum_velocity, maximum_drop,
                               velocities, finals)
                : fly<L, false>(p, gravity, h, x_stop, minimum_velocity, maximum_drop,
                                velocities, finals);
}

}  // namespace

bool lean_lanes(int lanes) { return lanes == 1 || lanes == 4 || lanes == 8 || lanes == 16; }

long fly_lean(const TRELIX_ShotProps& shot, double gravity, double time_step, double x_stop,
              double minimum_velocity, double maximum_drop,
              const std::vector<double>& velocities, int lanes, bool core,
              std::vector<Final>* finals) {
    if (finals != nullptr) {
        finals->assign(velocities.size(), Final{});
    }
    switch (lanes) {
        case 1:
            return fly_lanes<1>(core, shot, gravity, time_step, x_stop, minimum_velocity,
                                maximum_drop, velocities, finals);
        case 4:
            return fly_lanes<4>(core, shot, gravity, time_step, x_stop, minimum_velocity,
                                maximum_drop, velocities, finals);
        case 8:
            return fly_lanes<8>(core, shot, gravity, time_step, x_stop, minimum_velocity,
                                maximum_drop, velocities, finals);
        case 16:
            return fly_lanes<16>(core, shot, gravity, time_step, x_stop, minimum_velocity,
                                 maximum_drop, velocities, finals);
        default:
            throw std::invalid_argument("lanes must be 1, 4, 8 or 16");
    }
}

}  // namespace bench_lanes
