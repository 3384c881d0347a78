// The input-check table (checks.h).
#include "checks.h"

#include <cmath>
#include <initializer_list>

namespace engine {

namespace {

// Judges whether the numbers of a shot and its config can be flown, and words the message for the
// first one that cannot. check_shot starts with check_config, then goes through the shot's
// scalars, its drag table and its winds. Lists of inputs go through check_all, which hands each
// rule and value to check; meets gives the verdict and need_text the wording. The first failure
// returns false up the whole chain, so error describes a single input, and it is left untouched
// when everything passes. A new Need must be handled in both switches.
bool meets(double value, Need need) {
    switch (need) {
        case Need::FINITE: return std::isfinite(value);
        // Infinity is greater than 0, so the comparison alone would let it through; NaN fails the
        // comparison anyway.
        case Need::POSITIVE: return std::isfinite(value) && value > 0.0;
        case Need::NOT_NEGATIVE: return std::isfinite(value) && value >= 0.0;
        // The one need that accepts infinity, so that a wind's distance limits may be unbounded.
        case Need::NOT_NAN: return !std::isnan(value);
        case Need::ABOVE_ABSOLUTE_ZERO: return std::isfinite(value) && value > -273.15;
        // The value is in radians and the limit itself is excluded: 1.5 passes, 1.6 fails. The
        // zero search multiplies by the tangent of the look angle, which grows without bound
        // towards the vertical.
        case Need::BELOW_VERTICAL: return std::isfinite(value) && std::fabs(value) < kPi / 2.0;
    }
    // Reached only when need holds none of the enumerators; such a rule refuses every value.
    return false;
}

const char* need_text(Need need) {
    switch (need) {
        case Need::FINITE: return "a finite number";
        case Need::POSITIVE: return "a finite number > 0";
        case Need::NOT_NEGATIVE: return "a finite number >= 0";
        case Need::NOT_NAN: return "a number (not NaN)";
        case Need::ABOVE_ABSOLUTE_ZERO: return "a finite temperature above -273.15";
        // The limits read in degrees while the value printed after them keeps the rule's unit, as
        // in "got 1.6 rad".
        case Need::BELOW_VERTICAL: return "a finite angle between -90 and 90 degrees";
    }
    return "valid";
}

// Holds its rule by value, so a list can mix the shared constants with rules written in place.
struct Input {
    Rule rule;
    double value;
};

// The order of the list decides which of several bad inputs is reported. All values are read while
// the list is built, before the first check, so computing an entry must not depend on an earlier
// one having passed.
bool check_all(std::initializer_list<Input> inputs, std::string& error) {
    for (const Input& in : inputs) {
        if (!check(in.rule, in.value, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// A const at namespace scope is normally private to its source file; the extern declarations in
// checks.h are what let other files link to these three.
const Rule kMuzzleVelocityRule{"muzzle velocity", Need::POSITIVE, "ft/s"};
const Rule kBcRule{"ammo.dm.BC", Need::POSITIVE, ""};
const Rule kBarrelElevationRule{"barrel_elevation", Need::BELOW_VERTICAL, "rad"};

bool check(const Rule& rule, double value, std::string& error) {
    if (meets(value, rule.need)) {
        return true;
    }
    // A muzzle velocity of -5 gives "muzzle velocity must be a finite number > 0, got -5 ft/s". A
    // rule without a unit needs "" rather than null, since the first character is read to decide
    // on the space.
    error = std::string(rule.name) + " must be " + need_text(rule.need) + ", got " + text(value) +
            (*rule.unit ? " " : "") + rule.unit;
    return false;
}

// An accuracy of 0 passes here, but find_zero asks for a miss strictly below it and so ends with
// its own error. cMaxIterations is checked there too.
bool check_config(const trelix::TRELIX_Config& c, std::string& error) {
    return check_all(
        {
            {{"cStepMultiplier", Need::POSITIVE, ""}, c.cStepMultiplier},
            {{"cZeroFindingAccuracy", Need::NOT_NEGATIVE, "ft"}, c.cZeroFindingAccuracy},
            {{"cMinimumVelocity", Need::FINITE, "ft/s"}, c.cMinimumVelocity},
            {{"cMaximumDrop", Need::FINITE, "ft"}, c.cMaximumDrop},
            {{"cGravityConstant", Need::FINITE, "ft/s^2"}, c.cGravityConstant},
            {{"cMinimumAltitude", Need::FINITE, "ft"}, c.cMinimumAltitude},
        },
        error);
}

bool check_shot(const Shot& shot, std::string& error) {
    const trelix::TRELIX_ShotProps& p = shot.props;
    const trelix::TRELIX_Atmosphere& a = p.atmo;
    const trelix::TRELIX_Coriolis& k = p.coriolis;
    // Causes before consequences: the config first, the atmosphere's
    // temperature and pressure before the density and speed of sound
    // computed from them.
    if (!check_config(shot.config, error) ||
        !check_all(
            {
                {kMuzzleVelocityRule, p.muzzle_velocity},
                {kBcRule, p.bc},
                {{"ammo.dm.weight", Need::POSITIVE, "gr"}, p.weight},
                {{"ammo.dm.diameter", Need::NOT_NEGATIVE, "in"}, p.diameter},
                {{"ammo.dm.length", Need::NOT_NEGATIVE, "in"}, p.length},
                {{"weapon.twist", Need::FINITE, "in"}, p.twist},
                {{"weapon.sight_height", Need::FINITE, "ft"}, p.sight_height},
                {{"look_angle", Need::BELOW_VERTICAL, "rad"}, p.look_angle},
                {kBarrelElevationRule, p.barrel_elevation},
                {{"barrel_azimuth", Need::FINITE, "rad"}, p.barrel_azimuth},
                {{"cant_angle cosine", Need::FINITE, ""}, p.cant_cosine},
                {{"cant_angle sine", Need::FINITE, ""}, p.cant_sine},
                {{"atmo.altitude", Need::FINITE, "ft"}, p.altitude},
                {{"atmosphere temperature (atmo._t0)", Need::ABOVE_ABSOLUTE_ZERO, "C"}, a._t0},
                {{"atmosphere base altitude (atmo._a0)", Need::FINITE, "ft"}, a._a0},
                {{"atmosphere pressure (atmo._p0)", Need::POSITIVE, "hPa"}, a._p0},
                {{"atmo.cLowestTempC", Need::ABOVE_ABSOLUTE_ZERO, "C"}, a.cLowestTempC},
                {{"atmosphere speed of sound (atmo._mach)", Need::POSITIVE, "ft/s"}, a._mach},
                {{"atmo.density_ratio", Need::POSITIVE, ""}, a.density_ratio},
                {{"coriolis sin_lat", Need::FINITE, ""}, k.sin_lat},
                {{"coriolis cos_lat", Need::FINITE, ""}, k.cos_lat},
                {{"coriolis sin_az", Need::FINITE, ""}, k.sin_az},
                {{"coriolis cos_az", Need::FINITE, ""}, k.cos_az},
                {{"coriolis range_east", Need::FINITE, ""}, k.range_east},
                {{"coriolis range_north", Need::FINITE, ""}, k.range_north},
                {{"coriolis cross_east", Need::FINITE, ""}, k.cross_east},
                {{"coriolis cross_north", Need::FINITE, ""}, k.cross_north},
                {{"coriolis muzzle_velocity_fps", Need::FINITE, "ft/s"}, k.muzzle_velocity_fps},
                {{"stability coefficient", Need::NOT_NEGATIVE, ""}, p.stability_coefficient},
            },
            error)) {
        return false;
    }
    // A negative coefficient would push the bullet faster: the table's drag
    // coefficients (each segment's value at its left end) must be >= 0.
    const Rule cubic{"ammo.dm.drag_table cubic coefficient", Need::FINITE, ""};
    for (const trelix::TRELIX_CurvePoint& s : p.curve) {
        // Only d, the cubic's value at dx = 0, is a drag coefficient; a, b and c shape the curve
        // and may have either sign.
        if (!check_all({{cubic, s.a},
                        {cubic, s.b},
                        {cubic, s.c},
                        {{"ammo.dm.drag_table drag coefficient", Need::NOT_NEGATIVE, ""}, s.d}},
                       error)) {
            return false;
        }
    }
    // The table's last point is the end of the last segment, no segment's
    // left end: its coefficient is the last segment's value there (rounding
    // aside, hence the small allowance).
    const std::size_t knots = p.mach_list.size();
    // n segments join n + 1 points. The test also guarantees at least two Mach numbers, so knots -
    // 2 cannot wrap around.
    if (!p.curve.empty() && knots == p.curve.size() + 1) {
        const trelix::TRELIX_CurvePoint& s = p.curve.back();
        const double dx = p.mach_list[knots - 1] - p.mach_list[knots - 2];
        // With a = 0, b = 0.5, c = -1, d = 0.4 and dx = 1 this gives -0.1: refused, although d
        // itself passed.
        const double last = ((s.a * dx + s.b) * dx + s.c) * dx + s.d;
        // Negated so that NaN, which fails every comparison, also goes on to check and is refused;
        // -1e-12 is let through as rounding.
        if (!(last >= -1e-9) &&
            !check({"ammo.dm.drag_table drag coefficient", Need::NOT_NEGATIVE, ""}, last, error)) {
            return false;
        }
    }
    for (double mach : p.mach_list) {
        if (!check({"ammo.dm.drag_table Mach number", Need::FINITE, ""}, mach, error)) {
            return false;
        }
    }
    for (const trelix::TRELIX_Wind& w : p.wind_sock.winds) {
        if (!check_all({{{"wind velocity", Need::FINITE, "ft/s"}, w.velocity},
                        {{"wind direction_from", Need::FINITE, "rad"}, w.direction_from},
                        {{"wind until_distance", Need::NOT_NAN, "ft"}, w.until_distance},
                        {{"wind MAX_DISTANCE_FEET", Need::NOT_NAN, "ft"}, w.MAX_DISTANCE_FEET}},
                       error)) {
            return false;
        }
    }
    return true;
}

}  // namespace engine
