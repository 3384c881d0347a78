// Records, physics and constants of the ballistics core.
//
// Everything here is exported from the `bind` shared object: trajectory
// engines are built separately and link against it, so member order and
// types are part of the binary interface and must not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trelix {

// ---- Constants -----------------------------------------------------------

extern const double TRELIX_cMaxWindDistanceFeet;
extern const double TRELIX_mToFeet;
extern const double TRELIX_cLowestTempF;
extern const double TRELIX_cPressureExponent;
extern const double TRELIX_cLapseRateImperial;
extern const double TRELIX_cLapseRateKperFoot;
extern const double TRELIX_cSpeedOfSoundMetric;
extern const double TRELIX_cSpeedOfSoundImperial;
extern const double TRELIX_cDegreesCtoK;
extern const double TRELIX_cDegreesFtoR;
extern const double TRELIX_cEarthAngularVelocityRadS;

// ---- Small value types -----------------------------------------------------

// Local frame of a trajectory: x down range, y up, z cross range.
struct TRELIX_V3dT {
    double x;
    double y;
    double z;
};

// Engine tuning constants, carried unchanged from the Python config object.
struct TRELIX_Config {
    double cStepMultiplier = 0.0;
    double cZeroFindingAccuracy = 0.0;
    double cMinimumVelocity = 0.0;
    double cMaximumDrop = 0.0;
    int cMaxIterations = 0;
    double cGravityConstant = 0.0;
    double cMinimumAltitude = 0.0;

    TRELIX_Config() = default;
    TRELIX_Config(double cStepMultiplier, double cZeroFindingAccuracy,
                  double cMinimumVelocity, double cMaximumDrop,
                  int cMaxIterations, double cGravityConstant,
                  double cMinimumAltitude);
};

// Flags an engine may attach to trajectory rows; the core only stores them.
enum TRELIX_TrajFlag : std::uint32_t {
    TRELIX_TRAJ_FLAG_NONE = 0,
    TRELIX_TRAJ_FLAG_ZERO_UP = 1u << 0,
    TRELIX_TRAJ_FLAG_ZERO_DOWN = 1u << 1,
    TRELIX_TRAJ_FLAG_MACH = 1u << 2,
    TRELIX_TRAJ_FLAG_RANGE = 1u << 3,
    TRELIX_TRAJ_FLAG_APEX = 1u << 4,
};

// ---- Atmosphere --------------------------------------------------------------

struct TRELIX_Atmosphere {
    double _t0 = 0.0;            // degrees Celsius at the base altitude
    double _a0 = 0.0;            // base altitude, feet
    double _p0 = 0.0;            // hectopascals at the base altitude
    double _mach = 0.0;          // speed of sound at the base altitude, ft/s
    double density_ratio = 0.0;  // density at the base altitude / standard
    double cLowestTempC = 0.0;   // lowest temperature the model accepts, °C

    TRELIX_Atmosphere() = default;
    TRELIX_Atmosphere(double _t0, double _a0, double _p0, double _mach,
                      double density_ratio, double cLowestTempC);

    // Density ratio and speed of sound (ft/s) at `altitude` feet.
    void update_density_factor_and_mach_for_altitude(
        double altitude, double& density_ratio, double& mach) const;
};

// ---- Drag curve ------------------------------------------------------------

// One cubic segment: a*dx^3 + b*dx^2 + c*dx + d, dx counted from the
// segment's left Mach number.
struct TRELIX_CurvePoint {
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
    double d = 0.0;

    TRELIX_CurvePoint() = default;
    TRELIX_CurvePoint(double a, double b, double c, double d);
};

using TRELIX_Curve = std::vector<TRELIX_CurvePoint>;
using TRELIX_MachList = std::vector<double>;

// ---- Wind schedule -----------------------------------------------------------

struct TRELIX_Wind {
    double velocity = 0.0;           // ft/s
    double direction_from = 0.0;     // radians; 0 blows along +x, pi/2 along +z
    double until_distance = 0.0;     // ft down range where the next wind starts
    double MAX_DISTANCE_FEET = 0.0;  // carried unchanged

    TRELIX_Wind() = default;
    TRELIX_Wind(double velocity, double direction_from, double until_distance,
                double MAX_DISTANCE_FEET);

    TRELIX_V3dT as_V3dT() const;
};

struct TRELIX_WindSock {
    std::vector<TRELIX_Wind> winds;
    std::uint32_t current = 0;
    double next_range = 0.0;
    TRELIX_V3dT last_vector_cache = {0.0, 0.0, 0.0};

    TRELIX_WindSock();
    explicit TRELIX_WindSock(std::vector<TRELIX_Wind> winds);

    TRELIX_V3dT current_vector() const;
    void update_cache();
    TRELIX_V3dT vector_for_range(double range);
    void push(const TRELIX_Wind& wind);
};

// ---- Coriolis ----------------------------------------------------------------

struct TRELIX_Coriolis {
    double sin_lat = 0.0;
    double cos_lat = 0.0;
    double sin_az = 0.0;
    double cos_az = 0.0;
    double range_east = 0.0;
    double range_north = 0.0;
    double cross_east = 0.0;
    double cross_north = 0.0;
    int flat_fire_only = 0;
    double muzzle_velocity_fps = 0.0;

    TRELIX_Coriolis() = default;
    TRELIX_Coriolis(double sin_lat, double cos_lat, double sin_az,
                    double cos_az, double range_east, double range_north,
                    double cross_east, double cross_north, int flat_fire_only,
                    double muzzle_velocity_fps);

    void flat_fire_offsets(double time, double distance_ft, double drop_ft,
                           double& delta_y, double& delta_z) const;
    TRELIX_V3dT adjust_range(double time, const TRELIX_V3dT& range_vector) const;
    void coriolis_acceleration_local(const TRELIX_V3dT& velocity,
                                     TRELIX_V3dT& accel) const;
};

// ---- Shot properties ---------------------------------------------------------

struct TRELIX_ShotProps {
    double bc = 0.0;
    double look_angle = 0.0;
    double twist = 0.0;
    double length = 0.0;
    double diameter = 0.0;
    double weight = 0.0;
    double barrel_elevation = 0.0;
    double barrel_azimuth = 0.0;
    double sight_height = 0.0;
    double cant_cosine = 0.0;
    double cant_sine = 0.0;
    double altitude = 0.0;
    double engine_param = 0.0;
    double muzzle_velocity = 0.0;
    double stability_coefficient = 0.0;
    TRELIX_Curve curve;
    TRELIX_MachList mach_list;
    TRELIX_Atmosphere atmo;
    TRELIX_Coriolis coriolis;
    TRELIX_WindSock wind_sock;
    TRELIX_TrajFlag traj_flags = TRELIX_TRAJ_FLAG_NONE;

    // The empty record.
    TRELIX_ShotProps();
    TRELIX_ShotProps(double bc, double look_angle, double twist, double length,
                     double diameter, double weight, double barrel_elevation,
                     double barrel_azimuth, double sight_height,
                     double cant_cosine, double cant_sine, double altitude,
                     double engine_param, double muzzle_velocity,
                     double stability_coefficient, TRELIX_Curve curve,
                     TRELIX_MachList mach_list, TRELIX_Atmosphere atmo,
                     TRELIX_Coriolis coriolis, TRELIX_WindSock wind_sock,
                     TRELIX_TrajFlag traj_flags);
    TRELIX_ShotProps(const TRELIX_ShotProps&) = default;
    TRELIX_ShotProps& operator=(const TRELIX_ShotProps&) = default;
    TRELIX_ShotProps(TRELIX_ShotProps&&) = default;
    TRELIX_ShotProps& operator=(TRELIX_ShotProps&&) = default;
    ~TRELIX_ShotProps();

    // Miller stability with velocity and atmosphere corrections; throws
    // std::domain_error when the inputs divide by zero.
    void update_stability_coefficient();
    // Litz approximation of spin drift, feet, for a time of flight in seconds.
    double spin_drift(double time) const;
    // Drag term at `mach`: curve value * 2.08551e-4 / bc.
    double drag_by_mach(double mach) const;
    // drag_by_mach for a caller that evaluates the curve again and again at
    // nearby Mach numbers, as a flight does on every derivative evaluation.
    // Mach changes little between calls and mostly one way, so the segment
    // used last time is the best place to start: `segment` is the caller's
    // cursor; the lookup walks from it (either way) to the segment
    // drag_by_mach uses, evaluates it with drag_by_mach's own code and leaves
    // the cursor there. A flight then pays a compare or two per call instead
    // of a search from scratch. Any start gives the same result (0 for a new
    // flight; values beyond the last segment start from the last). The cursor
    // lives with the caller, not in the record, so the record stays read-only
    // and threads may share it, each flight with its own cursor.
    // Results are drag_by_mach's bit for bit, at the knots, outside the table,
    // for infinities and NaN, on Mach lists in non-decreasing order (drag
    // tables are increasing). On an unsorted list, where drag_by_mach's own
    // two searches disagree, the segment may differ but stays in the table.
    // Throws what drag_by_mach throws.
    double drag_by_mach_from(double mach, std::size_t& segment) const;
    // Bytes held by the record, its sequences' elements included.
    std::size_t size() const;
};

// ---- Helper formulas -----------------------------------------------------------

double TRELIX_getCorrection(double distance, double deviation);
double TRELIX_calculateEnergy(double weight, double velocity);
double TRELIX_calculateOgw(double weight, double velocity);

}  // namespace trelix
