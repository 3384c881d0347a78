// Physics of the ballistics core. Formulas are written in the order in
// which they must be evaluated: the build disables floating-point
// contraction, so every product and sum is rounded as written.
#include "base_types.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "log.h"

namespace trelix {

// ---- Constants (each a decimal literal; none is computed from another) -------
// constexpr so that the values derived below are constants of this file too.

extern constexpr double TRELIX_cMaxWindDistanceFeet = 1e8;
extern constexpr double TRELIX_mToFeet = 3.280839895;
extern constexpr double TRELIX_cLowestTempF = -130.0;
extern constexpr double TRELIX_cPressureExponent = 5.255876;
extern constexpr double TRELIX_cLapseRateImperial = -0.00356616;
extern constexpr double TRELIX_cLapseRateKperFoot = -0.0019812;
extern constexpr double TRELIX_cSpeedOfSoundMetric = 20.0467;
extern constexpr double TRELIX_cSpeedOfSoundImperial = 49.0223;
extern constexpr double TRELIX_cDegreesCtoK = 273.15;
extern constexpr double TRELIX_cDegreesFtoR = 459.67;
extern constexpr double TRELIX_cEarthAngularVelocityRadS = 7.2921159e-05;

// ---- Config ------------------------------------------------------------------

TRELIX_Config::TRELIX_Config(double cStepMultiplier, double cZeroFindingAccuracy,
                             double cMinimumVelocity, double cMaximumDrop,
                             int cMaxIterations, double cGravityConstant,
                             double cMinimumAltitude)
    : cStepMultiplier(cStepMultiplier),
      cZeroFindingAccuracy(cZeroFindingAccuracy),
      cMinimumVelocity(cMinimumVelocity),
      cMaximumDrop(cMaximumDrop),
      cMaxIterations(cMaxIterations),
      cGravityConstant(cGravityConstant),
      cMinimumAltitude(cMinimumAltitude) {}

// ---- Atmosphere ----------------------------------------------------------------

TRELIX_Atmosphere::TRELIX_Atmosphere(double _t0, double _a0, double _p0,
                                     double _mach, double density_ratio,
                                     double cLowestTempC)
    : _t0(_t0),
      _a0(_a0),
      _p0(_p0),
      _mach(_mach),
      density_ratio(density_ratio),
      cLowestTempC(cLowestTempC) {}

// Extrapolates from the base altitude: temperature falls linearly, pressure follows a power law of
// that change, density is pressure over temperature relative to the base, and the speed of sound
// follows the square root of the kelvin temperature.
void TRELIX_Atmosphere::update_density_factor_and_mach_for_altitude(
    double altitude, double& density_ratio_out, double& mach_out) const {
    // Close to the base altitude the stored values are good enough and cost
    // no power or square root.
    if (std::fabs(altitude - _a0) < 30) {
        // The test is strict, so a difference of exactly 30 ft already takes the full calculation
        // below.
        density_ratio_out = density_ratio;
        mach_out = _mach;
        return;
    }

    // Counted from the base altitude, not sea level, so it is negative above the base and positive
    // below it: 1000 ft higher gives -1.9812 degrees.
    const double dt = (altitude - _a0) * TRELIX_cLapseRateKperFoot;
    const double t = _t0 + dt;

    // Only warns; the same formulas still run. Under the default minimum level of 50 a WARNING
    // (30) is not printed, so TRELIX_LOG_LEVEL must be 30 or lower to see it.
    if (altitude > 36089) {
        log(WARNING, __FILE__, __LINE__, __func__,
            "Density request for altitude above troposphere. Atmospheric "
            "model not valid here.");
    }

    double kelvin;
    if (t < -TRELIX_cDegreesCtoK) {
        log(WARNING, __FILE__, __LINE__, __func__,
            "Invalid temperature %.2f °C. Adjusted to %.2f °C.", t,
            -TRELIX_cDegreesCtoK);
        kelvin = 0;
    } else if (t < cLowestTempC) {
        log(WARNING, __FILE__, __LINE__, __func__,
            "Reached minimum temperature limit. Adjusted to %.2f °C.",
            cLowestTempC);
        kelvin = cLowestTempC + TRELIX_cDegreesCtoK;
    } else {
        kelvin = t + TRELIX_cDegreesCtoK;
    }

    const double base_kelvin = _t0 + TRELIX_cDegreesCtoK;
    // The pressure follows the unlimited temperature change; only the
    // temperature ratio uses the limited temperature.
    const double pressure =
        _p0 * std::pow(1 + dt / base_kelvin, TRELIX_cPressureExponent);
    // With a 15 °C base and 1000 ft of climb, pressure falls to about 0.9644 of _p0 and the
    // temperature ratio is 288.15 / 286.17, so the stored density ratio is scaled by about 0.971.
    density_ratio_out = (pressure * base_kelvin) / (kelvin * _p0) * density_ratio;
    // The metric constant gives metres per second, hence the last factor: 286.17 K gives about
    // 339.1 m/s, or 1112.6 ft/s.
    mach_out = (std::sqrt(kelvin) * TRELIX_cSpeedOfSoundMetric) * TRELIX_mToFeet;
}

// ---- Drag curve ------------------------------------------------------------------

TRELIX_CurvePoint::TRELIX_CurvePoint(double a, double b, double c, double d)
    : a(a), b(b), c(c), d(d) {}

// ---- Wind schedule -------------------------------------------------------------

TRELIX_Wind::TRELIX_Wind(double velocity, double direction_from,
                         double until_distance, double MAX_DISTANCE_FEET)
    : velocity(velocity),
      direction_from(direction_from),
      until_distance(until_distance),
      MAX_DISTANCE_FEET(MAX_DISTANCE_FEET) {}

TRELIX_V3dT TRELIX_Wind::as_V3dT() const {
    double sine;
    double cosine;
    ::sincos(direction_from, &sine, &cosine);
    // Wind is purely horizontal, so y stays zero. A velocity of 10 at pi/2 gives z = 10 and an x
    // that is only rounding residue.
    return TRELIX_V3dT{velocity * cosine, 0.0, velocity * sine};
}

TRELIX_WindSock::TRELIX_WindSock()
    : current(0),
      next_range(TRELIX_cMaxWindDistanceFeet),
      last_vector_cache{0.0, 0.0, 0.0} {
    // With no winds this takes the past-the-end branch, which leaves a zero vector and the far
    // limit as next_range.
    update_cache();
}

TRELIX_WindSock::TRELIX_WindSock(std::vector<TRELIX_Wind> winds_in)
    : winds(std::move(winds_in)), current(0) {
    // Loads the first wind, so that current_vector() is right before any range has been asked for.
    update_cache();
}

// Reads the cache without advancing; only vector_for_range() moves to the next wind.
TRELIX_V3dT TRELIX_WindSock::current_vector() const {
    return last_vector_cache;
}

// Keeps next_range and last_vector_cache in step with current, so it must run after any change of
// current or of the wind it points to. Past the last wind the air is still.
void TRELIX_WindSock::update_cache() {
    if (static_cast<std::size_t>(current) < winds.size()) {
        const TRELIX_Wind& wind = winds[current];
        next_range = wind.until_distance;
        last_vector_cache = wind.as_V3dT();
    } else {
        last_vector_cache = TRELIX_V3dT{0.0, 0.0, 0.0};
        next_range = TRELIX_cMaxWindDistanceFeet;
    }
}

// Changes state and never steps back, so ranges should be passed in rising order and in steps
// shorter than a wind segment. With winds until 100 and 200 ft, a first call at 250 returns the
// second wind, and the next call at 250 returns zero.
TRELIX_V3dT TRELIX_WindSock::vector_for_range(double range) {
    // One segment per call at most; a NaN never compares >= and so never
    // advances.
    if (range >= next_range) {
        current += 1;
        update_cache();
    }
    return last_vector_cache;
}

// On a sock that was built empty, next_range is still 1e8, so a pushed wind has no effect until
// update_cache() is called.
void TRELIX_WindSock::push(const TRELIX_Wind& wind) {
    // The cache is left as it was until update_cache() or the next advance.
    winds.push_back(wind);
}

// ---- Coriolis --------------------------------------------------------------------

namespace {
// -2 omega: doubling is exact, so no rounding enters here.
constexpr double kMinusTwoOmega = -2 * TRELIX_cEarthAngularVelocityRadS;
// A fixed value for the flat-fire formula; cGravityConstant of the config plays no part here.
constexpr double kGravityFps2 = 32.17405;
}  // namespace

TRELIX_Coriolis::TRELIX_Coriolis(double sin_lat, double cos_lat, double sin_az,
                                 double cos_az, double range_east,
                                 double range_north, double cross_east,
                                 double cross_north, int flat_fire_only,
                                 double muzzle_velocity_fps)
    : sin_lat(sin_lat),
      cos_lat(cos_lat),
      sin_az(sin_az),
      cos_az(cos_az),
      range_east(range_east),
      range_north(range_north),
      cross_east(cross_east),
      cross_north(cross_north),
      flat_fire_only(flat_fire_only),
      muzzle_velocity_fps(muzzle_velocity_fps) {}

// Closed-form offsets for engines that don't integrate the Coriolis acceleration. At sin_lat
// 0.7071, 3000 ft and 4 s, delta_z is about 0.619 ft. Firing due east at 2800 ft/s with cos_lat
// 0.7071, a drop_ft of -100 gives a delta_y of about +0.90 ft.
void TRELIX_Coriolis::flat_fire_offsets(double time, double distance_ft,
                                        double drop_ft, double& delta_y,
                                        double& delta_z) const {
    if (flat_fire_only == 0) {
        delta_y = 0.0;
        delta_z = 0.0;
        return;
    }
    const double horizontal = ((distance_ft * TRELIX_cEarthAngularVelocityRadS) * sin_lat) * time;
    double vertical = 0.0;
    // Skipping the product for a zero sin_az leaves a plain +0.0, whatever the signs of the other
    // factors.
    if (sin_az != 0.0) {
        vertical = ((((muzzle_velocity_fps * kMinusTwoOmega) * cos_lat) * sin_az) /
                    kGravityFps2) *
                   drop_ft;
    }
    delta_y = vertical;
    delta_z = horizontal;
}

// Corrects a finished position, so the result should not be fed back into the integration. The
// down-range x is never changed.
TRELIX_V3dT TRELIX_Coriolis::adjust_range(double time,
                                          const TRELIX_V3dT& range_vector) const {
    if (flat_fire_only == 0) {
        return range_vector;
    }
    double delta_y;
    double delta_z;
    flat_fire_offsets(time, range_vector.x, range_vector.y, delta_y, delta_z);
    // Adding +0.0 to -0.0 yields +0.0, so the sum below would not return the input bit for bit.
    if (delta_y == 0.0 && delta_z == 0.0) {
        return range_vector;  // keeps a negative zero intact
    }
    return TRELIX_V3dT{range_vector.x, range_vector.y + delta_y,
                       range_vector.z + delta_z};
}

// Counterpart of the flat-fire offsets: this is zero when flat_fire_only is set and they are zero
// when it is not, so an engine may apply both without counting the effect twice.
void TRELIX_Coriolis::coriolis_acceleration_local(const TRELIX_V3dT& velocity,
                                                  TRELIX_V3dT& accel) const {
    if (flat_fire_only != 0) {
        accel = TRELIX_V3dT{0.0, 0.0, 0.0};
        return;
    }
    // Local frame to east/north/up.
    const double east = velocity.z * cross_east + velocity.x * range_east;
    const double north = velocity.z * cross_north + velocity.x * range_north;
    const double up = velocity.y;

    // -2 Omega x v with Omega = omega * (0, cos lat, sin lat).
    const double accel_east = (cos_lat * up - north * sin_lat) * kMinusTwoOmega;
    const double accel_north = (sin_lat * kMinusTwoOmega) * east;
    // Eastward motion gives lift: 2800 ft/s due east at cos_lat 0.7071 yields about +0.289 ft/s².
    const double accel_up = -(cos_lat * east) * kMinusTwoOmega;

    // Back into the local frame (all inputs are read above, so `accel` may
    // alias `velocity`).
    accel.x = range_north * accel_north + range_east * accel_east;
    // Projecting back with the same four coefficients is valid only while the range and cross
    // directions are perpendicular unit vectors.
    accel.z = cross_north * accel_north + cross_east * accel_east;
    accel.y = accel_up;
}

// ---- Shot properties -------------------------------------------------------------

TRELIX_ShotProps::TRELIX_ShotProps() = default;

TRELIX_ShotProps::TRELIX_ShotProps(
    double bc, double look_angle, double twist, double length, double diameter,
    double weight, double barrel_elevation, double barrel_azimuth,
    double sight_height, double cant_cosine, double cant_sine, double altitude,
    double engine_param, double muzzle_velocity, double stability_coefficient,
    TRELIX_Curve curve, TRELIX_MachList mach_list, TRELIX_Atmosphere atmo,
    TRELIX_Coriolis coriolis, TRELIX_WindSock wind_sock,
    TRELIX_TrajFlag traj_flags)
    : bc(bc),
      look_angle(look_angle),
      twist(twist),
      length(length),
      diameter(diameter),
      weight(weight),
      barrel_elevation(barrel_elevation),
      barrel_azimuth(barrel_azimuth),
      sight_height(sight_height),
      cant_cosine(cant_cosine),
      cant_sine(cant_sine),
      altitude(altitude),
      engine_param(engine_param),
      muzzle_velocity(muzzle_velocity),
      stability_coefficient(stability_coefficient),
      curve(std::move(curve)),
      mach_list(std::move(mach_list)),
      atmo(atmo),
      coriolis(coriolis),
      wind_sock(std::move(wind_sock)),
      traj_flags(traj_flags) {
    // Replaces the stability_coefficient passed in by the caller. It reads twist, the dimensions,
    // muzzle_velocity and atmo, so it must come after their initialisation, and its
    // std::domain_error can escape the constructor.
    update_stability_coefficient();
}

TRELIX_ShotProps::~TRELIX_ShotProps() = default;

// Runs only when called, so repeat it after changing twist, length, diameter, weight,
// muzzle_velocity or atmo; otherwise spin_drift() uses an old coefficient.
void TRELIX_ShotProps::update_stability_coefficient() {
    // Missing spin or geometry data: no coefficient, and that is not an error.
    if (twist == 0 || length == 0 || diameter == 0 || atmo._p0 == 0) {
        stability_coefficient = 0;
        return;
    }
    const double twist_calibers = twist / diameter;
    const double length_calibers = length / diameter;
    const double diameter_cubed = std::pow(diameter, 3.0);
    // Non-zero inputs can still underflow to zero here: a twist of 1e-200 calibers squares to 0.
    // The coefficient is cleared before the throw, so no old value survives.
    if (twist_calibers * twist_calibers == 0 || diameter_cubed == 0 ||
        length_calibers == 0 || 1 + length_calibers * length_calibers == 0) {
        stability_coefficient = 0;
        throw std::domain_error(
            "Division by zero in stability coefficient calculation.");
    }
    // The twist is squared, so its direction does not matter. Weight 168, twist 10, diameter 0.308
    // and length 1.21 give about 2.53.
    const double sd =
        (weight * 30) /
        (((twist_calibers * twist_calibers * diameter_cubed) * length_calibers) *
         (1 + length_calibers * length_calibers));
    // Equals 1 at 2800 ft/s and about 0.794 at 1400.
    const double fv = std::pow(muzzle_velocity / 2800, 0.3333333333333333);
    const double temperature_f = (atmo._t0 * 9) / 5 + 32;
    const double pressure_inhg = atmo._p0 / 33.863881565591;
    if (pressure_inhg == 0) {
        stability_coefficient = 0;
        throw std::domain_error("Division by zero in ftp calculation.");
    }
    // Close to 1 in standard conditions: 15 °C is 59 °F, so 519 / 519, and 1013.25 hPa is about
    // 29.92 inHg. Warmer or thinner air raises the coefficient.
    const double ftp = ((temperature_f + 460) / 519) * (29.92 / pressure_inhg);
    stability_coefficient = ftp * (sd * fv);
}

double TRELIX_ShotProps::spin_drift(double time) const {
    if (twist == 0 || stability_coefficient == 0) {
        return 0;
    }
    const double sign = twist > 0 ? 1.0 : -1.0;
    // The formula yields inches and the division by 12 makes feet. A coefficient of 1.5 and 1.5 s
    // give about 7.09 in, or 0.59 ft, with the sign of twist.
    return (((stability_coefficient + 1.2) * 1.25) * std::pow(time, 1.83)) *
           sign / 12;
}

namespace {

// Both drag lookups check the sequences on every call and evaluate the same
// way; these two helpers are the only copy of that.
std::size_t checked_drag_points(const TRELIX_MachList& mach_list,
                                const TRELIX_Curve& curve) {
    const std::size_t n = mach_list.size();
    if (n < 2 || n != curve.size() + 1) {
        throw std::invalid_argument(
            "Invalid drag curve data: requires at least 2 points and "
            "consistent sizes.");
    }
    return n;
}

inline double drag_on_segment(const TRELIX_ShotProps& shot, std::size_t i,
                              double mach) {
    const TRELIX_CurvePoint& segment = shot.curve[i];
    const double dx = mach - shot.mach_list[i];
    const double cd = ((segment.a * dx + segment.b) * dx + segment.c) * dx + segment.d;
    return (cd * 2.08551e-4) / shot.bc;
}

}  // namespace

double TRELIX_ShotProps::drag_by_mach(double mach) const {
    const std::size_t n = checked_drag_points(mach_list, curve);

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
        // First lo with mach_list[lo] >= mach; the segment ends there.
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
    return drag_on_segment(*this, i, mach);
}

double TRELIX_ShotProps::drag_by_mach_from(double mach, std::size_t& segment) const {
    const std::size_t n = checked_drag_points(mach_list, curve);

    std::size_t i = segment;
    // Most calls of a flight fall strictly inside the last call's segment.
    // There no knot and no end of the table is involved, so in a list in
    // order this is the segment drag_by_mach finds, and the cursor stays.
    if (!(i < n - 1 && mach_list[i] < mach && mach < mach_list[i + 1])) {
        if (mach <= mach_list[0]) {
            i = 0;
        } else if (mach >= mach_list[n - 1]) {
            i = n - 2;
        } else {
            // Any start is accepted: one beyond the last segment starts there.
            if (i > n - 2) {
                i = n - 2;
            }
            // Left until the segment starts below mach. Written as "not
            // above" so that NaN walks to segment 0, where the searches put it.
            while (i > 0 && !(mach > mach_list[i])) {
                --i;
            }
            // Right until the segment ends at or above mach: the leftmost
            // such segment, as the searches pick at a knot.
            while (i < n - 2 && mach > mach_list[i + 1]) {
                ++i;
            }
        }
        segment = i;
    }
    return drag_on_segment(*this, i, mach);
}

// sizeof already covers the nested records and the vector headers, so only the elements are added.
// It counts elements in use, not reserved capacity.
std::size_t TRELIX_ShotProps::size() const {
    return sizeof(*this) + curve.size() * sizeof(TRELIX_CurvePoint) +
           mach_list.size() * sizeof(double) +
           wind_sock.winds.size() * sizeof(TRELIX_Wind);
}

// ---- Helper formulas -----------------------------------------------------------

double TRELIX_getCorrection(double distance, double deviation) {
    // atan2 would accept a zero distance and give a right angle for a non-zero deviation; callers
    // get 0 instead.
    if (distance == 0) {
        log(ERROR, __FILE__, __LINE__, __func__,
            "Division by zero in TRELIX_getCorrection.");
        return 0.0;
    }
    // Angle in radians: a deviation of 1 at a distance of 100 gives about 0.01. Both must be in
    // the same unit.
    return std::atan2(deviation, distance);
}

double TRELIX_calculateEnergy(double weight, double velocity) {
    // For example, weight 168 at velocity 2800 gives about 2924.
    return ((weight * velocity) * velocity) / 450400;
}

double TRELIX_calculateOgw(double weight, double velocity) {
    // Grows with the square of weight and the cube of velocity: 168 at 2800 gives about 929, and
    // doubling the velocity multiplies that by 8.
    return ((((weight * weight) * velocity) * velocity) * velocity) * 1.5e-12;
}

}  // namespace trelix
