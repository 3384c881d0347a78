// The flights a call asks for: a shot's variations, the zero search, and
// one flight to the requested rows. Plain native code on the shot's
// records, safe without the interpreter lock; `interrupted` is asked now
// and then whether to end (Ctrl-C, threads.h).
#pragma once

#include <cmath>
#include <cstddef>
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

// Why a flight or a zero search gave no result: the engine's message and,
// for a failure of the flight itself, its reason and quantities, which
// become the attributes of a FlightError (results.h). INPUT: a value the
// caller gave is wrong, a plain ValueError with the message; NONE with no
// message: interrupted.
enum class Failure {
    NONE,
    INPUT,
    NOT_REACHED,
    BEYOND_REACH,
    TOO_STEEP,
    NO_ZERO,
    ACCURACY_OUT_OF_REACH,
    NOT_FINITE
};
struct FlightFailure {
    Failure kind = Failure::NONE;
    std::string message;
    Stop stop = Stop::NONE;  // what ended the flight, when that is the reason
    double limit = NAN;      // the config's value behind `stop`
    const char* argument = nullptr;  // the call's argument: "at", "zero_distance"
    std::string key;         // the requested attribute
    double wanted = NAN;     // the value of `key` asked for, or the zero's distance (ft)
    double reached = NAN;    // how far down range the flight got (ft)
    double time = NAN;       // s
    double miss = NAN;       // the closest miss of the line of sight (ft)
    long trials = -1;        // the zero search's trials

    static FlightFailure input(std::string message);
};

// The result of a zero search: the barrel elevation whose trajectory meets
// the line of sight at the zero distance, or why there is none.
struct Zero {
    bool found = false;
    double elevation = 0.0;
    FlightFailure failure;
};
Zero find_zero(const Shot& shot, double zero_feet, const std::function<bool()>& interrupted);

// The result of one flight: the interpolated points where the request's
// key takes each value (`rows`), every integration point when asked, and
// why the flight ended; or why a value was never reached.
struct Flown {
    bool ok = false;
    Stop stop = Stop::NONE;
    FlightFailure failure;
    std::vector<TRELIX_TrajPoint> rows;
    std::vector<TRELIX_TrajPoint> points;  // with keep_points only
};
Flown fly_to(const Shot& shot, double elevation, const Request& request,
             const std::function<bool()>& interrupted, bool keep_points = false);

// ---- What a flight holds ---------------------------------------------------------------
//
// A flight keeps every step's point, and a schedule of many close winds
// makes it long: the adaptive method cuts a step at each change of wind it
// crosses. A call counts what its flights can hold before they fly, from
// what bounds them then: the step control, the changes of wind within
// their reach, the step limit.

// How far down range (feet) fly_to() may take a flight for `request`: just
// past the largest requested range of a position.x request, else as far as
// it goes (INFINITY).
double request_reach(const Request& request);
// How far the zero search's trials fly for a zero at `zero_feet` along the
// line of sight: to the zero's range down the x axis.
double zero_reach(const Shot& shot, double zero_feet);

// The most points a flight of `shot` to `reach` feet down range can keep,
// and the bytes it holds meanwhile: its points with their accelerations and
// winds, the vectors up to twice their size as they grow, and its own copy
// of the wind schedule; with `keep_points` also the points handed on
// (trajectory(points=True)).
struct FlightMemory {
    std::size_t points = 0;
    double bytes = 0.0;
};
FlightMemory flight_memory(const Shot& shot, double reach, bool keep_points = false);

}  // namespace engine
