// Samples flown in lockstep lanes (lockstep.h).
//
// The flights are the stepper's (stepper.h), L lanes at once; this room
// keeps what is its own: which sample flies in which lane, the last step
// of each (all the interpolation of its impact needs), and a lane's refill
// with the range's next sample when its sample lands. The stepper's loops
// over 4, 8 and 16 lanes are built here (without errno for sqrt, as
// stepper.h asks).
#include "lockstep.h"

#include <array>
#include <cmath>

#include "stepper.h"

namespace engine {

using trelix::TRELIX_BaseTrajData_InterpKey;
using trelix::TRELIX_ShotProps;

bool lockstep_lanes(int lanes) { return lanes == 4 || lanes == 8 || lanes == 16; }

namespace {

// Rounds of a group between two questions whether to end (Ctrl-C): a
// round is one trial step of every lane, a microsecond or two.
constexpr long kRoundsPerPoll = 256;

// One lane's sample: its own records, where it flies to, how it ended, and
// its last step (the two points around the target and the step's wind,
// all the interpolation needs).
struct Lane {
    Shot shot;
    std::size_t index = 0;
    double x_target = 0.0;
    bool active = false;
    bool found = false;  // a point lies exactly at x_target (found_point)
    Stop stop = Stop::NONE;
    TRELIX_TrajPoint found_point{};
    Flight tail;
};

template <int L>
struct Group {
    Group(std::size_t first, std::size_t last, const LockstepSamples& samples)
        : next(first), last(last), samples(samples) {
        for (Lane& lane : lanes) {
            lane.tail.points.resize(2);
            lane.tail.accelerations.resize(2);
            lane.tail.winds.resize(1);
        }
    }

    Stepper<L> stepper{Method::ADAPTIVE};
    std::array<Lane, L> lanes;
    std::size_t next;
    const std::size_t last;
    const LockstepSamples& samples;

    bool fly(const std::function<bool()>& interrupted);
    bool load(int l);
    void keep(int l);
    bool ends(int l, Stop stop);
    void finish(int l);
};

// Lane l takes the range's next sample that can fly and launches it;
// false when none is left. The new lane still needs its first slopes.
template <int L>
bool Group<L>::load(int l) {
    Lane& lane = lanes[l];
    lane.active = false;
    while (next < last) {
        const std::size_t i = next++;
        double x_target = 0.0;
        if (!samples.prepare(i, lane.shot, x_target)) {
            samples.land(i, lane.shot, nullptr);
            continue;
        }
        TRELIX_ShotProps& p = lane.shot.props;
        lane.index = i;
        lane.x_target = x_target;
        lane.found = false;
        lane.stop = Stop::NONE;
        lane.active = true;
        stepper.launch(l, p, lane.shot.config, lane.shot.stepping, p.wind_sock,
                       p.barrel_elevation, x_target, INFINITY);
        return true;
    }
    return false;
}

// Lane l keeps the point it stands on, with its slopes there (fly()'s
// keep): the point before it becomes the start of the last step.
template <int L>
void Group<L>::keep(int l) {
    Lane& lane = lanes[l];
    Flight& tail = lane.tail;
    const Stepper<L>& s = stepper;
    tail.points[0] = tail.points[1];
    tail.accelerations[0] = tail.accelerations[1];
    tail.winds[0] = s.step_wind.at(l);
    tail.points[1] = {s.time[l], s.p.x[l], s.p.y[l], s.p.z[l],
                      s.v.x[l],  s.v.y[l], s.v.z[l], s.k1.mach[l]};
    tail.accelerations[1] = s.k1.a.at(l);
    // The first point at the target is where the scalar interpolation
    // finds it, whatever comes after.
    if (s.p.x[l] == lane.x_target) {
        lane.found = true;
        lane.found_point = tail.points[1];
    }
}

// Whether lane l's flight ends where it stands: it has found its point, or
// the stepper's checks ended it (`stop`).
template <int L>
bool Group<L>::ends(int l, Stop stop) {
    Lane& lane = lanes[l];
    if (lane.found) {
        return true;
    }
    lane.stop = stop;
    return stop != Stop::NONE;
}

// Lane l's sample lands: the point where its flight crosses the target's
// range (fly_to()'s interpolation and its check of the row), or none.
template <int L>
void Group<L>::finish(int l) {
    Lane& lane = lanes[l];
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
    samples.land(lane.index, lane.shot, ok ? &point : nullptr);
}

template <int L>
bool Group<L>::fly(const std::function<bool()>& interrupted) {
    bool fresh[L];
    bool active[L];
    Moved moved[L];
    Stop stops[L];
    for (int l = 0; l < L; ++l) {
        fresh[l] = load(l);
    }
    for (long round = 1;; ++round) {
        // New samples: their slopes at the muzzle, their first point, and
        // the checks before the first step (a sample may end at once).
        for (;;) {
            bool any = false;
            for (int l = 0; l < L; ++l) {
                any = any || fresh[l];
            }
            if (!any) {
                break;
            }
            stepper.start(fresh);
            stepper.check(stops);
            for (int l = 0; l < L; ++l) {
                if (fresh[l]) {
                    keep(l);
                    fresh[l] = false;
                    if (ends(l, stops[l])) {
                        finish(l);
                        fresh[l] = load(l);
                    }
                }
            }
        }
        bool any_active = false;
        for (int l = 0; l < L; ++l) {
            active[l] = lanes[l].active;
            any_active = any_active || active[l];
        }
        if (!any_active) {
            return true;
        }
        if (round % kRoundsPerPoll == 0 && interrupted && interrupted()) {
            return false;
        }

        stepper.step(active, moved);
        for (int l = 0; l < L; ++l) {
            if (moved[l] == Moved::NOT_FINITE) {
                lanes[l].stop = Stop::NOT_FINITE;
                finish(l);
                fresh[l] = load(l);
            } else if (moved[l] == Moved::YES) {
                keep(l);
            }
        }
        stepper.check(stops);
        for (int l = 0; l < L; ++l) {
            if (lanes[l].active && !fresh[l] && ends(l, stops[l])) {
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
    count_evaluations(group.stepper.evaluations);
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
