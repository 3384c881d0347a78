// The results of the calls: rows, result dicts and native arrays.
//
// A row's values are computed natively (row_values, safe without the
// interpreter lock) and converted with the lock: to a dict of
// py_orbitalquarry values, or to one row of a native array.
//
// Native results have one array type and one row shape. The array is a
// memoryview of C doubles over a bytearray (NumPy takes it without a copy),
// and a row is the kRowColumns values of kRowColumnNames, in their units:
// trajectory(native=True) gives rows shaped (len(at), kRowColumns),
// trajectories(native=True) shaped (flights, len(at), kRowColumns), each
// with the column names under "columns"; monte_carlo's impacts are 1-d
// arrays of the same type.
#pragma once

#include <Python.h>

#include <vector>

#include "flight.h"
#include "state.h"

namespace engine {

// The scalar values of one result row, in feet, seconds, radians, ft/s:
// the flat-fire Coriolis offsets and the spin drift applied.
struct RowValues {
    double time, distance, los_distance, drop, drop_angle, windage, windage_angle, spin_drift,
        speed, mach, energy, ogw;
    trelix::TRELIX_V3dT position, velocity;
};
RowValues row_values(const Shot& shot, const TRELIX_TrajPoint& point);

// A native row: the scalars above, in that order, named with their units.
constexpr int kRowColumns = 12;
extern const char* const kRowColumnNames[kRowColumns];
// Writes the kRowColumns values of a row to `out`.
void row_columns(const RowValues& row, double* out);

// Memory one result row takes: a dict row of Python values (measured, with
// its RowValues), and a native row.
constexpr double kDictRowBytes = 2000.0;
constexpr double kNativeRowBytes = kRowColumns * sizeof(double);
// Memory of one flight's result besides its rows (measured, with margin):
// a trajectory() dict, and a batch's entries of a native result.
constexpr double kDictResultBytes = 1000.0;
constexpr double kNativeResultBytes = 64.0;

// What a result reports besides its rows.
struct Summary {
    double elevation = 0.0;
    double stability_coefficient = 0.0;
    double muzzle_velocity = 0.0;
    Stop stop = Stop::NONE;
};

// A flight's end in results ("target", "minimum_velocity", ...).
const char* stop_name(Stop stop);

// ---- With the interpreter lock ---------------------------------------------------------

// Stores a new reference under `key`; false when `value` is null (its
// producer's exception stays) or the store fails.
bool put(PyObject* dict, const char* key, PyObject* value);
bool put(PyObject* dict, Name key, PyObject* value);

// One dict row of py_orbitalquarry values; null with an exception. Only
// the fields of the `fields` mask (bit i: the i-th of ENGINE_ROW_FIELDS)
// are converted.
PyObject* make_row(const RowValues& row, unsigned fields = kAllRowFields);

// The native array: doubles shaped `shape`, its data through `data`. The
// elements are not set: the caller writes every one before the array is
// returned (filling a large batch's rows here would touch every page on
// the calling thread alone, while the workers touch their own rows' pages
// in parallel). An array with no element is flat.
PyObject* double_array(const std::vector<Py_ssize_t>& shape, double*& data);
// The two halves of double_array, for memory that threads write while
// Python code may run: the storage (a bytearray only the caller holds,
// which the collector does not track, so no Python code can find, release
// or resize it), and, once the writers are done, its view shaped `shape`
// (takes over `storage`; null in, null out).
PyObject* double_storage(const std::vector<Py_ssize_t>& shape, double*& data);
PyObject* double_view(PyObject* storage, const std::vector<Py_ssize_t>& shape);
// A 1-d native array of `values`.
PyObject* double_array(const std::vector<double>& values);
// The native rows of `points` of a shot, shaped (points, kRowColumns).
PyObject* native_rows(const Shot& shot, const std::vector<TRELIX_TrajPoint>& points);
// kRowColumnNames as a tuple of str.
PyObject* column_names();

// Every integration point as one py_orbitalquarry_exts.traj_data sequence.
PyObject* make_points(const std::vector<TRELIX_TrajPoint>& points);

// The result dict of a trajectory; takes over `rows` and `points` (new
// references, may be null: then null is returned with their exception).
// Native rows come with their column names.
PyObject* make_result(const Summary& summary, const Request& request, PyObject* rows,
                      PyObject* points, bool native = false);

// The exception of a failure: a FlightError with its quantities as
// attributes, or for an INPUT failure `input_type` with the message; null
// with another exception when it cannot be made.
PyObject* flight_error(const FlightFailure& failure, PyObject* input_type = PyExc_ValueError);
// Sets flight_error(failure) as the current exception.
void raise_flight_error(const FlightFailure& failure);

}  // namespace engine
