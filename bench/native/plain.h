// The core's per-step functions written plainly, as an engine author would
// write them in place: the drag lookup (searching, and from a cursor), the
// atmosphere at an altitude, the wind schedule and the Coriolis
// acceleration. Each gives the core's bits (bench_native checks them
// against the library); the benchmarks time them inline against the calls
// across the shared-object boundary, and the lean flights (lanes.cpp) are
// made of them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base_types.h"
#include "log.h"

namespace bench_plain {

using trelix::TRELIX_Atmosphere;
using trelix::TRELIX_Coriolis;
using trelix::TRELIX_CurvePoint;
using trelix::TRELIX_V3dT;
using trelix::TRELIX_Wind;

// ---- drag_by_mach ----------------------------------------------------------------

// The segment search and Horner evaluation as an engine author would write
// them in place, validation included.
inline double plain_drag(const std::vector<double>& mach_list,
                         const std::vector<TRELIX_CurvePoint>& curve, double bc,
                         double mach) {
    const std::size_t n = mach_list.size();
    if (n < 2 || n != curve.size() + 1) {
        throw std::invalid_argument("inconsistent drag curve");
    }
    std::size_t i;
    if (mach <= mach_list[0]) {
        i = 0;
    } else if (mach >= mach_list[n - 1]) {
        i = n - 2;
    } else if (n <= 15) {
        i = 0;
        while (i < n - 1 && mach > mach_list[i + 1]) {
            ++i;
        }
    } else {
        std::size_t lo = 0;
        std::size_t hi = n - 1;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (mach > mach_list[mid]) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        i = lo == 0 ? 0 : lo - 1;
        if (i > n - 2) {
            i = n - 2;
        }
    }
    const TRELIX_CurvePoint& s = curve[i];
    const double dx = mach - mach_list[i];
    const double cd = ((s.a * dx + s.b) * dx + s.c) * dx + s.d;
    return (cd * 2.08551e-4) / bc;
}

// drag_by_mach_from written in place: the segment of the last lookup when
// `mach` lies strictly inside it, else a walk from there (the curve checked
// once by the caller).
inline double plain_drag_from(const std::vector<double>& mach_list,
                              const std::vector<TRELIX_CurvePoint>& curve, double bc,
                              double mach, std::size_t& segment) {
    const std::size_t n = mach_list.size();
    std::size_t i = segment;
    if (!(i < n - 1 && mach_list[i] < mach && mach < mach_list[i + 1])) {
        if (mach <= mach_list[0]) {
            i = 0;
        } else if (mach >= mach_list[n - 1]) {
            i = n - 2;
        } else {
            if (i > n - 2) {
                i = n - 2;
            }
            while (i > 0 && !(mach > mach_list[i])) {
                --i;
            }
            while (i < n - 2 && mach > mach_list[i + 1]) {
                ++i;
            }
        }
        segment = i;
    }
    const TRELIX_CurvePoint& s = curve[i];
    const double dx = mach - mach_list[i];
    const double cd = ((s.a * dx + s.b) * dx + s.c) * dx + s.d;
    return (cd * 2.08551e-4) / bc;
}

// ---- Atmosphere ----------------------------------------------------------------------

inline void plain_density_and_mach(const TRELIX_Atmosphere& a, double altitude,
                                   double& density_ratio, double& mach) {
    if (std::fabs(altitude - a._a0) < 30) {
        density_ratio = a.density_ratio;
        mach = a._mach;
        return;
    }
    const double dt = (altitude - a._a0) * -0.0019812;
    const double t = a._t0 + dt;
    if (altitude > 36089) {
        trelix::log(trelix::WARNING, __FILE__, __LINE__, __func__, "above troposphere");
    }
    double kelvin;
    if (t < -273.15) {
        trelix::log(trelix::WARNING, __FILE__, __LINE__, __func__, "below absolute zero");
        kelvin = 0;
    } else if (t < a.cLowestTempC) {
        trelix::log(trelix::WARNING, __FILE__, __LINE__, __func__, "minimum temperature");
        kelvin = a.cLowestTempC + 273.15;
    } else {
        kelvin = t + 273.15;
    }
    const double base_kelvin = a._t0 + 273.15;
    const double pressure = a._p0 * std::pow(1 + dt / base_kelvin, 5.255876);
    density_ratio = (pressure * base_kelvin) / (kelvin * a._p0) * a.density_ratio;
    mach = (std::sqrt(kelvin) * 20.0467) * 3.280839895;
}

// ---- Wind schedule -------------------------------------------------------------------

// The schedule as plain data with its lookup written in place.
struct PlainSock {
    const TRELIX_Wind* winds;
    std::size_t count;
    std::uint32_t current;
    double next_range;
    TRELIX_V3dT cache;
};

inline void plain_update_cache(PlainSock& s) {
    if (static_cast<std::size_t>(s.current) < s.count) {
        const TRELIX_Wind& w = s.winds[s.current];
        double sine, cosine;
        ::sincos(w.direction_from, &sine, &cosine);
        s.next_range = w.until_distance;
        s.cache = TRELIX_V3dT{w.velocity * cosine, 0.0, w.velocity * sine};
    } else {
        s.cache = TRELIX_V3dT{0.0, 0.0, 0.0};
        s.next_range = 1e8;
    }
}

inline TRELIX_V3dT plain_vector_for_range(PlainSock& s, double range) {
    if (range >= s.next_range) {
        s.current += 1;
        plain_update_cache(s);
    }
    return s.cache;
}

// ---- Coriolis ------------------------------------------------------------------------

// The full acceleration (the record not flat-fire only), branch free.
inline void plain_coriolis_full(const TRELIX_Coriolis& c, const TRELIX_V3dT& v,
                                TRELIX_V3dT& a) {
    const double east = v.z * c.cross_east + v.x * c.range_east;
    const double north = v.z * c.cross_north + v.x * c.range_north;
    const double up = v.y;
    const double accel_east = (c.cos_lat * up - north * c.sin_lat) * -0.000145842318;
    const double accel_north = (c.sin_lat * -0.000145842318) * east;
    const double accel_up = -(c.cos_lat * east) * -0.000145842318;
    a.x = c.range_north * accel_north + c.range_east * accel_east;
    a.z = c.cross_north * accel_north + c.cross_east * accel_east;
    a.y = accel_up;
}

inline void plain_coriolis(const TRELIX_Coriolis& c, const TRELIX_V3dT& v,
                           TRELIX_V3dT& a) {
    if (c.flat_fire_only != 0) {
        a = TRELIX_V3dT{0.0, 0.0, 0.0};
        return;
    }
    plain_coriolis_full(c, v, a);
}

}  // namespace bench_plain
