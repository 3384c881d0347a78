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

extern const double TRELIX_cMaxWindDistanceFeet;      // ft, 1e8: next wind change when none is left
extern const double TRELIX_mToFeet;                   // ft per m
extern const double TRELIX_cLowestTempF;              // °F, lowest air temperature
extern const double TRELIX_cPressureExponent;         // exponent of the barometric formula
extern const double TRELIX_cLapseRateImperial;        // °F per ft
extern const double TRELIX_cLapseRateKperFoot;        // K (°C) per ft
extern const double TRELIX_cSpeedOfSoundMetric;       // m/s per sqrt(K)
extern const double TRELIX_cSpeedOfSoundImperial;     // ft/s per sqrt(°R)
extern const double TRELIX_cDegreesCtoK;              // K, added to °C
extern const double TRELIX_cDegreesFtoR;              // °R, added to °F
extern const double TRELIX_cEarthAngularVelocityRadS; // rad/s, the Earth's rotation

// ---- Small value types -----------------------------------------------------

// Local frame of a trajectory: x down range, y up, z cross range. The unit
// is the quantity's (ft for positions, ft/s for velocities, ft/s^2 for
// accelerations).
struct TRELIX_V3dT {
    double x;  // down range
    double y;  // up
    double z;  // cross range (right of the line of fire is positive)
};

// Engine tuning constants, carried unchanged from the Python config object:
// the core reads none of them, and their units are that object's (the
// platform package's Config: lengths in feet, velocities in ft/s).
struct TRELIX_Config {
    double cStepMultiplier = 0.0;       // factor on the engine's integration step
    double cZeroFindingAccuracy = 0.0;  // ft, how close the zero search must come
    double cMinimumVelocity = 0.0;      // ft/s, a flight stops below it
    double cMaximumDrop = 0.0;          // ft (negative), a flight stops below it
    int cMaxIterations = 0;             // count, most trials of the zero search
    double cGravityConstant = 0.0;      // ft/s^2, negative: gravity points down
    double cMinimumAltitude = 0.0;      // ft, a flight stops below it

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

// The air at the site's base altitude: a troposphere with a constant lapse
// rate and the barometric law. The speed of sound comes from the temperature
// alone (no humidity); altitudes are taken as geopotential.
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

    // Density ratio and speed of sound (ft/s) at `altitude` feet above sea
    // level (in a flight: the shot's altitude plus the height y). Within
    // 30 ft of the base altitude the stored values are returned unchanged
    // (the air of the site, without a formula step at every integration step).
    void update_density_factor_and_mach_for_altitude(
        double altitude, double& density_ratio, double& mach) const;
};

// ---- Drag curve ------------------------------------------------------------

// One cubic segment of the drag curve (a monotone cubic interpolant of the
// drag table): drag coefficient = a*dx^3 + b*dx^2 + c*dx + d, dx counted in
// Mach from the segment's left table point. Dimensionless throughout.
struct TRELIX_CurvePoint {
    double a = 0.0;  // coefficient of dx^3
    double b = 0.0;  // coefficient of dx^2
    double c = 0.0;  // coefficient of dx: the slope at the left point
    double d = 0.0;  // the drag coefficient at the left point

    TRELIX_CurvePoint() = default;
    TRELIX_CurvePoint(double a, double b, double c, double d);
};

// Segment i runs from table point i to i + 1: n points give n - 1 segments.
using TRELIX_Curve = std::vector<TRELIX_CurvePoint>;
// The table's Mach numbers in table order (one more than the segments).
using TRELIX_MachList = std::vector<double>;

// ---- Wind schedule -----------------------------------------------------------

// One wind, valid from the previous wind's until_distance to its own.
struct TRELIX_Wind {
    double velocity = 0.0;           // ft/s
    double direction_from = 0.0;     // radians; 0 blows along +x, pi/2 along +z
    double until_distance = 0.0;     // ft down range where the next wind starts
    double MAX_DISTANCE_FEET = 0.0;  // ft, the wind object's maximum; carried unchanged

    TRELIX_Wind() = default;
    TRELIX_Wind(double velocity, double direction_from, double until_distance,
                double MAX_DISTANCE_FEET);

    // The wind's velocity vector (ft/s, local frame: x down range, z cross
    // range, y 0) from its speed and the direction it blows from.
    TRELIX_V3dT as_V3dT() const;
};

// The winds of a shot with a cursor: vector_for_range() moves on only when
// the distance passes next_range, so each wind's sine and cosine are taken
// once per wind, not once per step.
struct TRELIX_WindSock {
    std::vector<TRELIX_Wind> winds;  // in the order given, never sorted
    std::uint32_t current = 0;       // index of the active wind (== size: none left)
    double next_range = 0.0;         // ft down range where the cursor moves on
    TRELIX_V3dT last_vector_cache = {0.0, 0.0, 0.0};  // ft/s, the active wind's vector

    TRELIX_WindSock();
    explicit TRELIX_WindSock(std::vector<TRELIX_Wind> winds);

    // The active wind's vector (ft/s), as last cached.
    TRELIX_V3dT current_vector() const;
    // Caches the vector and until_distance of the wind at `current` (none
    // left: a zero vector, next_range TRELIX_cMaxWindDistanceFeet).
    void update_cache();
    // The wind vector (ft/s, local frame) at `range` ft down range, for a
    // flight that calls it with growing ranges: past next_range the cursor
    // moves on by one wind per call. A flight flies its own copy of the
    // record's schedule (the cursor is state of the flight).
    TRELIX_V3dT vector_for_range(double range);
    // Appends a wind; the cache stays as it was until update_cache().
    void push(const TRELIX_Wind& wind);
};

// ---- Coriolis ----------------------------------------------------------------

// The Earth's rotation for one shot, sines and cosines taken once. Either
// the full acceleration at every step (flat_fire_only == 0) or closed-form
// offsets applied to computed points (flat_fire_only != 0). All zero: no
// effect. The flat-fire offsets leave out the air's damping of the sideways
// drift, so they overstate it (about 10 % at 1000 yd for a heavy bullet).
struct TRELIX_Coriolis {
    double sin_lat = 0.0;              // sine of the latitude
    double cos_lat = 0.0;              // cosine of the latitude
    double sin_az = 0.0;               // sine of the azimuth of fire (from north, east positive)
    double cos_az = 0.0;               // cosine of the azimuth of fire; read by no operation
    double range_east = 0.0;           // east component of the unit vector down range (x)
    double range_north = 0.0;          // north component of the unit vector down range (x)
    double cross_east = 0.0;           // east component of the unit vector cross range (z)
    double cross_north = 0.0;          // north component of the unit vector cross range (z)
    int flat_fire_only = 0;            // 0: full acceleration; otherwise flat-fire offsets
    double muzzle_velocity_fps = 0.0;  // ft/s, for the flat-fire vertical offset

    TRELIX_Coriolis() = default;
    TRELIX_Coriolis(double sin_lat, double cos_lat, double sin_az,
                    double cos_az, double range_east, double range_north,
                    double cross_east, double cross_north, int flat_fire_only,
                    double muzzle_velocity_fps);

    // Flat-fire offsets (ft) at `time` s of flight, `distance_ft` down range
    // and height `drop_ft`; both are written, zero in full mode.
    void flat_fire_offsets(double time, double distance_ft, double drop_ft,
                           double& delta_y, double& delta_z) const;
    // `range_vector` (ft) with the flat-fire offsets added; unchanged in full mode.
    TRELIX_V3dT adjust_range(double time, const TRELIX_V3dT& range_vector) const;
    // Coriolis acceleration (ft/s^2, local frame) for `velocity` (ft/s);
    // zero in flat-fire mode. Allocates nothing: called on every step.
    void coriolis_acceleration_local(const TRELIX_V3dT& velocity,
                                     TRELIX_V3dT& accel) const;
};

// ---- Shot properties ---------------------------------------------------------

// One shot, complete and self-contained, in the core's units: what
// TRELIX_ShotProps_from_pyobject reads from a Shot, copied, so that an
// engine may fly it without the interpreter lock.
struct TRELIX_ShotProps {
    double bc = 0.0;                     // lb/in^2, ballistic coefficient on the drag table
    double look_angle = 0.0;             // rad, slope of the line of sight
    double twist = 0.0;                  // in per turn, < 0 left-hand (spin drift's sign); 0: unknown
    double length = 0.0;                 // in, bullet length
    double diameter = 0.0;               // in, bullet diameter
    double weight = 0.0;                 // grains, bullet weight
    double barrel_elevation = 0.0;       // rad, barrel above the horizontal
    double barrel_azimuth = 0.0;         // rad, barrel's sideways angle
    double sight_height = 0.0;           // ft, sight above the bore
    double cant_cosine = 0.0;            // cosine of the cant angle
    double cant_sine = 0.0;              // sine of the cant angle
    double altitude = 0.0;               // ft, the site's altitude (the atmosphere's altitude)
    double engine_param = 0.0;           // the reader's optional argument (default 1.0), for the engine
    double muzzle_velocity = 0.0;        // ft/s at the powder temperature
    double stability_coefficient = 0.0;  // Miller gyroscopic stability; 0: undefined
    TRELIX_Curve curve;                  // drag coefficient against Mach, one cubic per segment
    TRELIX_MachList mach_list;           // the drag table's Mach numbers
    TRELIX_Atmosphere atmo;              // the air at the site
    TRELIX_Coriolis coriolis;            // the Earth's rotation
    TRELIX_WindSock wind_sock;           // the winds by distance down range
    TRELIX_TrajFlag traj_flags = TRELIX_TRAJ_FLAG_NONE;  // for the engine's rows; the reader sets none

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

    // Sets stability_coefficient: Miller stability with velocity and
    // atmosphere corrections; throws std::domain_error when the inputs
    // divide by zero.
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
//
// Closed formulas an engine applies to its points.

// Angle (rad) between the line of sight and a point `distance` along it and
// `deviation` across it (same unit): atan2(deviation, distance). A zero
// distance logs an ERROR line and gives 0.
double TRELIX_getCorrection(double distance, double deviation);
// Kinetic energy, ft·lbf, for `weight` in grains and `velocity` in ft/s:
// weight * velocity^2 / 450400.
double TRELIX_calculateEnergy(double weight, double velocity);
// Optimal game weight, lb, for `weight` in grains and `velocity` in ft/s:
// weight^2 * velocity^3 * 1.5e-12.
double TRELIX_calculateOgw(double weight, double velocity);

}  // namespace trelix
