// The example engine's native flight, as its Python calls share it.
//
// A call reads its shots with the interpreter lock held (read_shot,
// read_request), flies them with native code that may run without it
// (find_zero, fly_to), and converts the results with the lock again
// (make_row). The native functions touch no Python object and no shared
// mutable record:
// a Shot is read-only during a flight, and each flight positions its own
// copy of the wind schedule.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "base_types.h"
#include "capi.h"
#include "integrate.h"
#include "traj_data.h"

namespace engine {

// Filled from py_orbitalquarry_exts.bind.__pyx_capi__ when the module loads.
extern trelix::TRELIX_CApi api;

// The native records of one shot.
struct Shot {
    trelix::TRELIX_ShotProps props;
    trelix::TRELIX_Config config;
    Stepping stepping;
};

// Ctrl-C for native work. Signal handlers run only in the main thread and
// only with the interpreter lock, so the work polls: in a batch the
// coordinating thread sets `stop` for the workers; a single call runs its
// handlers itself, on the main thread, now and then.
struct Interrupt {
    enum class Mode { WORKER, HOLDING, RELEASED };
    std::atomic<bool> stop{false};
    // WORKER: a batch's thread, which only reads `stop`. HOLDING and
    // RELEASED: a single call with and without the lock (LongWork).
    Mode mode = Mode::WORKER;
    bool main_thread = false;
    PyThreadState* released = nullptr;  // the caller's state while RELEASED
    std::chrono::steady_clock::time_point started{};
    std::chrono::steady_clock::time_point last_poll{};

    // True when the work must end; a Python exception is then set in the
    // thread that checked the signals.
    bool poll();
};

// The native work of a single call. It starts with the interpreter lock
// held, and the first poll after kReleaseAfter lets the lock go: most
// flights take tens of microseconds, and handing the lock to another
// Python thread and taking it back costs about that much when threads
// compete for it, while a long flight or zero search lets other threads
// run. The destructor takes the lock back.
class LongWork {
public:
    LongWork();
    ~LongWork();
    LongWork(const LongWork&) = delete;
    LongWork& operator=(const LongWork&) = delete;
    Interrupt interrupt;
};

// Short text of a number for messages ("3000", "0.5", "-1500").
std::string text(double value);

// Why a flight ended before reaching a requested value, and its name in
// results ("target", "minimum_velocity", ...).
std::string stop_reason(const Shot& shot, Stop stop);
const char* stop_name(Stop stop);

// ---- With the interpreter lock ----------------------------------------------------

// Reads and checks the shot and the config. False with a Python exception.
bool read_shot(PyObject* shot_obj, PyObject* config_obj, double drag_factor, Shot& shot);
// What a call asks of a flight: the points where the trajectory attribute
// `key` takes each of `values` (in the key's unit: feet, ft/s, s, Mach).
struct Request {
    trelix::TRELIX_BaseTrajData_InterpKey key = trelix::TRELIX_BaseTrajData_InterpKey::POS_X;
    std::string name;  // the attribute's name, "position.x"
    std::vector<double> values;
};

// Reads a key (null: "position.x") and the values of `at`. False with a
// Python exception.
bool read_request(PyObject* key_obj, PyObject* at_obj, Request& request);

// ---- Arguments of the Python calls -------------------------------------------------

// One parameter of a call and where its object goes: a borrowed reference,
// null when the call does not give it.
struct Argument {
    const char* name;
    PyObject** value;
};
// Sorts the positional and keyword arguments of `function` into its
// `parameters`, of which the first `required` must be given. False with
// TypeError, worded as Python words it.
bool parse_arguments(PyObject* args, PyObject* kwargs, const char* function, int required,
                     std::initializer_list<Argument> parameters);
// A number, or a py_orbitalquarry value read through its raw accessor
// (`_feet`, `_fps`, `_rad`; null: a plain number only). `what` names the
// value in the messages: TypeError for something that is not a number,
// ValueError for NaN.
bool number_from(PyObject* item, const char* accessor, const char* what, double& out);
// drag_factor (null: 1), a finite number >= 0.
bool read_drag_factor(PyObject* obj, double& drag_factor);
// A flag as Python's truth of `obj` (null: false). False with its exception.
bool read_flag(PyObject* obj, bool& flag);
// True when `obj` is null or a str; else false with TypeError naming it.
bool optional_text(PyObject* obj, const char* what);
// The items of a sequence argument in a tuple of our own, which holds them
// while reading them runs Python code that may change the sequence. A str,
// bytes or dict is refused (its items are characters or keys). Null with
// TypeError "<message>, got <type>".
PyObject* items_of(PyObject* obj, const char* message);
// One number a dict may hold, and where it goes.
struct Entry {
    const char* name;
    const char* accessor;  // as for number_from
    double* out;
};
// Reads the entries of the dict `dict` into their places: each a finite
// number. `what` names the dict in messages ("spreads", "variations[3]");
// an entry that is not listed is a ValueError. The items are copied first,
// as reading a value runs Python code that could change the dict.
bool read_entries(PyObject* dict, const std::string& what, std::initializer_list<Entry> entries);
// Stores a new reference under `key`; false when `value` is null (its
// producer's exception stays) or the store fails.
bool put(PyObject* dict, const char* key, PyObject* value);
// A zero distance in feet along the line of sight. False with an exception.
bool read_zero_distance(PyObject* distance_obj, double& zero_feet);
// The scalar values of one result row, in feet, seconds, radians, ft/s:
// the flat-fire Coriolis offsets and the spin drift applied. Computed
// without the lock (row_values, below).
struct RowValues {
    double time, distance, los_distance, drop, drop_angle, windage, windage_angle, spin_drift,
        speed, mach, energy, ogw;
    trelix::TRELIX_V3dT position, velocity;
};
// Names of the scalars above, in that order, with their units.
constexpr int kRowColumns = 12;
extern const char* const kRowColumnNames[kRowColumns];
// Memory one result row takes: a dict row of Python values (measured, with
// its RowValues), and a row of doubles.
constexpr double kDictRowBytes = 2000.0;
constexpr double kNativeRowBytes = kRowColumns * sizeof(double);

// What a result reports besides its rows.
struct Summary {
    double elevation = 0.0;
    double stability_coefficient = 0.0;
    double muzzle_velocity = 0.0;
    Stop stop = Stop::NONE;
};

// One result row (a dict of py_orbitalquarry values); null with an exception.
// Only the fields of the `fields` mask (bit i: the i-th of time, distance,
// los_distance, drop, drop_angle, windage, windage_angle, spin_drift,
// position, velocity, speed, mach, energy, ogw) are converted.
PyObject* make_row(const RowValues& row, unsigned fields = ~0u);
// The result dict of a trajectory; takes over `rows` and `points` (new
// references, may be null: then null is returned with their exception).
PyObject* make_result(const Summary& summary, const Request& request, PyObject* rows,
                      PyObject* points);
// The Python exception a native exception stands for (only inside a catch
// block; `message` lives as long as the exception). Safe without the
// interpreter lock.
struct NativeError {
    PyObject* type;
    const char* message;
};
NativeError native_error();
// Turns a native exception into a Python one (only inside a catch block).
void raise_native();

// ---- Native: safe without the interpreter lock --------------------------------------

RowValues row_values(const Shot& shot, const TRELIX_TrajPoint& point);
// Writes the kRowColumns scalars of a row to `out`, in kRowColumnNames order.
void row_columns(const RowValues& row, double* out);

// Barrel elevation whose trajectory meets the line of sight at
// `zero_feet`. False with `error` set (empty when interrupted).
bool find_zero(const Shot& shot, double zero_feet, double& elevation, std::string& error,
               Interrupt& interrupt);

// One flight with the barrel at `elevation`: the interpolated points where
// `key` takes each requested value (`rows`), every integration point when
// `all_points` is given, and why the flight ended. False with `error` set
// (empty when interrupted) when a value is never reached.
bool fly_to(const Shot& shot, double elevation, const Request& request,
            std::vector<TRELIX_TrajPoint>& rows, Stop& stop, std::string& error,
            Interrupt& interrupt, std::vector<TRELIX_TrajPoint>* all_points = nullptr);

// ---- Variations of a shot (batch.cpp) -----------------------------------------------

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
// follow the muzzle velocity). False with `error` set.
bool vary(Shot& shot, const Variation& variation, std::string& error);

// ---- Python calls of batch.cpp and monte_carlo.cpp ----------------------------------

PyObject* trajectories(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* monte_carlo(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char* const kTrajectoriesDoc;
extern const char* const kMonteCarloDoc;

}  // namespace engine
