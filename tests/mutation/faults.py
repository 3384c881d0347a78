"""The injected faults of the campaign (tests/mutation/run.py).

Each fault is a list of edits; an edit replaces one snippet of code that
must occur exactly once among the files matching its glob (relative to the
repository), so that a fault still finds its place after files are split
or renamed, and never lands in the wrong one."""

ENGINE = "engine/src/*.cpp"
STEPPER = "engine/src/*.h"


def fault(name, what, *edits):
    return {"name": name, "what": what,
            "edits": [dict(zip(("glob", "find", "replace"), e)) for e in edits]}


FAULTS = [
    # ---- Integration --------------------------------------------------------------------
    fault("rk4-last-stage-from-k2", "RK4's last stage starts from the second slope",
          (STEPPER, "stage(mask, 1.0, k3v, k3, k4v, k4);", "stage(mask, 1.0, k2v, k2, k4v, k4);")),
    fault("rk4-third-stage-position", "RK4's third stage moves the position by the first slope",
          (STEPPER, "stage(mask, 0.5, k2v, k2, k3v, k3);", "stage(mask, 0.5, v, k2, k3v, k3);")),
    fault("rk4-velocity-weights", "RK4's velocity update weighs the second slope twice, the third never",
          (STEPPER,
           "nv.x[l] = mix(v.x[l], k1.a.x[l], k2.a.x[l], k3.a.x[l], k4.a.x[l]);\n"
           "            nv.y[l] = mix(v.y[l], k1.a.y[l], k2.a.y[l], k3.a.y[l], k4.a.y[l]);\n"
           "            nv.z[l] = mix(v.z[l], k1.a.z[l], k2.a.z[l], k3.a.z[l], k4.a.z[l]);",
           "nv.x[l] = mix(v.x[l], k1.a.x[l], k2.a.x[l], k2.a.x[l], k4.a.x[l]);\n"
           "            nv.y[l] = mix(v.y[l], k1.a.y[l], k2.a.y[l], k2.a.y[l], k4.a.y[l]);\n"
           "            nv.z[l] = mix(v.z[l], k1.a.z[l], k2.a.z[l], k2.a.z[l], k4.a.z[l]);")),
    fault("bs32-stage-point", "the 3(2) pair's third stage at h/2 instead of 3h/4",
          (STEPPER, "constexpr double kC3 = 0.75;", "constexpr double kC3 = 0.5;")),
    fault("bs32-error-weight", "a wrong weight in the 3(2) pair's error estimate",
          (STEPPER, "constexpr double kE4 = -1.0 / 8.0;", "constexpr double kE4 = -1.0 / 6.0;")),
    fault("step-ignores-wind-change", "steps do not end at a change of wind",
          (STEPPER, "    h = to_boundary(h, next_wind_range - position.x, v.x, a.x);\n", "")),
    fault("switch-height-without-altitude", "the atmosphere's switch measured without the shot's altitude",
          (STEPPER, "const double height = p.altitude + position.y - p.atmo._a0;",
           "const double height = position.y - p.atmo._a0;")),
    fault("switch-only-below", "steps end only at the lower of the atmosphere's two switch heights",
          (STEPPER, "for (double level : {-30.0, 30.0})", "for (double level : {-30.0})")),
    fault("fsal-across-wind-change", "the last slope reused as the first across a change of wind",
          (STEPPER, "if (adaptive && next.x == was.x && next.y == was.y && next.z == was.z) {",
           "if (adaptive) {")),
    fault("shot-schedule-not-flight-copy", "the step limit read from the shot's wind schedule, not the flight's copy",
          (STEPPER, "*props[l], wind_sock[l]->next_range,", "*props[l], props[l]->wind_sock.next_range,")),
    fault("no-interrupt-poll", "long flights never look for Ctrl-C",
          (ENGINE, "if (stop == Stop::NONE && lane.steps[0] % kSignalCheckSteps == kSignalCheckSteps - 1 &&",
           "if (false &&")),
    fault("flight-ends-at-last-request", "a flight ends at the last value of `at`, not the largest",
          (ENGINE, "most = std::fmax(most, value);", "most = value;")),
    # ---- Input checks and the zero ------------------------------------------------------
    fault("drag-table-last-segment-unchecked", "the drag table's last segment escapes the input check",
          (ENGINE, "    for (const trelix::TRELIX_CurvePoint& s : p.curve) {\n",
           "    for (const trelix::TRELIX_CurvePoint& s : std::vector<trelix::TRELIX_CurvePoint>(\n"
           "             p.curve.begin(), p.curve.end() - (p.curve.empty() ? 0 : 1))) {\n")),
    fault("zero-ceiling-from-horizontal", "the zero search's highest raise measured from the horizontal",
          (ENGINE, "std::fmin(look + kPi / 4.0, kPi / 2.0)", "std::fmin(kPi / 4.0, kPi / 2.0)")),
    fault("last-required-argument-unchecked", "the last required argument is not checked for presence",
          (ENGINE, "for (Py_ssize_t i = 0; i < required; ++i) {",
           "for (Py_ssize_t i = 0; i + 1 < required; ++i) {")),
    # ---- Worker threads -----------------------------------------------------------------
    fault("progress-counts-started", "progress reports the items started, not the items done",
          (ENGINE, "(progress != nullptr && !report(progress, run.done.load()))",
           "(progress != nullptr && !report(progress, run.next.load()))")),
    fault("racy-done-counter", "the workers' count of items done is a plain, racy counter",
          (ENGINE, "std::atomic<std::size_t> done{0};",
           "struct {\n        std::size_t n = 0;\n"
           "        void fetch_add(std::size_t k, std::memory_order) { n += k; }\n"
           "        std::size_t load() const { return n; }\n    } done;")),
    fault("racy-evaluation-counter", "the count of derivative evaluations is a plain, racy counter",
          (ENGINE, "std::atomic<long> evaluations_so_far{0};",
           "struct {\n    long n = 0;\n"
           "    void fetch_add(long k, std::memory_order) { n += k; }\n"
           "    long load(std::memory_order) const { return n; }\n} evaluations_so_far;")),
    fault("worker-runs-one-past-the-end", "a worker also runs the item at index count",
          (ENGINE, "if (i >= run.count) {", "if (i > run.count) {")),
    # ---- Batches --------------------------------------------------------------------------
    fault("memory-error-kept-in-place", "a MemoryError while reading a shot is kept in its place",
          (ENGINE, " ||\n        PyObject_TypeCheck(raised, reinterpret_cast<PyTypeObject*>(PyExc_MemoryError))",
           "")),
    fault("native-arrays-swapped", "the native stability and muzzle velocity arrays swapped",
          (ENGINE, "put(r, \"stability_coefficient\", stability_array.release()) &&\n"
                   "                    put(r, \"muzzle_velocity\", velocity_array.release())",
           "put(r, \"stability_coefficient\", velocity_array.release()) &&\n"
           "                    put(r, \"muzzle_velocity\", stability_array.release())")),
    fault("shot-error-borrowed", "a shot's error goes into the result list without its own reference",
          (ENGINE, "item = read_errors[i].release();", "item = read_errors[i].get();")),
    fault("variation-keeps-stability", "a varied muzzle velocity leaves the stability as it was",
          (ENGINE, "        p.coriolis.muzzle_velocity_fps = v.muzzle_velocity;\n"
                   "        p.update_stability_coefficient();\n",
           "        p.coriolis.muzzle_velocity_fps = v.muzzle_velocity;\n")),
    fault("variation-wind-sock-not-rebuilt", "varied winds leave the schedule's first vector as it was",
          (ENGINE, "        p.wind_sock = trelix::TRELIX_WindSock(std::move(p.wind_sock.winds));\n", "")),
    # ---- Monte Carlo ----------------------------------------------------------------------
    fault("equal-normal-pair", "the two normal numbers of each Box-Muller pair are equal",
          (ENGINE, "n.v[i + 1] = radius * std::sin(angle);", "n.v[i + 1] = radius * std::cos(angle);")),
    fault("overlapping-seed-streams", "the stream of (seed + 1, i) is that of (seed, i + 1)",
          (ENGINE, "    SplitMix64 mix{seed};\n    const std::uint64_t base = mix.next();\n"
                   "    SplitMix64 per_sample{base ^ (index * 0xD1B54A32D192ED03ULL)};",
           "    SplitMix64 per_sample{(seed + index) * 0x9E3779B97F4A7C15ULL};")),
    fault("range-draws-wind-direction", "the range is drawn from the wind direction's normal number",
          (ENGINE, "distance + spreads.range * n.v[4]", "distance + spreads.range * n.v[3]")),
    fault("completion-order-sums", "the impacts are summed in the order the samples finish",
          (ENGINE, "#include \"lockstep.h\"\n#include \"monte_carlo.h\"\n",
           "#include <mutex>\n#include \"lockstep.h\"\n#include \"monte_carlo.h\"\n"),
          (ENGINE, "            sample_range(shot, spreads, distance, seed, start + first, start + last, lanes, start,\n"
                   "                         xs, ys, interrupt.asker());\n        };\n",
           "            sample_range(shot, spreads, distance, seed, start + first, start + last, lanes, start,\n"
           "                         xs, ys, interrupt.asker());\n"
           "            std::lock_guard<std::mutex> hold(finishing);\n"
           "            finished.push_back(first);\n        };\n"),
          (ENGINE, "        const std::size_t chunk = chunk_for(flown, threads, lanes);\n",
           "        const std::size_t chunk = chunk_for(flown, threads, lanes);\n"
           "        std::mutex finishing;\n        std::vector<std::size_t> finished;\n"),
          (ENGINE, "        block_sums(xs, ys, flown, target, blocks.data());\n",
           "        std::vector<double> done_xs, done_ys;\n"
           "        for (std::size_t first : finished) {\n"
           "            const std::size_t last = std::min(flown, first + chunk);\n"
           "            done_xs.insert(done_xs.end(), xs + first, xs + last);\n"
           "            done_ys.insert(done_ys.end(), ys + first, ys + last);\n"
           "        }\n"
           "        block_sums(done_xs.data(), done_ys.data(), flown, target, blocks.data());\n")),
    fault("hit-interval-over-flown", "the hit probability's interval computed over the samples that flew",
          (ENGINE, "wilson(t.hits, run.n, low, high);", "wilson(t.hits, t.flown, low, high);")),
    fault("wilson-width-term", "the Wilson interval's z^2/4n^2 term taken as z^2/4n",
          (ENGINE, "z2 / (4.0 * nn * nn)", "z2 / (4.0 * nn)")),
    fault("variance-over-n", "the sample variance divided by n instead of n - 1",
          (ENGINE, "t.flown > 1 ? static_cast<double>(t.flown - 1) : NAN",
           "t.flown > 1 ? static_cast<double>(t.flown) : NAN")),
    fault("mean-height-over-all", "the mean height divided by every sample, failures included",
          (ENGINE, "block.mean_y = sum_y / static_cast<double>(flown);",
           "block.mean_y = sum_y / static_cast<double>(end - first);")),
    # ---- traj_data ------------------------------------------------------------------------
    fault("fortran-request-served-c", "a Fortran-order buffer request served the C-ordered view",
          ("traj_data/*.cpp", "if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && ndim == 2 && rows > 1) {",
           "if (false) {")),
    fault("strided-request-refused", "any request with strides refused as if Fortran order were asked",
          ("traj_data/*.cpp", "if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && ndim == 2 && rows > 1) {",
           "if ((flags & PyBUF_F_CONTIGUOUS) != 0 && ndim == 2 && rows > 1) {")),
    fault("writable-request-served", "a writable buffer request served a read-only view",
          ("traj_data/*.cpp", "if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {", "if (false) {")),
    fault("strides-always", "strides handed out when the request did not ask for them",
          ("traj_data/*.cpp", "view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? dims + 2 : nullptr;",
           "view->strides = dims + 2;")),
    fault("sequence-type-reference-leaked", "each sequence leaks a reference to its type",
          ("traj_data/*.cpp", "    std::free(as_seq(self)->points);\n    type->tp_free(self);\n    Py_DECREF(type);",
           "    std::free(as_seq(self)->points);\n    type->tp_free(self);")),
    fault("refused-buffer-blocks-growth", "a refused buffer request leaves the sequence unable to grow",
          ("traj_data/*.cpp", "        if (*count == 0) {\n            seq_exports.erase(self);\n        }\n", "")),
    fault("last-release-keeps-export", "releasing the last view leaves the sequence marked as exported",
          ("traj_data/*.cpp", "--found->second <= 0", "--found->second < 0")),
    # ---- bind and the core -----------------------------------------------------------------
    fault("layout-check-one-short", "the layout check compares one record entry too few",
          ("bind/*.h", "const int n = count > theirs.count ? count : theirs.count;",
           "const int n = (count > theirs.count ? count : theirs.count) - 1;")),
    fault("interpreter-check-main", "the C-API's interpreter check compares with the main interpreter",
          ("bind/*.cpp", "if (PyInterpreterState_GetID(PyInterpreterState_Get()) == g_module_state.interpreter_id) {",
           "if (PyInterpreterState_GetID(PyInterpreterState_Main()) == g_module_state.interpreter_id) {")),
    fault("atmosphere-switch-at-300ft", "the atmosphere keeps its base values up to 300 ft from the base",
          ("src/*.cpp", "if (std::fabs(altitude - _a0) < 30) {", "if (std::fabs(altitude - _a0) < 300) {")),
    fault("wind-boundary-exclusive", "a wind ends only past its until_distance",
          ("src/*.cpp", "if (range >= next_range) {", "if (range > next_range) {")),
    # ---- Code added since: shooting layer, spreads, drag cursor, unwind, capsule, layout --
    fault("zero-raise-from-horizontal", "a zero's raise of the barrel kept from the horizontal, not its line of sight",
          ("engine/python/trelix_engine/*.py", "    raise_ = elevation._rad - look\n",
           "    raise_ = elevation._rad\n")),
    fault("zero-atmosphere-ignored", "a zero made in an atmosphere of its own flown in the shot's",
          ("engine/python/trelix_engine/*.py", "    if zero.atmo is not None:\n        zeroed.atmo = zero.atmo\n",
           "")),
    fault("hit-progress-restarts", "hit probability over range counts progress from 0 again at each distance",
          ("engine/python/trelix_engine/*.py", "before=index * n: progress(before + done)",
           "before=index: progress(before + done)")),
    fault("rifle-one-normal-both-axes", "the rifle's precision turns both axes by the same normal number",
          (ENGINE, "spreads.rifle * n.v[7] + spreads.aim_vertical * n.v[8]",
           "spreads.rifle * n.v[6] + spreads.aim_vertical * n.v[8]")),
    fault("aim-axes-swapped", "the shooter's vertical aim spread applied to windage and the horizontal to height",
          (ENGINE, "const double turn_x = spreads.rifle * n.v[6] + spreads.aim_horizontal * n.v[9];\n"
                   "    const double turn_y = spreads.rifle * n.v[7] + spreads.aim_vertical * n.v[8];",
           "const double turn_x = spreads.rifle * n.v[6] + spreads.aim_vertical * n.v[9];\n"
           "    const double turn_y = spreads.rifle * n.v[7] + spreads.aim_horizontal * n.v[8];")),
    fault("target-centre-height-sign", "a target's centre height taken the other way round",
          ("engine/src/*.h", "const double y = impact_y - cy;", "const double y = impact_y + cy;")),
    fault("drag-cursor-stays-on-knot", "the drag cursor keeps its segment for a Mach number on the segment's left knot",
          ("src/*.cpp", "if (!(i < n - 1 && mach_list[i] < mach && mach < mach_list[i + 1])) {",
           "if (!(i < n - 1 && mach_list[i] <= mach && mach < mach_list[i + 1])) {")),
    fault("drag-cursor-never-reaches-last-segment", "the drag cursor's walk to the right stops one segment short of the last",
          ("src/*.cpp", "while (i < n - 2 && mach > mach_list[i + 1]) {",
           "while (i + 1 < n - 2 && mach > mach_list[i + 1]) {")),
    fault("forced-unwind-not-recognised", "a thread's forced unwind taken for a C++ exception (swallowed, not rethrown)",
          ("src/*.h", "inline bool caught_forced_unwind() { return !std::current_exception(); }",
           "inline bool caught_forced_unwind() { return false; }")),
    fault("rebound-type-accepted", "traj_data's import accepts any type under the module's names, not only its own",
          ("traj_data/*.h", "const bool same = found == reinterpret_cast<PyObject*>(real[i]);",
           "const bool same = PyType_Check(found);")),
    fault("layout-member-type-unchecked", "the layout check ignores a member's type (same size and offset pass)",
          ("bind/*.h", "return a.size == b.size && a.position == b.position && a.value == b.value &&\n"
                       "               std::strcmp(a.type, b.type) == 0;",
           "return a.size == b.size && a.position == b.position && a.value == b.value;")),
]

# Faults that no test catches, and why none should (filled in from the
# campaign's results).
SURVIVORS = {
    "rk4-third-stage-position":
        "equivalent in effect: the third stage's position is off by h^2/4 times the "
        "acceleration (a few micro-feet), which reaches the slopes only through the air "
        "density's change with height (some 3e-5 per foot); the order tests see the full "
        "fourth order (ratio 16 per halving) with and without it, and no input of the "
        "engine makes the equations depend more on position.",
}
