// Every reader of a Python argument of the engine's calls, with the
// interpreter lock held. Each returns false (or null) with one Python
// exception set; the messages name the argument as the user wrote it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "flight.h"
#include "sampling.h"
#include "state.h"

namespace engine {

// What PyArg_ParseTupleAndKeywords does with the call's `format`
// ("OOO|OO:name", objects only, at most 16) and `keywords` (null-
// terminated): each argument's object (borrowed) in its place, the objects
// then read by the readers below; an optional object not given is left as
// it was. Too many positional arguments, an unknown keyword, a keyword that
// repeats a positional argument and a missing required one are refused in
// the words the engine has always used ("name() got an unexpected keyword
// argument 'x'", "name() missing required argument 'x' (pos 1)").
bool parse_call(PyObject* args, PyObject* kwargs, const char* format,
                const char* const* keywords, ...);

// An argument the format leaves optional that the call needs: false with
// CPython's TypeError when `obj` is null.
bool required(PyObject* obj, const char* function, const char* name, int position);

// A number, or a py_orbitalquarry value read through its raw accessor
// (`_feet`, `_fps`, `_rad`; null: a plain number only). `what` names the
// value in the messages: TypeError for something that is not a number,
// ValueError for NaN.
bool number_from(PyObject* item, const char* accessor, const char* what, double& out);
// drag_factor (null: 1), a finite number >= 0.
bool read_drag_factor(PyObject* obj, double& drag_factor);
// A flag as Python's truth of `obj` (null: false).
bool read_flag(PyObject* obj, bool& flag);
// The method and tolerance keywords of a call (null when not given).
bool read_stepping(PyObject* method_obj, PyObject* tolerance_obj, Stepping& stepping);
// The mask of the row fields named in `fields_obj` (an iterable of str;
// null or None: all).
bool read_fields(PyObject* fields_obj, unsigned& mask);
// A key (null: "position.x") and the values of `at`.
bool read_request(PyObject* key_obj, PyObject* at_obj, Request& request);
// A zero distance in feet along the line of sight.
bool read_zero_distance(PyObject* distance_obj, double& zero_feet);
// Reads the shot and the config through bind's table and checks every
// input (checks.h); `drag_factor` multiplies the drag curve. (The calls
// take a prepared shot too: read_shot_or_prepared, prepared.h.)
bool read_shot(PyObject* shot_obj, PyObject* config_obj, double drag_factor, Shot& shot);
// Reads and checks the config alone: a batch's one config, whose fault is
// the call's, not each shot's.
bool read_config(PyObject* config_obj);

// The items of a sequence argument in a tuple of our own, which holds them
// while reading them runs Python code that may change the sequence. A str,
// bytes or dict is refused (its items are characters or keys). Null with
// TypeError "<message>, got <type>".
PyObject* items_of(PyObject* obj, const char* message);
// One variation of a batch from a dict with any of its entries.
bool read_variation(PyObject* dict, Py_ssize_t index, Variation& variation);
// A count argument: an int, not a bool, from `low` to `high` for which
// `allowed` (null: any) holds, checked whole before it is narrowed.
// None (or null) leaves `count` as it was. ValueError "<name> must be
// <shown>, got <value>" (shown null: "from <low> to <high>").
struct CountRule {
    const char* name;
    int low;
    int high;
    const char* shown;
    bool (*allowed)(int);
};
bool read_count(PyObject* obj, const CountRule& rule, int& count);
// `threads`: None (or null) is every usable core, otherwise an int from 1
// to kMaxThreads.
bool read_threads(PyObject* threads_obj, int& threads);
// `lanes`: None (or null) is kDefaultLanes, else 1 (one sample at a time)
// or a lane count of the lockstep flight.
bool read_lanes(PyObject* lanes_obj, int& lanes);
// `progress`: None (or null) is none, else a callable.
bool read_progress(PyObject* progress_obj, PyObject*& progress);

// Monte Carlo's arguments: the sample count `n` (an int from 1 up whose
// samples fit in memory when they all fly here, `whole_run`; below 2**63
// otherwise), the samples a part flies, the seed (an int of 64 bits, signed
// or not: a negative one in two's complement), a positive distance, the
// spreads, the target and its centre.
bool read_samples(PyObject* obj, std::size_t& n, bool whole_run = true);
// `samples`: None (or null) is all of range(0, n); else a range of step 1
// within it that starts at a multiple of kMonteCarloBlock and ends at one
// or at n (so that its blocks are the run's), whose samples fit in memory.
bool read_range(PyObject* obj, std::size_t n, std::size_t& start, std::size_t& stop);
bool read_seed(PyObject* obj, std::uint64_t& seed);
bool positive_length(PyObject* obj, const char* what, double& feet);
bool read_spreads(PyObject* obj, Spreads& spreads);
bool read_target(PyObject* obj, Target& target);
bool read_centre(PyObject* obj, Target& target);

}  // namespace engine
