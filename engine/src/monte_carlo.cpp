// monte_carlo() and monte_carlo_merge() (monte_carlo.h): the samples fly on
// the pool of native threads (sampling.h), and the statistics are
// made from sums over fixed blocks of samples folded in sample order, so
// the results are the same bits for any number of threads and for a run
// flown in parts and merged.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "arguments.h"
#include "lockstep.h"
#include "monte_carlo.h"
#include "prepared.h"
#include "pyref.h"
#include "results.h"
#include "run_identity.h"
#include "sampling.h"
#include "state.h"
#include "threads.h"
#include "unwind.h"

namespace engine {

using trelix::PyRef;

namespace {

// {"windage": Distance, "height": Distance, "windage_angle": Angular,
//  "height_angle": Angular} of a pair of values in feet at `distance`.
PyObject* pair(double x, double y, double distance) {
    // `d` owns the dict until release(), so when an entry fails the half-filled dict goes with it
    // and the caller gets null.
    PyRef d(PyDict_New());
    if (!d) {
        return nullptr;
    }
    // The angles are what the offset spans at `distance`: x = 0.5 ft at 300 ft gives atan2(0.5,
    // 300), about 0.00167 rad. A NaN offset (a run with no sample flown) passes through atan2 as
    // NaN. The && chain stops at the first entry that fails, so no further Python object is made
    // with an exception already set.
    const bool ok = put(d.get(), "windage", api.feet_from_c(x)) &&
                    put(d.get(), "height", api.feet_from_c(y)) &&
                    put(d.get(), "windage_angle", api.rad_from_c(std::atan2(x, distance))) &&
                    put(d.get(), "height_angle", api.rad_from_c(std::atan2(y, distance)));
    return ok ? d.release() : nullptr;
}

// What a run (or a part of one) reports besides its impacts and sums, and
// (a part) the digests of everything that determines the run.
struct RunInfo {
    // The sample count of the whole run, also in a part, which flies fewer.
    std::size_t n = 0;
    std::uint64_t seed = 0;
    double distance = 0.0;  // feet along the line of sight
    // Whether there is a target. Its shape and size are not kept: hits are already counted in the
    // block sums.
    bool target = false;
    double centre_x = 0.0;  // the target's centre from the point of aim, feet
    double centre_y = 0.0;
    // Filled for a part and for what the merge reads back; a whole run leaves it zero, since its
    // result does not report it.
    RunIdentity identity{};
};

// A (windage, height) pair of plain numbers.
PyObject* numbers(double x, double y) { return Py_BuildValue("(dd)", x, y); }

// The result of a whole run: its impacts (inches, in sample order: the
// arrays `windage` and `height`, new references that the result takes) and
// its statistics, from the blocks folded in order: 'mean' and 'spread' as
// Distance from the point of aim, and the same in the impacts' inches,
// the mean also from the target's centre (named for their unit and origin).
PyObject* run_result(const RunInfo& run, const Totals& t, PyObject* windage, PyObject* height) {
    // Both references are owned before anything can fail, so each return below releases them.
    // Either may come in null from a failed allocation: `ok` then starts false, and the exception
    // set by that allocation stands.
    PyRef windage_ref(windage);
    PyRef height_ref(height);
    // With no sample flown there is no mean, and NaN says so in each entry made from it.
    const double mean_x = t.flown > 0 ? t.mean_x : NAN;
    const double mean_y = t.flown > 0 ? t.mean_y : NAN;
    // The divisor of the sample variance, one less than the samples flown. Fewer than two give NaN
    // instead of a division by zero, and the NaN carries into covariance and spread. Example: 5
    // flown with sxx = 0.04 square feet gives 0.04 / 4 = 0.01, a spread of 0.1 ft or 1.2 inches.
    const double dof = t.flown > 1 ? static_cast<double>(t.flown - 1) : NAN;
    const double sxx = t.sxx / dof;
    const double syy = t.syy / dof;
    const double sxy = t.sxy / dof;
    PyRef result(PyDict_New());
    if (!result) {
        return nullptr;
    }
    // Borrowed from `result`, which must stay alive while `r` is in use.
    PyObject* r = result.get();
    // The sums are in square feet, so covariances scale by the square of the factor that lengths
    // scale by: 144, not 12.
    const double in2 = kInchesPerFoot * kInchesPerFoot;
    // The order matters: the two references are tested before release() gives them up, and the
    // chain ends at the first failure. 'failures' is what is left of n after the samples flown, so
    // it needs t.flown <= run.n.
    bool ok = windage_ref && height_ref && put(r, "windage_in", windage_ref.release()) &&
              put(r, "height_in", height_ref.release()) &&
              put(r, "mean", pair(mean_x, mean_y, run.distance)) &&
              put(r, "spread", pair(std::sqrt(sxx), std::sqrt(syy), run.distance)) &&
              put(r, "covariance_in2",
                  Py_BuildValue("((dd)(dd))", sxx * in2, sxy * in2, sxy * in2, syy * in2)) &&
              put(r, "mean_from_aim_in",
                  numbers(mean_x * kInchesPerFoot, mean_y * kInchesPerFoot)) &&
              put(r, "spread_in",
                  numbers(std::sqrt(sxx) * kInchesPerFoot, std::sqrt(syy) * kInchesPerFoot)) &&
              put(r, "failures", PyLong_FromSize_t(run.n - t.flown)) &&
              put(r, "n", PyLong_FromSize_t(run.n)) &&
              put(r, "seed", PyLong_FromUnsignedLongLong(run.seed)) &&
              put(r, "distance", api.feet_from_c(run.distance));
    // Probability and interval are taken over all n samples, not those flown, so a sample that
    // could not fly counts as a miss: 45 hits among 90 flown of n = 100 give 0.45, not 0.5.
    if (ok && run.target) {
        double low = 0.0, high = 0.0;
        wilson(t.hits, run.n, low, high);
        // Offsets from the centre are the point of aim's minus the centre: a mean 0.5 ft right of
        // aim with the centre 0.25 ft right is 3 inches right of centre, and the aim itself 3
        // inches left. Writing 0.0 - centre instead of negating keeps a centred target at 0.0,
        // where a minus sign would give -0.0.
        ok = put(r, "hits", PyLong_FromSize_t(t.hits)) &&
             put(r, "hit_probability",
                 PyFloat_FromDouble(static_cast<double>(t.hits) / static_cast<double>(run.n))) &&
             put(r, "confidence_interval", Py_BuildValue("(dd)", low, high)) &&
             put(r, "mean_from_center_in",
                 numbers((mean_x - run.centre_x) * kInchesPerFoot,
                         (mean_y - run.centre_y) * kInchesPerFoot)) &&
             put(r, "aim_from_center_in",
                 numbers((0.0 - run.centre_x) * kInchesPerFoot,
                         (0.0 - run.centre_y) * kInchesPerFoot));
    } else if (ok) {
        // The keys exist without a target too, so callers can read them without asking first. Each
        // entry gets a reference to None of its own.
        ok = put(r, "hits", Py_NewRef(Py_None)) && put(r, "hit_probability", Py_NewRef(Py_None)) &&
             put(r, "confidence_interval", Py_NewRef(Py_None)) &&
             put(r, "mean_from_center_in", Py_NewRef(Py_None)) &&
             put(r, "aim_from_center_in", Py_NewRef(Py_None));
    }
    return ok ? result.release() : nullptr;
}

// The bytes of `values`.
template <typename T>
PyObject* bytes_of(const std::vector<T>& values) {
    // The items are copied as they lie in memory, so T must be trivially copyable, and
    // append_buffer() must read the same layout back. An empty vector gives empty bytes, whatever
    // data() returns for it.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                     static_cast<Py_ssize_t>(values.size() * sizeof(T)));
}

// A part of a run, samples [start, stop): what monte_carlo_merge() makes
// the run's result from, plain values that pickle (the arrays as bytes of
// doubles).
PyObject* part_result(const RunInfo& run, std::size_t start, std::size_t stop,
                      const std::vector<BlockSums>& blocks, const std::vector<double>& xs_in,
                      const std::vector<double>& ys_in) {
    // The keys here are the ones read_part() and monte_carlo_merge() look up by name, and a key
    // renamed in one place must be renamed in the other.
    PyRef result(PyDict_New());
    if (!result) {
        return nullptr;
    }
    PyObject* r = result.get();
    // Distance and centre stay in feet, as differences() and the digests compare them, while the
    // impacts are already in inches. 'block' records the block size, because sums over blocks of
    // another size could not be folded into the same statistics.
    const bool ok =
        put(r, "samples",
            PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "nn",
                                  static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(stop))) &&
        put(r, "n", PyLong_FromSize_t(run.n)) &&
        put(r, "seed", PyLong_FromUnsignedLongLong(run.seed)) &&
        put(r, "distance_ft", PyFloat_FromDouble(run.distance)) &&
        put(r, "target", PyBool_FromLong(run.target)) &&
        put(r, "target_center_ft", numbers(run.centre_x, run.centre_y)) &&
        put(r, "block", PyLong_FromSize_t(kMonteCarloBlock)) &&
        put(r, "run", PyBytes_FromStringAndSize(
                          reinterpret_cast<const char*>(run.identity.data()),
                          static_cast<Py_ssize_t>(kRunIdentityBytes))) &&
        put(r, "blocks", bytes_of(blocks)) &&
        put(r, "windage_in", bytes_of(xs_in)) && put(r, "height_in", bytes_of(ys_in));
    return ok ? result.release() : nullptr;
}

// Appends the `count` items of the buffer `obj` (the entry `name` of part
// `index`) to `out`. False with ValueError when its size differs.
template <typename T>
bool append_buffer(PyObject* obj, Py_ssize_t index, const char* name, std::size_t count,
                   std::vector<T>& out) {
    // A contiguous view is asked for so that view.len bytes from view.buf are one run of memory,
    // which the copy below relies on. A refusal leaves its own exception set.
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS) < 0) {
        return false;
    }
    // The size is compared before a byte is read: 1000 samples of doubles must be exactly 8000
    // bytes. On a mismatch `out` stays as it was.
    const bool ok = static_cast<std::size_t>(view.len) == count * sizeof(T);
    if (ok) {
        const T* data = static_cast<const T*>(view.buf);
        out.insert(out.end(), data, data + count);
    } else {
        PyErr_Format(PyExc_ValueError,
                     "parts[%zd]['%s'] holds %zd bytes, not the %zu of its samples", index, name,
                     view.len, count * sizeof(T));
    }
    PyBuffer_Release(&view);
    return ok;
}

// The entry `name` of part `index` (borrowed); null with ValueError when
// it has none.
PyObject* part_entry(PyObject* part, Py_ssize_t index, const char* name) {
    // The lookup returns null for a missing key without setting an exception, hence the ValueError
    // here. The value is borrowed, so it lives as long as the part's dict holds it.
    PyObject* value = PyDict_GetItemString(part, name);
    if (value == nullptr) {
        PyErr_Format(PyExc_ValueError,
                     "parts[%zd] has no '%s': not a monte_carlo(..., samples=) part", index, name);
    }
    return value;
}

// The digests of part `index`'s run: its entry 'run', a buffer of
// kRunIdentityBytes.
bool read_identity(PyObject* obj, Py_ssize_t index, RunIdentity& identity) {
    // Asked first so that an object without a buffer gets a message naming the part and entry, not
    // the general one of PyObject_GetBuffer.
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_Format(PyExc_TypeError,
                     "parts[%zd]['run'] must be the bytes of the digests of its run, got %.100s",
                     index, Py_TYPE(obj)->tp_name);
        return false;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS) < 0) {
        return false;
    }
    // The length must match exactly, since the copy below writes kRunIdentityBytes into the
    // fixed-size record whatever the buffer holds.
    const bool ok = static_cast<std::size_t>(view.len) == kRunIdentityBytes;
    if (ok) {
        std::memcpy(identity.data(), view.buf, kRunIdentityBytes);
    } else {
        PyErr_Format(PyExc_ValueError,
                     "parts[%zd]['run'] holds %zd bytes, not the %zu of the digests of its run",
                     index, view.len, kRunIdentityBytes);
    }
    PyBuffer_Release(&view);
    return ok;
}

// The part's 'target_center_ft': a (windage, height) pair of floats.
bool read_centre_entry(PyObject* obj, Py_ssize_t index, RunInfo& info) {
    // Type and size are tested before the items, and || stops at the first failure, so the
    // unchecked macros here and below read a real pair. The items must be floats: (0.0, 0.0)
    // passes, (0, 0) does not.
    if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 2 ||
        !PyFloat_Check(PyTuple_GET_ITEM(obj, 0)) || !PyFloat_Check(PyTuple_GET_ITEM(obj, 1))) {
        PyErr_Format(PyExc_ValueError,
                     "parts[%zd]['target_center_ft'] must be a (windage, height) pair of floats, "
                     "got %.100s",
                     index, Py_TYPE(obj)->tp_name);
        return false;
    }
    info.centre_x = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(obj, 0));
    info.centre_y = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(obj, 1));
    return true;
}

// What part `index` says of its run, and its range of samples.
bool read_part(PyObject* part, Py_ssize_t index, RunInfo& info, std::size_t& start,
               std::size_t& stop) {
    // Each lookup runs only when the one before it succeeded, so the ValueError set names the
    // first missing entry and no later call disturbs it. A non-null `samples_obj` therefore means
    // that all eight entries are there.
    PyObject* n_obj = part_entry(part, index, "n");
    PyObject* seed_obj = n_obj ? part_entry(part, index, "seed") : nullptr;
    PyObject* distance_obj = seed_obj ? part_entry(part, index, "distance_ft") : nullptr;
    PyObject* target_obj = distance_obj ? part_entry(part, index, "target") : nullptr;
    PyObject* centre_obj = target_obj ? part_entry(part, index, "target_center_ft") : nullptr;
    PyObject* block_obj = centre_obj ? part_entry(part, index, "block") : nullptr;
    PyObject* run_obj = block_obj ? part_entry(part, index, "run") : nullptr;
    PyObject* samples_obj = run_obj ? part_entry(part, index, "samples") : nullptr;
    // The first part's n is the whole run's, whose impacts the merge holds
    // as a run does (the parts', the merged and the result's arrays).
    if (samples_obj == nullptr || !read_samples(n_obj, info.n, index == 0) ||
        !read_identity(run_obj, index, info.identity)) {
        return false;
    }
    // A seed or block that is not an int is read as 0 rather than refused here; the block size
    // then differs from kMonteCarloBlock and the part is refused below.
    const bool plain = PyLong_Check(seed_obj) && PyLong_Check(block_obj);
    info.seed = plain ? PyLong_AsUnsignedLongLongMask(seed_obj) : 0;
    const std::size_t block = plain ? PyLong_AsSize_t(block_obj) : 0;
    info.distance = PyFloat_AsDouble(distance_obj);
    const int target = PyObject_IsTrue(target_obj);
    // One test covers the conversions above. It has to ask for the exception, as -1.0 from
    // PyFloat_AsDouble is both its error value and a valid float; PyObject_IsTrue reports failure
    // as -1.
    if (PyErr_Occurred() || target < 0) {
        return false;
    }
    info.target = target != 0;
    if (!read_centre_entry(centre_obj, index, info)) {
        return false;
    }
    // The merge counts and places blocks by this engine's block size, so a part cut differently is
    // turned away before its sums are read.
    if (block != kMonteCarloBlock) {
        PyErr_Format(PyExc_ValueError,
                     "parts[%zd] is not a part of this engine's monte_carlo() (blocks of %zu "
                     "samples)",
                     index, kMonteCarloBlock);
        return false;
    }
    // The range is read against the part's own n; the merge then requires that n to be the same in
    // all parts.
    return read_range(samples_obj, info.n, start, stop);
}

// The components in which part `info` is of another run than `run`: its
// digests, and the entries the result is made from.
std::vector<const char*> differences(const RunInfo& run, const RunInfo& info) {
    // Both the plain entries and the digests are compared, under one condition, so a component is
    // named once even when both differ. Components without an entry of their own, outside the five
    // tested here, differ by digest alone. A NaN distance or centre is unequal even to itself, so
    // it is refused already in parts[0].
    std::vector<const char*> named;
    for (unsigned c = 0; c < kRunComponents; ++c) {
        const bool entry_differs = (c == RUN_N && info.n != run.n) ||
                                   (c == RUN_SEED && info.seed != run.seed) ||
                                   (c == RUN_DISTANCE && !(info.distance == run.distance)) ||
                                   (c == RUN_TARGET && info.target != run.target) ||
                                   (c == RUN_CENTRE && !(info.centre_x == run.centre_x &&
                                                         info.centre_y == run.centre_y));
        if (entry_differs || info.identity[c] != run.identity[c]) {
            named.push_back(kRunComponentNames[c]);
        }
    }
    return named;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The first name gets no separator, so a single name stands alone; with two names the
        // second is also the last and takes " and ".
        out += i == 0 ? "" : i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// The entry of part `index` that does not agree with the digests of its
// run (a part changed after it was made), or null.
const char* altered_entry(const RunInfo& info) {
    // Each entry is digested again and compared with the digest the part carries. differences()
    // compares a part with parts[0]; this compares the part with itself, which also covers
    // parts[0]. The first entry that disagrees is the one reported.
    if (info.identity[RUN_N] != n_digest(info.n)) {
        return "n";
    }
    if (info.identity[RUN_SEED] != seed_digest(info.seed)) {
        return "seed";
    }
    if (info.identity[RUN_DISTANCE] != distance_digest(info.distance)) {
        return "distance_ft";
    }
    // A part says only whether it has a target, not its shape, so the check is against the digest
    // of no target at all. The two flags are opposites when they agree with each other: equal
    // flags mean that the entry contradicts the digest.
    const bool no_target = info.identity[RUN_TARGET] == target_digest(Target{});
    if (no_target == info.target) {
        return "target";
    }
    // The shape stays at its default because a part does not carry one; cx and cy are all there is
    // to digest.
    Target centre;
    centre.cx = info.centre_x;
    centre.cy = info.centre_y;
    return info.identity[RUN_CENTRE] != centre_digest(centre) ? "target_center_ft" : nullptr;
}

// Checks the blocks of part `index`, samples [start, stop), and its
// impacts (windage in inches, NaN where a sample did not fly) against
// their counts, before any count is used.
bool check_part_blocks(const BlockSums* blocks, const double* windage, Py_ssize_t index,
                       std::size_t start, std::size_t stop, bool target) {
    // `first` is a sample number in the run, `b` counts from the part's own start. The last block
    // may be short: were a block 100 samples, the part [200, 450) would have blocks from 200, 300
    // and 400, the last of min(100, 50) = 50.
    for (std::size_t b = 0; start + b * kMonteCarloBlock < stop; ++b) {
        const std::size_t first = start + b * kMonteCarloBlock;
        const std::size_t size = std::min(kMonteCarloBlock, stop - first);
        // The block's own numbers are checked first, so the comparison of its count with the
        // impacts below works on a count already accepted.
        const std::string fault = block_fault(blocks[b], size, target);
        if (!fault.empty()) {
            PyErr_Format(PyExc_ValueError, "parts[%zd]['blocks'][%zu] (samples %zu to %zu) %s",
                         index, b, first, first + size - 1, fault.c_str());
            return false;
        }
        std::size_t impacts = 0;
        // `windage` holds the part's samples alone, so the run's sample number is shifted by
        // `start` to index it.
        for (std::size_t i = first - start; i < first - start + size; ++i) {
            impacts += std::isnan(windage[i]) ? 0 : 1;
        }
        // The block keeps its count as a double. A count of samples in a block converts exactly,
        // so comparing with != is sound here.
        if (static_cast<double>(impacts) != blocks[b].flown) {
            PyErr_Format(PyExc_ValueError,
                         "parts[%zd]['windage_in'] holds %zu impacts in samples %zu to %zu, where "
                         "its blocks count %s flown",
                         index, impacts, first, first + size - 1, text(blocks[b].flown).c_str());
            return false;
        }
    }
    return true;
}

// Samples a thread takes at a time: enough to keep the lanes full, few
// enough that every thread gets several chunks.
std::size_t chunk_for(std::size_t count, int threads, int lanes) {
    // Aims at four chunks per thread, between `lanes` and 256 samples. Example with 8 threads and
    // 8 lanes: 10000 samples give 10000 / 32 = 312, cut to 256; 100 samples give 3, raised to 8.
    // With one lane a share of 0 becomes 1, so the chunk is never empty. `threads` must be at
    // least 1.
    const std::size_t share = count / (static_cast<std::size_t>(threads) * 4);
    return std::max<std::size_t>(static_cast<std::size_t>(lanes),
                                 std::min<std::size_t>(share, 256));
}

}  // namespace

// The opening signature, closed by the "--" line, is the form CPython turns into
// __text_signature__, so help() and inspect show it. It must keep the order of the keyword list in
// monte_carlo().
const char* const kMonteCarloDoc =
    "monte_carlo($module, /, shot, config=None, distance=..., n=..., spreads=...,\n"
    "            seed=..., target=None,\n"
    "            threads=None, drag_factor=1.0, progress=None,\n"
    "            target_center=None, samples=None, lanes=None)\n--\n\n"
    "Flies `n` samples of the shot (at its barrel elevation) to a target at\n"
    "`distance` (Distance or feet, along the line of sight), each with normal\n"
    "deviations of the `spreads` (a dict, one standard deviation each, any of:\n"
    "muzzle_velocity (Velocity or ft/s), bc, wind_speed (Velocity or ft/s),\n"
    "wind_direction (Angular or rad), range (Distance or feet), and the angles\n"
    "(Angular or rad) rifle (its precision, on each axis), aim_vertical and\n"
    "aim_horizontal (the shooter's aim), which turn the flight about the\n"
    "muzzle). The same seed gives the same bits for any number of threads.\n\n"
    "`target`: a diameter (a circle) or a (width, height) pair, centred on the\n"
    "point of aim, or at `target_center` (with a target only), a (windage,\n"
    "height) pair from it (a\n"
    "shooter's hold-off, the other way round). Returns 'windage_in', 'height_in'\n"
    "(memoryviews of doubles, the impacts in inches from the point of aim,\n"
    "+ right / + up, NaN for a sample that could not fly); their statistics in\n"
    "inches, as (windage, height) pairs of floats: 'mean_from_aim_in',\n"
    "'spread_in' (one standard deviation), 'covariance_in2' (square inches,\n"
    "((ww, wh), (wh, hh))) and, with a target, 'mean_from_center_in' (the mean\n"
    "impact from the target's centre, as the trelix command reports it) and\n"
    "'aim_from_center_in' (the point of aim from the target's centre: the\n"
    "hold-off; so mean_from_center_in = mean_from_aim_in + aim_from_center_in),\n"
    "None without a target. 'mean' and 'spread' are the same statistics from\n"
    "the point of aim as dicts of windage, height (Distance) and windage_angle,\n"
    "height_angle (Angular, seen from the muzzle). Then 'failures', 'hits',\n"
    "'hit_probability' and its 95 % Wilson 'confidence_interval' (None without\n"
    "a target), 'n', 'seed', 'distance'. `shot` may be a PreparedShot\n"
    "(prepare()), with config left out or None.\n\n"
    "`progress`: None, or a callable called as progress(done), `done` the\n"
    "samples flown so far (an int, never decreasing; last with n once all have\n"
    "flown, a part's own count for a part, 0 for no samples), on the calling\n"
    "thread with the interpreter lock held, some 40 times a second while the\n"
    "samples fly on native threads (never from those). Its return value is\n"
    "ignored; an exception it raises cancels the run and is raised by this\n"
    "call. Every argument is checked before the first call. A tqdm bar fits:\n"
    "progress=lambda done: bar.update(done - bar.n).\n\n"
    "samples=range(start, stop) flies only those of the n samples (start a\n"
    "multiple of MONTE_CARLO_BLOCK, stop one or n) and returns a part of the\n"
    "run: 'samples', 'n', 'seed', 'distance_ft', 'target', 'target_center_ft',\n"
    "'block', 'run' (the SHA-256 digests of what determines the run, as bytes:\n"
    "the shot as read, the config, the stepping, the spreads, the target,\n"
    "target_center, the distance, n and the seed), and as bytes of doubles\n"
    "'windage_in', 'height_in' (its impacts) and 'blocks' (the sums the\n"
    "statistics are made from); plain values that pickle, the same from any\n"
    "process or machine.\n"
    "monte_carlo_merge(parts) gives the whole run's result from its parts.\n\n"
    "`lanes`: how many samples fly side by side in lockstep (4, 8 or 16;\n"
    "None: 8), or 1 for one sample at a time; the impacts are the same bits\n"
    "either way.";

PyObject* monte_carlo(PyObject*, PyObject* args, PyObject* kwargs) {
    // `shot_obj` alone has no initial value, since parsing fails without it. For the others null
    // means not given, which the checks below tell apart from None where it matters.
    PyObject *shot_obj, *config_obj = nullptr, *distance_obj = nullptr, *n_obj = nullptr,
        *spreads_obj = nullptr, *seed_obj = nullptr,
        *target_obj = nullptr, *threads_obj = nullptr, *drag_obj = nullptr,
        *progress_obj = nullptr, *centre_obj = nullptr, *samples_obj = nullptr,
        *lanes_obj = nullptr;
    // Names, format letters and pointers must stay in one order, and the null entry ends the list.
    static const char* const keywords[] = {
        "shot",    "config",      "distance", "n",        "spreads",       "seed",
        "target",  "threads",     "drag_factor", "progress", "target_center", "samples",
        "lanes",   nullptr};
    // Only `shot` is mandatory to the parser: `config` may be left out for a prepared shot, and
    // what follows an optional argument is optional too. The arguments that are really needed are
    // therefore checked by required(), with their position in the signature.
    if (!parse_call(args, kwargs, "O|OOOOOOOOOOOO:monte_carlo", keywords, &shot_obj, &config_obj,
                    &distance_obj, &n_obj, &spreads_obj, &seed_obj, &target_obj, &threads_obj,
                    &drag_obj, &progress_obj, &centre_obj, &samples_obj, &lanes_obj) ||
        !required(distance_obj, "monte_carlo", "distance", 3) ||
        !required(n_obj, "monte_carlo", "n", 4) ||
        !required(spreads_obj, "monte_carlo", "spreads", 5) ||
        !required(seed_obj, "monte_carlo", "seed", 6) ||
        (!is_prepared(shot_obj) && !required(config_obj, "monte_carlo", "config", 2))) {
        return nullptr;
    }
    // A part (`samples` given) flies only its range: its samples must fit in
    // memory, not the whole run's.
    const bool part = samples_obj != nullptr && samples_obj != Py_None;
    // From here a whole run and a part are handled alike as the samples [start, stop), with
    // `count` the n of the whole run in both cases.
    std::size_t count = 0, start = 0, stop = 0;
    std::uint64_t seed = 0;
    if (!read_samples(n_obj, count, !part) || !read_range(samples_obj, count, start, stop) ||
        !read_seed(seed_obj, seed)) {
        return nullptr;
    }
    double distance = 0.0;
    Spreads spreads;
    Target target;
    int threads = 1;
    int lanes = kDefaultLanes;
    double drag_factor = 1.0;
    PyObject* progress = nullptr;
    if (!positive_length(distance_obj, "distance", distance) || !read_spreads(spreads_obj, spreads) ||
        !read_target(target_obj, target) || !read_centre(centre_obj, target) ||
        !read_threads(threads_obj, threads) || !read_drag_factor(drag_obj, drag_factor) ||
        !read_progress(progress_obj, progress) || !read_lanes(lanes_obj, lanes)) {
        return nullptr;
    }
    // None counts as not given for the centre. The test comes after both readers because it needs
    // the target's shape as read.
    if (centre_obj != nullptr && centre_obj != Py_None && target.shape == Target::Shape::NONE) {
        PyErr_SetString(PyExc_ValueError,
                        "target_center places the target, and there is none: give target too");
        return nullptr;
    }

    // C++ exceptions must not pass into the interpreter's C code, so all that can throw from here
    // on is turned into a Python exception at the end.
    try {
        Shot shot;
        if (!read_shot_or_prepared(shot_obj, config_obj, drag_factor, shot)) {
            return nullptr;
        }
        // A spread of 0 asks for no deviation and needs no wind.
        if ((spreads.wind_speed > 0.0 || spreads.wind_direction > 0.0) &&
            shot.props.wind_sock.winds.empty()) {
            PyErr_SetString(PyExc_ValueError,
                            "wind spreads need a wind on the shot (a wind of speed 0 will do)");
            return nullptr;
        }
        // The estimate is made from the samples this call flies, not n, and checked before the
        // impact arrays are allocated.
        const RunMemory memory = run_memory(shot, spreads, distance, stop - start, threads, lanes);
        if (!fits_in_memory(memory.bytes, memory.what, memory.threads)) {
            return nullptr;
        }
        // A whole run's impacts are written where the caller will read them,
        // held once (storage no Python code can reach until the workers are
        // done and its views are made); a part's go into its own vectors,
        // sent as bytes.
        const std::size_t flown = stop - start;
        // Declared outside the branch because xs and ys point into them, and the workers write
        // through those pointers. They must not be resized once the pointers are taken.
        std::vector<double> part_xs, part_ys;
        PyRef windage, height;
        double* xs = nullptr;
        double* ys = nullptr;
        if (part) {
            part_xs.resize(flown);
            part_ys.resize(flown);
            xs = part_xs.data();
            ys = part_ys.data();
        } else {
            windage = PyRef(double_storage({static_cast<Py_ssize_t>(flown)}, xs));
            // The second array is tried only when the first was made, so testing `height` alone
            // covers both.
            height = windage ? PyRef(double_storage({static_cast<Py_ssize_t>(flown)}, ys)) : PyRef();
            if (!height) {
                return nullptr;
            }
        }
        // The same value must reach both the lambda and run_threads(): one decides where a piece
        // ends, the other where pieces start, and a mismatch would skip samples or fly them twice.
        const std::size_t chunk = chunk_for(flown, threads, lanes);
        // `first` counts within the range flown, while sample_range() gets numbers of the whole
        // run, so a sample keeps its number however the run is split. Example: start = 2000, 600
        // samples, chunk 256: the piece at first = 512 ends at min(600, 768) = 600 and flies
        // samples 2512 to 2599. The captures are references, so these locals must outlive the
        // workers.
        auto work = [&](std::size_t first, Interrupt& interrupt) {
            const std::size_t last = std::min(flown, first + chunk);
            sample_range(shot, spreads, distance, seed, start + first, start + last, lanes, start,
                         xs, ys, interrupt.asker());
        };
        if (!run_threads(flown, threads, work, progress, chunk)) {
            return nullptr;
        }

        // Statistics in sample order, block by block: the same sums for any
        // thread count, and for any split of the run into parts.
        std::vector<BlockSums> blocks(block_count(flown));
        // Must come before the loop below: the sums and the target are in feet, and the impacts
        // are about to become inches.
        block_sums(xs, ys, flown, target, blocks.data());
        // NaN stays NaN here, so a sample that could not fly is still marked in the result.
        for (std::size_t i = 0; i < flown; ++i) {
            xs[i] *= kInchesPerFoot;
            ys[i] *= kInchesPerFoot;
        }
        // Filled by position, so the order must follow RunInfo's fields; the identity is left zero
        // until a part needs it.
        RunInfo run{count, seed, distance, target.shape != Target::Shape::NONE, target.cx,
                    target.cy};
        if (part) {
            run.identity = run_identity(shot, spreads, target, distance, count, seed);
            return part_result(run, start, stop, blocks, part_xs, part_ys);
        }
        const std::vector<Py_ssize_t> shape{static_cast<Py_ssize_t>(flown)};
        // The storage is handed over only now, after the last write through xs and ys. A view that
        // fails is passed on as null, and run_result() then releases the other one.
        PyObject* windage_view = double_view(windage.release(), shape);
        PyObject* height_view = double_view(height.release(), shape);
        return run_result(run, fold(blocks.data(), blocks.size()), windage_view, height_view);
    } catch (...) {
        // The cancellation of a thread passes through catch (...) as well, and glibc aborts the
        // process if such an unwind is not thrown on.
        if (trelix::caught_forced_unwind()) {
            throw;  // the host ending this thread at exit
        }
        // Takes no argument, so it has to be called inside the handler, while the exception is
        // still the current one.
        raise_native();
        return nullptr;
    }
}

const char* const kMonteCarloMergeDoc =
    "monte_carlo_merge($module, parts, /)\n--\n\n"
    "The result of a whole monte_carlo() run from its parts: the results of\n"
    "monte_carlo(..., samples=range(start, stop)) calls that cover range(0, n)\n"
    "in order. The statistics are folded from the parts' block sums in sample\n"
    "order: the same bits as one call over all samples. The parts' arrays may\n"
    "be any buffers of their doubles.\n\n"
    "A part of another run is refused (ValueError), its message naming what\n"
    "differs: the shot, the config, the integration's stepping, the spreads,\n"
    "the target, the target centre, the distance, n or the seed (the digests\n"
    "of 'run', which its other entries must agree with). So is a part whose\n"
    "block sums no run could give (a count that is not a whole number within\n"
    "its block, more hits than samples flown, a sum that is not finite, other\n"
    "samples flown than the impacts that are not NaN), before any is used.";

PyObject* monte_carlo_merge(PyObject*, PyObject* parts_obj) {
    // The tuple holds a reference to each part for the whole merge, which keeps the borrowed parts
    // and their entries alive.
    PyRef parts(items_of(parts_obj, "parts must be a sequence of monte_carlo() parts"));
    if (!parts) {
        return nullptr;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(parts.get());
    // Without a part there is no n, seed or distance to make a result from.
    if (count == 0) {
        PyErr_SetString(PyExc_ValueError, "parts must not be empty");
        return nullptr;
    }
    try {
        RunInfo run;
        std::vector<BlockSums> blocks;
        std::vector<double> xs, ys;
        // The first sample not yet covered, which is where the next part has to start.
        std::size_t next = 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* part = PyTuple_GET_ITEM(parts.get(), i);
            if (!PyDict_Check(part)) {
                PyErr_Format(PyExc_TypeError, "parts[%zd] must be a dict, got %.100s", i,
                             Py_TYPE(part)->tp_name);
                return nullptr;
            }
            RunInfo info;
            std::size_t start = 0, stop = 0;
            if (!read_part(part, i, info, start, stop)) {
                return nullptr;
            }
            // The first part sets the run the others are held to. It still goes through both
            // checks below, where comparing it with itself catches a NaN entry.
            if (i == 0) {
                run = info;
            }
            const std::vector<const char*> differ = differences(run, info);
            if (!differ.empty()) {
                PyErr_Format(PyExc_ValueError,
                             "parts[%zd] is a part of another run than parts[0]: they differ in %s",
                             i, listed(differ).c_str());
                return nullptr;
            }
            if (const char* altered = altered_entry(info)) {
                PyErr_Format(PyExc_ValueError,
                             "parts[%zd]['%s'] is not that of the run its digests ('run') are of: "
                             "the part was changed",
                             i, altered);
                return nullptr;
            }
            // One comparison catches gaps, overlaps, repeats and parts out of order: after [0,
            // 1000), a part from 2000 leaves a gap and the first one again starts at 0, and both
            // differ from 1000. The order is needed because the folded sums depend on it to the
            // last bit.
            if (start != next) {
                PyErr_Format(PyExc_ValueError,
                             "parts[%zd] starts at sample %zu, where sample %zu is next: the "
                             "parts must cover range(0, n) in order",
                             i, start, next);
                return nullptr;
            }
            PyObject* sums_obj = part_entry(part, i, "blocks");
            PyObject* x_obj = sums_obj ? part_entry(part, i, "windage_in") : nullptr;
            PyObject* y_obj = x_obj ? part_entry(part, i, "height_in") : nullptr;
            // This size sets how much each append must add. The check then looks at the tail just
            // added, and its pointers are taken after the appends, as growing a vector may move
            // its data; || keeps that order.
            const std::size_t samples = stop - start;
            if (y_obj == nullptr ||
                !append_buffer(sums_obj, i, "blocks", block_count(samples), blocks) ||
                !append_buffer(x_obj, i, "windage_in", samples, xs) ||
                !append_buffer(y_obj, i, "height_in", samples, ys) ||
                !check_part_blocks(blocks.data() + (blocks.size() - block_count(samples)),
                                   xs.data() + (xs.size() - samples), i, start, stop,
                                   run.target)) {
                return nullptr;
            }
            next = stop;
        }
        // Each part joined the one before it, so all that can still be wrong is where the last one
        // ends.
        if (next != run.n) {
            PyErr_Format(PyExc_ValueError,
                         "the parts end at sample %zu, before n=%zu: they must cover range(0, n)",
                         next, run.n);
            return nullptr;
        }
        // The arrays are already in inches and are not scaled again, while the block sums are
        // still in feet, as run_result() expects. An array that could not be made arrives there as
        // null.
        return run_result(run, fold(blocks.data(), blocks.size()), double_array(xs),
                          double_array(ys));
    } catch (...) {
        if (trelix::caught_forced_unwind()) {
            throw;  // the host ending this thread at exit
        }
        raise_native();
        return nullptr;
    }
}

}  // namespace engine
