// Samples flown in lockstep lanes (lockstep.h).
//
// The arithmetic below is fly()'s (integrate.cpp), lane by lane, in the
// same order of operations: the equations of motion in derive(), the
// Bogacki-Shampine 3(2) trial in trial(), the stops and the step control
// in Group::fly(). The atmosphere, the drag lookup, the Coriolis
// acceleration, the wind schedule and the step controller are the very
// functions the scalar flight calls, once per lane. The loops over lanes
// in between have a fixed trip count and no branch, so that the compiler
// vectorises them (this file is built without errno for sqrt: a square
// root that must set errno cannot be vectorised; its value is the same).
#include "lockstep.h"

#include <array>
#include <cmath>

namespace engine {

using trelix::TRELIX_BaseTrajData_InterpKey;
using trelix::TRELIX_ShotProps;
using trelix::TRELIX_V3dT;

bool lockstep_lanes(int lanes) { return lanes == 4 || lanes == 8 || lanes == 16; }

namespace {

// The loops over lanes are also built for AVX2, picked when the processor
// has it: four lanes per instruction instead of two, the same IEEE
// operations and so the same bits (no fused multiply-add either way).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__)
#define LANES_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LANES_CLONES
#endif

// Rounds of a group between two questions whether to end (Ctrl-C): a
// round is one trial step of every lane, a microsecond or two.
constexpr long kRoundsPerPoll = 256;

// fmax of two numbers that are >= 0 or NaN (the error norms): the larger,
// or the one that is not NaN. Written out so that it vectorises.
inline double larger(double a, double b) { return (a >= b || b != b) ? a : b; }

template <int L>
struct Vec {
    alignas(64) double x[L] = {};
    alignas(64) double y[L] = {};
    alignas(64) double z[L] = {};

    void set(int l, const TRELIX_V3dT& v) {
        x[l] = v.x;
        y[l] = v.y;
        z[l] = v.z;
    }
    TRELIX_V3dT at(int l) const { return {x[l], y[l], z[l]}; }
};

template <int L>
void copy_lane(Vec<L>& to, const Vec<L>& from, int l) {
    to.x[l] = from.x[l];
    to.y[l] = from.y[l];
    to.z[l] = from.z[l];
}

// The slopes at L states: the acceleration and the Mach number (the
// velocity is the state's own).
template <int L>
struct Slopes {
    Vec<L> a;
    alignas(64) double mach[L] = {};
};

// One lane's sample: its own records, where it flies to, how it ended, and
// its last step (the two points around the target and the step's wind,
// all the interpolation needs).
struct Lane {
    Shot shot;
    std::size_t index = 0;
    double x_target = 0.0;
    long step = 0;
    std::size_t segment = 0;  // the drag lookup's cursor
    bool active = false;
    bool found = false;  // a point lies exactly at x_target (found_point)
    Stop stop = Stop::NONE;
    TRELIX_TrajPoint found_point{};
    Flight tail;
};

template <int L>
class Group {
public:
    Group(std::size_t first, std::size_t last, const LockstepSamples& samples)
        : next_(first), last_(last), samples_(samples) {
        for (Lane& lane : lanes_) {
            lane.tail.points.resize(2);
            lane.tail.accelerations.resize(2);
            lane.tail.winds.resize(1);
        }
    }

    bool fly(const std::function<bool()>& interrupted);
    void count() const { count_evaluations(evaluations_); }

private:
    // ---- The lanes' state, one entry per lane ----
    Vec<L> p_, v_;           // position, velocity
    Slopes<L> k1_;           // slopes at (p_, v_) in wind_
    Vec<L> wind_;            // the wind of the next step
    Vec<L> step_wind_;       // the wind of the step just taken
    alignas(64) double h_[L] = {};      // next trial step
    alignas(64) double taken_[L] = {};  // this trial's step
    alignas(64) double time_[L] = {};
    // Per-lane constants of their shots.
    alignas(64) double altitude_[L] = {};
    alignas(64) double engine_param_[L] = {};
    alignas(64) double gravity_[L] = {};
    alignas(64) double tolerance_[L] = {};
    alignas(64) double x_target_[L] = {};
    alignas(64) double min_velocity_[L] = {};
    alignas(64) double max_drop_[L] = {};
    alignas(64) double min_altitude_[L] = {};
    // ---- A trial's stages ----
    Vec<L> sp_, sv_;                  // a stage's state
    Vec<L> k2v_, k3v_;                // the stages' velocities
    Slopes<L> k2_, k3_, k4_, fresh_;  // their slopes; fresh_: k1 of new points
    Vec<L> np_, nv_;                  // the third-order solution
    alignas(64) double error_[L] = {};

    std::array<Lane, L> lanes_;
    long evaluations_ = 0;  // of the lanes' flights, as fly() counts them
    std::size_t next_;
    const std::size_t last_;
    const LockstepSamples& samples_;

    LANES_CLONES void derive(const bool* mask, const Vec<L>& position, const Vec<L>& velocity,
                             const Vec<L>& wind, Slopes<L>& out);
    LANES_CLONES void trial(const bool* mask);
    bool load(int l);
    void keep(int l);
    bool stops(int l);
    LANES_CLONES void may_stop(bool* out) const;
    void finish(int l);
};

// The equations of motion at L states (fly()'s derivative()); the lanes
// outside `mask` are computed on whatever they hold, without a call.
template <int L>
LANES_CLONES void Group<L>::derive(const bool* mask, const Vec<L>& position, const Vec<L>& velocity,
                      const Vec<L>& wind, Slopes<L>& out) {
    alignas(64) double air_x[L], air_y[L], air_z[L], speed[L], density[L], sound[L], drag[L];
    alignas(64) double cor_x[L], cor_y[L], cor_z[L];
    for (int l = 0; l < L; ++l) {
        air_x[l] = velocity.x[l] - wind.x[l];
        air_y[l] = velocity.y[l] - wind.y[l];
        air_z[l] = velocity.z[l] - wind.z[l];
        speed[l] = std::sqrt(air_x[l] * air_x[l] + air_y[l] * air_y[l] + air_z[l] * air_z[l]);
    }
    // The core's own functions, lane by lane: the atmosphere at the lane's
    // height, the drag at its Mach number, the Coriolis acceleration of its
    // velocity. Each in a loop of its own, so that the calls of different
    // lanes, independent of each other, overlap in the processor.
    for (int l = 0; l < L; ++l) {
        density[l] = 0.0;
        sound[l] = 1.0;
        if (mask[l]) {
            lanes_[l].shot.props.atmo.update_density_factor_and_mach_for_altitude(
                altitude_[l] + position.y[l], density[l], sound[l]);
        }
    }
    for (int l = 0; l < L; ++l) {
        out.mach[l] = speed[l] / sound[l];
    }
    for (int l = 0; l < L; ++l) {
        drag[l] = 0.0;
        if (mask[l]) {
            drag[l] = lanes_[l].shot.props.drag_by_mach_from(out.mach[l], lanes_[l].segment);
        }
    }
    for (int l = 0; l < L; ++l) {
        TRELIX_V3dT coriolis{0.0, 0.0, 0.0};
        if (mask[l]) {
            lanes_[l].shot.props.coriolis.coriolis_acceleration_local(velocity.at(l), coriolis);
        }
        cor_x[l] = coriolis.x;
        cor_y[l] = coriolis.y;
        cor_z[l] = coriolis.z;
    }
    for (int l = 0; l < L; ++l) {
        const double k = density[l] * (drag[l] * engine_param_[l]) * speed[l];
        const double minus_k = -k;
        double ax = air_x[l] * minus_k;
        double ay = air_y[l] * minus_k;
        double az = air_z[l] * minus_k;
        ay += gravity_[l];
        out.a.x[l] = ax + cor_x[l];
        out.a.y[l] = ay + cor_y[l];
        out.a.z[l] = az + cor_z[l];
    }
}

// One Bogacki-Shampine 3(2) trial of taken_ from (p_, v_) with slopes k1_
// in wind_ (fly()'s bs32_step): np_, nv_, their slopes k4_, error_.
template <int L>
LANES_CLONES void Group<L>::trial(const bool* mask) {
    const Tableau& t = kTableau;
    for (int l = 0; l < L; ++l) {
        const double hc = taken_[l] * t.c2;
        sp_.x[l] = p_.x[l] + hc * v_.x[l];
        sp_.y[l] = p_.y[l] + hc * v_.y[l];
        sp_.z[l] = p_.z[l] + hc * v_.z[l];
        sv_.x[l] = v_.x[l] + hc * k1_.a.x[l];
        sv_.y[l] = v_.y[l] + hc * k1_.a.y[l];
        sv_.z[l] = v_.z[l] + hc * k1_.a.z[l];
    }
    derive(mask, sp_, sv_, wind_, k2_);
    k2v_ = sv_;
    for (int l = 0; l < L; ++l) {
        const double hc = taken_[l] * t.c3;
        sp_.x[l] = p_.x[l] + hc * k2v_.x[l];
        sp_.y[l] = p_.y[l] + hc * k2v_.y[l];
        sp_.z[l] = p_.z[l] + hc * k2v_.z[l];
        sv_.x[l] = v_.x[l] + hc * k2_.a.x[l];
        sv_.y[l] = v_.y[l] + hc * k2_.a.y[l];
        sv_.z[l] = v_.z[l] + hc * k2_.a.z[l];
    }
    derive(mask, sp_, sv_, wind_, k3_);
    k3v_ = sv_;
    for (int l = 0; l < L; ++l) {
        const double h = taken_[l];
        np_.x[l] = p_.x[l] + (((v_.x[l] * t.b1) + (k2v_.x[l] * t.b2)) + (k3v_.x[l] * t.b3)) * h;
        np_.y[l] = p_.y[l] + (((v_.y[l] * t.b1) + (k2v_.y[l] * t.b2)) + (k3v_.y[l] * t.b3)) * h;
        np_.z[l] = p_.z[l] + (((v_.z[l] * t.b1) + (k2v_.z[l] * t.b2)) + (k3v_.z[l] * t.b3)) * h;
        nv_.x[l] = v_.x[l] +
                   (((k1_.a.x[l] * t.b1) + (k2_.a.x[l] * t.b2)) + (k3_.a.x[l] * t.b3)) * h;
        nv_.y[l] = v_.y[l] +
                   (((k1_.a.y[l] * t.b1) + (k2_.a.y[l] * t.b2)) + (k3_.a.y[l] * t.b3)) * h;
        nv_.z[l] = v_.z[l] +
                   (((k1_.a.z[l] * t.b1) + (k2_.a.z[l] * t.b2)) + (k3_.a.z[l] * t.b3)) * h;
    }
    derive(mask, np_, nv_, wind_, k4_);
    for (int l = 0; l < L; ++l) {
        const double h = taken_[l];
        auto err = [&](double a, double b, double c, double d) {
            return std::fabs((((a * t.e1) + (b * t.e2)) + ((c * t.e3) + (d * t.e4))) * h);
        };
        const double ex = err(v_.x[l], k2v_.x[l], k3v_.x[l], nv_.x[l]);
        const double ey = err(v_.y[l], k2v_.y[l], k3v_.y[l], nv_.y[l]);
        const double ez = err(v_.z[l], k2v_.z[l], k3v_.z[l], nv_.z[l]);
        const double ax = err(k1_.a.x[l], k2_.a.x[l], k3_.a.x[l], k4_.a.x[l]);
        const double ay = err(k1_.a.y[l], k2_.a.y[l], k3_.a.y[l], k4_.a.y[l]);
        const double az = err(k1_.a.z[l], k2_.a.z[l], k3_.a.z[l], k4_.a.z[l]);
        const double e_position = larger(ex, larger(ey, ez));
        const double e_velocity = larger(ax, larger(ay, az));
        error_[l] = larger(e_position, e_velocity * 1.0) / tolerance_[l];
    }
}

// Lane l takes the range's next sample that can fly (fly()'s start);
// false when none is left. The new lane still needs its first slopes.
template <int L>
bool Group<L>::load(int l) {
    Lane& lane = lanes_[l];
    lane.active = false;
    while (next_ < last_) {
        const std::size_t i = next_++;
        double x_target = 0.0;
        if (!samples_.prepare(i, lane.shot, x_target)) {
            samples_.land(i, lane.shot, nullptr);
            continue;
        }
        TRELIX_ShotProps& p = lane.shot.props;
        lane.index = i;
        lane.x_target = x_target;
        lane.step = 0;
        lane.segment = 0;
        lane.found = false;
        lane.stop = Stop::NONE;
        lane.active = true;
        altitude_[l] = p.altitude;
        engine_param_[l] = p.engine_param;
        gravity_[l] = lane.shot.config.cGravityConstant;
        tolerance_[l] = lane.shot.stepping.tolerance;
        x_target_[l] = x_target;
        min_velocity_[l] = lane.shot.config.cMinimumVelocity;
        max_drop_[l] = lane.shot.config.cMaximumDrop;
        min_altitude_[l] = lane.shot.config.cMinimumAltitude;

        const double elevation = p.barrel_elevation;
        const double relative = elevation - p.look_angle;
        const double launch_elevation = p.look_angle + relative * p.cant_cosine;
        const double launch_azimuth = p.barrel_azimuth + relative * p.cant_sine;
        p_.set(l, {0.0, -p.sight_height * p.cant_cosine, -p.sight_height * p.cant_sine});
        const TRELIX_V3dT direction{std::cos(launch_elevation) * std::cos(launch_azimuth),
                                    std::sin(launch_elevation),
                                    std::cos(launch_elevation) * std::sin(launch_azimuth)};
        v_.set(l, {direction.x * p.muzzle_velocity, direction.y * p.muzzle_velocity,
                   direction.z * p.muzzle_velocity});
        wind_.set(l, p.wind_sock.vector_for_range(p_.x[l]));
        time_[l] = 0.0;
        h_[l] = kTableau.first_step;
        return true;
    }
    return false;
}

// Lane l keeps the point it stands on, with the slopes k1_ there (fly()'s
// keep): the point before it becomes the start of the last step.
template <int L>
void Group<L>::keep(int l) {
    Lane& lane = lanes_[l];
    Flight& tail = lane.tail;
    tail.points[0] = tail.points[1];
    tail.accelerations[0] = tail.accelerations[1];
    tail.winds[0] = step_wind_.at(l);
    tail.points[1] = {time_[l], p_.x[l], p_.y[l], p_.z[l], v_.x[l], v_.y[l], v_.z[l], k1_.mach[l]};
    tail.accelerations[1] = k1_.a.at(l);
    // The first point at the target is where the scalar interpolation
    // finds it, whatever comes after.
    if (p_.x[l] == lane.x_target) {
        lane.found = true;
        lane.found_point = tail.points[1];
    }
}

// fly()'s checks at the start of a step: true when lane l's flight ends
// here (or has found its point), its stop set.
template <int L>
bool Group<L>::stops(int l) {
    Lane& lane = lanes_[l];
    const trelix::TRELIX_Config& c = lane.shot.config;
    if (lane.found) {
        return true;
    }
    const double speed = std::sqrt(v_.x[l] * v_.x[l] + v_.y[l] * v_.y[l] + v_.z[l] * v_.z[l]);
    if (p_.x[l] > lane.x_target) {
        lane.stop = Stop::TARGET;
    } else if (speed < c.cMinimumVelocity) {
        lane.stop = Stop::VELOCITY;
    } else if (p_.y[l] < c.cMaximumDrop) {
        lane.stop = Stop::DROP;
    } else if (altitude_[l] + p_.y[l] < c.cMinimumAltitude) {
        lane.stop = Stop::ALTITUDE;
    } else if (lane.step >= kMaxSteps) {
        lane.stop = Stop::STEPS;
    } else {
        return false;
    }
    return true;
}

// Lane l's sample lands: the point where its flight crosses the target's
// range (fly_to()'s interpolation and its check of the row), or none.
template <int L>
void Group<L>::finish(int l) {
    Lane& lane = lanes_[l];
    const TRELIX_ShotProps& p = lane.shot.props;
    TRELIX_TrajPoint point{};
    bool ok = false;
    if (lane.found) {
        point = lane.found_point;
        ok = true;
    } else if (lane.stop == Stop::TARGET) {
        Cursor cursor;
        ok = interpolate(p, lane.tail, TRELIX_BaseTrajData_InterpKey::POS_X, lane.x_target, cursor,
                         point);
    }
    ok = ok && std::isfinite(point.time) && std::isfinite(point.px) && std::isfinite(point.py) &&
         std::isfinite(point.pz) && std::isfinite(point.vx) && std::isfinite(point.vy) &&
         std::isfinite(point.vz) && std::isfinite(point.mach) &&
         std::isfinite(p.spin_drift(point.time));
    lane.active = false;
    samples_.land(lane.index, lane.shot, ok ? &point : nullptr);
}

// stops()'s checks of the state for every lane at once: false where
// stops() finds no end in the state (it also looks at the lane's steps).
template <int L>
LANES_CLONES void Group<L>::may_stop(bool* out) const {
    for (int l = 0; l < L; ++l) {
        const double speed =
            std::sqrt(v_.x[l] * v_.x[l] + v_.y[l] * v_.y[l] + v_.z[l] * v_.z[l]);
        out[l] = p_.x[l] > x_target_[l] || speed < min_velocity_[l] || p_.y[l] < max_drop_[l] ||
                 altitude_[l] + p_.y[l] < min_altitude_[l];
    }
}

template <int L>
bool Group<L>::fly(const std::function<bool()>& interrupted) {
    bool fresh[L];
    bool active[L];
    bool again[L];  // needs slopes in a new wind
    bool moved[L];  // took its step
    for (int l = 0; l < L; ++l) {
        fresh[l] = load(l);
    }
    for (long round = 1;; ++round) {
        // New samples: their slopes at the muzzle, their first point, and
        // fly()'s checks before the first step (a sample may end at once).
        for (bool any = true; any;) {
            any = false;
            for (int l = 0; l < L; ++l) {
                any = any || fresh[l];
            }
            if (!any) {
                break;
            }
            derive(fresh, p_, v_, wind_, fresh_);
            for (int l = 0; l < L; ++l) {
                if (fresh[l]) {
                    evaluations_ += 1;
                    copy_lane(k1_.a, fresh_.a, l);
                    k1_.mach[l] = fresh_.mach[l];
                    step_wind_.set(l, wind_.at(l));
                    keep(l);
                    fresh[l] = false;
                    if (stops(l)) {
                        finish(l);
                        fresh[l] = load(l);
                    }
                }
            }
        }
        bool any_active = false;
        for (int l = 0; l < L; ++l) {
            active[l] = lanes_[l].active;
            any_active = any_active || active[l];
        }
        if (!any_active) {
            return true;
        }
        if (round % kRoundsPerPoll == 0 && interrupted && interrupted()) {
            return false;
        }

        for (int l = 0; l < L; ++l) {
            taken_[l] = h_[l];
            if (active[l]) {
                taken_[l] = step_to_next_change(h_[l], lanes_[l].shot.props,
                                                lanes_[l].shot.props.wind_sock.next_range,
                                                p_.at(l), v_.at(l), k1_.a.at(l));
            }
        }
        trial(active);

        alignas(64) double factors[L];
        for (int l = 0; l < L; ++l) {
            factors[l] = active[l] ? step_factor_for(error_[l]) : 1.0;
        }
        bool any_again = false;
        for (int l = 0; l < L; ++l) {
            again[l] = false;
            moved[l] = false;
            if (!active[l]) {
                continue;
            }
            Lane& lane = lanes_[l];
            ++lane.step;
            evaluations_ += 3;
            const double factor = factors[l];
            if (error_[l] > 1.0) {
                h_[l] = taken_[l] * factor;  // rejected: the same start, a shorter step
                continue;
            }
            h_[l] = taken_[l] * (std::isfinite(factor) ? factor : kTableau.max_factor);
            copy_lane(p_, np_, l);
            copy_lane(v_, nv_, l);
            time_[l] += taken_[l];
            if (!std::isfinite(p_.x[l]) || !std::isfinite(p_.y[l]) || !std::isfinite(p_.z[l]) ||
                !std::isfinite(v_.x[l]) || !std::isfinite(v_.y[l]) || !std::isfinite(v_.z[l])) {
                lane.stop = Stop::NOT_FINITE;
                finish(l);
                fresh[l] = load(l);
                continue;
            }
            const TRELIX_V3dT wind = wind_.at(l);
            const TRELIX_V3dT next_wind = lane.shot.props.wind_sock.vector_for_range(p_.x[l]);
            step_wind_.set(l, wind);
            if (next_wind.x == wind.x && next_wind.y == wind.y && next_wind.z == wind.z) {
                copy_lane(k1_.a, k4_.a, l);
                k1_.mach[l] = k4_.mach[l];
            } else {
                again[l] = true;
                any_again = true;
                evaluations_ += 1;
            }
            wind_.set(l, next_wind);
            moved[l] = true;
        }
        if (any_again) {
            derive(again, p_, v_, wind_, fresh_);
            for (int l = 0; l < L; ++l) {
                if (again[l]) {
                    copy_lane(k1_.a, fresh_.a, l);
                    k1_.mach[l] = fresh_.mach[l];
                }
            }
        }
        for (int l = 0; l < L; ++l) {
            if (moved[l]) {
                keep(l);
            }
        }
        bool ending[L];
        may_stop(ending);
        for (int l = 0; l < L; ++l) {
            const Lane& lane = lanes_[l];
            if (lane.active && !fresh[l] && (ending[l] || lane.found || lane.step >= kMaxSteps) &&
                stops(l)) {
                finish(l);
                fresh[l] = load(l);
            }
        }
    }
}

template <int L>
bool fly_group(std::size_t first, std::size_t last, const LockstepSamples& samples,
               const std::function<bool()>& interrupted) {
    Group<L> group(first, last, samples);
    const bool finished = group.fly(interrupted);
    group.count();
    return finished;
}

}  // namespace

bool fly_lockstep(int lanes, std::size_t first, std::size_t last, const LockstepSamples& samples,
                  const std::function<bool()>& interrupted) {
    switch (lanes) {
        case 4: return fly_group<4>(first, last, samples, interrupted);
        case 8: return fly_group<8>(first, last, samples, interrupted);
        case 16: return fly_group<16>(first, last, samples, interrupted);
        default: break;
    }
    return false;
}

}  // namespace engine
