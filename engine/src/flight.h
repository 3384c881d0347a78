// The flights a call asks for: a shot's variations, the zero search, and
// one flight to the requested rows. Plain native code on the shot's
// records, safe without the interpreter lock; `interrupted` is asked now
// and then whether to end (Ctrl-C, threads.h).
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "integrate.h"
#include "state.h"

namespace engine {

// What a call asks of a flight: the points where the trajectory attribute
// `key` takes each of `values` (in the key's unit: feet, ft/s, s, Mach).
struct Request {
    trelix::TRELIX_BaseTrajData_InterpKey key = trelix::TRELIX_BaseTrajData_InterpKey::POS_X;
    std::string name;  // the attribute's name, "position.x"
    std::vector<double> values;
};

// Changes of one flight from its shot. NaN keeps the shot's value; wind
// speeds and directions apply to every wind of the schedule, the offsets
// after the values.
struct Variation {
    double muzzle_velocity = NAN;  // ft/s
    double bc = NAN;
    double barrel_elevation = NAN;  // rad
    double wind_speed = NAN;       // ft/s
    double wind_direction = NAN;   // rad, where the wind blows from
    double wind_speed_offset = 0.0;
    double wind_direction_offset = 0.0;

    bool changes_wind() const;
};

// Applies a variation to the shot's records as the reader would have built
// them from a shot with those values (stability and the Coriolis record
// follow the muzzle velocity); each value is checked by the rule of the
// shot's own (checks.h). False with `error` set.
bool vary(Shot& shot, const Variation& variation, std::string& error);

// Why a flight ended before reaching a requested value.
std::string stop_reason(const Shot& shot, Stop stop);

// The result of a zero search: the barrel elevation whose trajectory meets
// the line of sight at the zero distance, or why there is none (`error`
// empty when interrupted).
struct Zero {
    bool found = false;
    double elevation = 0.0;
    std::string error;
};
Zero find_zero(const Shot& shot, double zero_feet, const std::function<bool()>& interrupted);

// The result of one flight: the interpolated points where the request's
// key takes each value (`rows`), every integration point when asked, and
// why the flight ended; or why a value was never reached (`error` empty
// when interrupted).
struct Flown {
    bool ok = false;
    Stop stop = Stop::NONE;
    std::string error;
    std::vector<TRELIX_TrajPoint> rows;
    std::vector<TRELIX_TrajPoint> points;  // with keep_points only
};
Flown fly_to(const Shot& shot, double elevation, const Request& request,
             const std::function<bool()>& interrupted, bool keep_points = false);

}  // namespace engine
