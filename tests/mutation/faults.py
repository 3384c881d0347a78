"""The injected faults of the campaign (tests/mutation/run.py).

Each fault is a list of edits; an edit replaces one snippet of code that
must occur exactly once among the files matching its glob (relative to the
repository), so that a fault still finds its place after files are split
or renamed, and never lands in the wrong one."""

ENGINE = "engine/src/*.cpp"
STEPPER = "engine/src/*.h"
PY = "engine/python/trelix_engine/*.py"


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
    # ---- The nine kinds the suite missed (native batch, spreads, shooting layer, command, bind)
    fault("batch-stop-name-of-first-flight", "a native batch's cached stop names keyed by the first flight's stop (every flight reports it)",
          (ENGINE, "PyRef& name = stop_names[static_cast<std::size_t>(outcome.summary.stop)];",
           "PyRef& name = stop_names[static_cast<std::size_t>(outcomes.front().summary.stop)];")),
    fault("wind-direction-spread-without-wind", "a wind-direction spread on a shot without wind no longer refused",
          (ENGINE, "if ((spreads.wind_speed > 0.0 || spreads.wind_direction > 0.0) &&",
           "if (spreads.wind_speed > 0.0 &&")),
    fault("level-zero-keeps-shot-cant", "the zero made with the shot's cant, not the zero's own",
          (PY, "    zeroed.cant_angle = Angular(_radians(zero.cant, \"the zero's cant\"), Unit.Radian)\n",
           "")),
    fault("table-windage-mrad-from-drop", "table()'s windage_mrad made from the drop angle",
          (PY, 'measured("windage_mrad", "mrad", "windage_angle", Unit.MRad, "windage_angle_rad", mrad)',
           'measured("windage_mrad", "mrad", "drop_angle", Unit.MRad, "drop_angle_rad", mrad)')),
    fault("los-batch-progress-one-behind", "trajectories(key='los_distance') reports progress one flight behind",
          (PY, "            progress(index + 1)\n", "            progress(index)\n")),
    fault("aimed-at-los-as-horizontal", "aimed_at takes the nominal hold at the line-of-sight distance used as a horizontal one",
          (PY, "along = Distance(_feet(distance) * math.cos(shot.look_angle._rad), Unit.Foot)",
           "along = Distance(_feet(distance), Unit.Foot)")),
    fault("clicks-in-angle-unit", "clicks counted in --angle-unit instead of the click's own unit",
          (PY, "abs(angle.get_in(ANGLE_UNITS[unit])) / value", "abs(angle.get_in(ANGLE_UNITS[args.angle_unit])) / value")),
    fault("wind-card-default-elevation", "the wind card's shots flown at their default barrel elevation, not the zero's",
          (PY, "        shot.barrel_elevation = flown.barrel_elevation\n", "")),
    fault("interpreter-check-is-main", "the C-API's interpreter check accepts the main interpreter only (bind loaded in a sub-interpreter refuses its own calls)",
          ("bind/*.cpp", "if (PyInterpreterState_GetID(PyInterpreterState_Get()) == g_module_state.interpreter_id) {",
           "if (PyInterpreterState_Get() == PyInterpreterState_Main()) {")),
    # ---- The shooting layer (shooting.py) --------------------------------------------------
    fault("zero-without-drag-factor", "trajectory(..., zero=) finds the zero's elevation without the call's drag_factor",
          (PY, "_at_elevation(shot, elevation_for_zero(shot, config, zero, drag_factor))",
           "_at_elevation(shot, elevation_for_zero(shot, config, zero))")),
    fault("los-miss-by-horizontal", "rows along the line of sight searched by their horizontal distance",
          (PY, "miss = target - row[\"los_distance\"]._feet", "miss = target - row[\"distance\"]._feet")),
    fault("los-options-not-applied", "key='los_distance' drops the call's options (fields, method, points) from its last pass",
          (PY, "result = _native_trajectory(shot, config, xs, \"position.x\", at, drag_factor, along,\n"
               "                                    **options)",
           "result = _native_trajectory(shot, config, xs, \"position.x\", at, drag_factor, along)")),
    fault("los-worst-miss-kept", "the line-of-sight search keeps the worst miss of earlier passes",
          (PY, "    for _ in range(30):\n        result = _native_trajectory(shot, config, xs, \"position.x\", at, drag_factor, along)\n"
               "        worst = 0.0\n",
           "    worst = 0.0\n    for _ in range(30):\n        result = _native_trajectory(shot, config, xs, \"position.x\", at, drag_factor, along)\n")),
    fault("los-infinite-distance-accepted", "an infinite line-of-sight distance accepted",
          (PY, "if not (math.isfinite(target) and target >= 0.0):", "if not target >= 0.0:")),
    fault("zero-with-zero-distance-accepted", "trajectories() takes zero and zero_distance together",
          (PY, "    if zero is not None and zero_distance is not None:\n        raise ValueError(\"give zero or zero_distance, not both\")\n",
           "")),
    fault("metric-table-small-in-mm", "table(units='metric') gives drop and windage in mm under a cm name",
          (PY, "(Unit.Meter, Unit.Centimeter) if metric", "(Unit.Meter, Unit.Millimeter) if metric")),
    fault("hit-range-progress-a-distance-ahead", "hit probability over range counts progress from the second distance's start",
          (PY, "for index, distance in enumerate(distances):", "for index, distance in enumerate(distances, 1):")),
    fault("los-message-skips-last-row", "an unreachable row along the line of sight named from all rows but the last",
          (PY, "i = min(range(len(xs)), key=", "i = min(range(len(xs) - 1), key=")),
    fault("los-variation-elevation-ignored", "key='los_distance' ignores a barrel_elevation variation",
          (PY, "        shot = _at_elevation(shot, Angular(_radians(variation[\"barrel_elevation\"]), Unit.Radian))\n",
           "        pass\n")),
    fault("table-los-column-horizontal", "table()'s los_distance column made from the horizontal distance",
          (PY, 'measured(f"los_distance_{short}", short, "los_distance", length, "los_distance_ft",',
           'measured(f"los_distance_{short}", short, "distance", length, "distance_ft",')),
    # ---- The command (cli.py) --------------------------------------------------------------
    fault("zero-humidity-not-applied", "--zero-humidity not applied: the zero's air has the shot's humidity",
          (PY, "            humidity=humidity / 100.0,\n", "            humidity=args.humidity / 100.0,\n")),
    fault("powder-sensitivity-percent-as-fraction", "--powder-sensitivity's percent taken as a fraction",
          (PY, "temp_modifier=args.powder_sensitivity / 100.0,", "temp_modifier=args.powder_sensitivity,")),
    fault("sight-height-always-inches", "--sight-height read in inches in the metric system too",
          (PY, 'quantity="distance", unit="small", default=(1.5, 3.81),',
           'quantity="distance", unit=Unit.Inch, default=(1.5, 3.81),')),
    fault("zero-altitude-in-range-unit", "--zero-altitude read in the range unit (yards), not feet",
          (PY, 'quantity="distance", unit="altitude", check=_within("zero altitude"',
           'quantity="distance", unit="length", check=_within("zero altitude"')),
    fault("wind-clicks-from-drop", "the table's windage clicks counted from the drop angle",
          (PY, "f\"{clicks(r['windage_angle'], args):6d}\"", "f\"{clicks(r['drop_angle'], args):6d}\"")),
    fault("hit-dial-from-stale-elevation", "the elevation dialled for the target measured from the zero's elevation, not the dialled one",
          (PY, "dial = Angular(raise_above_sight(shot, result[\"barrel_elevation\"])._rad - zero_raise._rad,",
           "dial = Angular(raise_above_sight(shot)._rad - zero_raise._rad,")),
    fault("zero-click-accepted", "--click 0moa accepted",
          (PY, "if not (math.isfinite(value) and value >= SMALLEST_CLICK):", "if not math.isfinite(value):")),
    fault("monte-carlo-zero-shots-accepted", "--monte-carlo 0 accepted",
          (PY, "if args.monte_carlo is not None and args.monte_carlo < 1:",
           "if args.monte_carlo is not None and args.monte_carlo < 0:")),
    fault("hit-table-bar-counts-muzzle", "the hit table's progress bar counts the muzzle row's shots too",
          (PY, "ProgressBar(args.monte_carlo * len(distances))", "ProgressBar(args.monte_carlo * (len(distances) + 1))")),
    fault("table-last-row-dropped", "the table stops one step short of --max-range",
          (PY, "distances = [i * step for i in range(count + 1)]", "distances = [i * step for i in range(count)]")),
    fault("zero-described-by-shot-look-angle", "the header says where the zero was made from the shot's look angle",
          (PY, "zero_look = _degrees(args.zero_look_angle)", "zero_look = _degrees(args.look_angle)")),
    fault("windage-dial-side-reversed", "the windage correction's side taken from the drift, not against it",
          (PY, "return correction(_negated(r[\"windage_angle\"]), angle, \"R\", \"L\")",
           "return correction(r[\"windage_angle\"], angle, \"R\", \"L\")")),
    # ---- The Dask runner (cluster.py) ------------------------------------------------------
    fault("cluster-target-center-dropped", "cluster.monte_carlo leaves target_center out of the chunks' call",
          (PY, "options = {\"target\": target, \"drag_factor\": drag_factor, \"target_center\": target_center}",
           "options = {\"target\": target, \"drag_factor\": drag_factor}")),
    fault("cluster-batch-keywords-dropped", "cluster.trajectories leaves its other keywords (zero=) out of the chunks' call",
          (PY, "               \"native\": native, **more}", "               \"native\": native}")),
    fault("cluster-variation-index-of-slice", "a chunk's failing variation named by its index in the slice, not in the call",
          (PY, "f\"variations[{int(m[1]) + start}]\"", "f\"variations[{int(m[1])}]\"")),
    fault("cluster-chunks-per-host", "the chunks cut for the cluster's hosts, not its task slots",
          (PY, "_pieces(n, sum(slots.values()), MIN_SAMPLES,", "_pieces(n, len(slots), MIN_SAMPLES,")),
    fault("cluster-stopped-chunk-left-flying", "a chunk that stops or fails stays counted as flying",
          (PY, "    try:\n        yield watch\n    finally:\n        with _flying_lock:\n            _flying.discard(key)\n",
           "    yield watch\n    with _flying_lock:\n        _flying.discard(key)\n")),
    fault("cluster-chunk-size-off-block", "a chunk_size that is no multiple of the Monte Carlo block accepted",
          (PY, "if chunk_size < 1 or chunk_size % align:", "if chunk_size < 1:")),
    fault("cluster-last-progress-missing", "the runner's last progress report (all done) left out",
          (PY, "            if progress is not None:\n                progress(done)\n",
           "            if progress is not None and pending:\n                progress(done)\n")),
    fault("cluster-cancel-only-on-ctrl-c", "only Ctrl-C cancels a run's tasks: a chunk's error or a progress exception leaves them running",
          (PY, "    except BaseException:\n        _cancel(client, stop, futures, run)\n",
           "    except KeyboardInterrupt:\n        _cancel(client, stop, futures, run)\n")),
    fault("cluster-cancel-without-stop", "cancelling a run leaves its flying chunks to run to their end",
          (PY, "    with contextlib.suppress(Exception):\n        stop.set()\n", "")),
    fault("cluster-chunk-end-inclusive", "each chunk's range ends one sample before the next chunk's start",
          (PY, "[(start, min(start + size, count)) for start in range(0, count, size)]",
           "[(start, min(start + size - 1, count)) for start in range(0, count, size)]")),
]

# Faults that no test catches, and why none should (filled in from the
# campaign's results).
LATER = "no test on this branch catches it yet; its test is on a branch not yet merged"
SURVIVORS = {
    "rk4-third-stage-position":
        "equivalent in effect: the third stage's position is off by h^2/4 times the "
        "acceleration (a few micro-feet), which reaches the slopes only through the air "
        "density's change with height (some 3e-5 per foot); the order tests see the full "
        "fourth order (ratio 16 per halving) with and without it, and no input of the "
        "engine makes the equations depend more on position.",
    # Kinds of fault found to pass the whole suite; the tests that catch
    # them come with another branch.
    "batch-stop-name-of-first-flight":
        f"{LATER} (no test checks the stop names of a native batch whose flights end in different ways).",
    "wind-direction-spread-without-wind":
        f"{LATER} (no test tries a wind-direction spread alone on a shot without wind).",
    "level-zero-keeps-shot-cant":
        f"{LATER} (no test compares a canted shot's zero with an upright one's).",
    "los-batch-progress-one-behind":
        f"{LATER} (no test checks the progress of trajectories(key='los_distance')).",
    "aimed-at-los-as-horizontal":
        f"{LATER} (no test checks the hold aimed_at gives an inclined shot).",
    "clicks-in-angle-unit":
        f"{LATER} (the click tests give the click in the unit of --angle-unit).",
    "wind-card-default-elevation":
        f"{LATER} (no test checks the wind card's holds where the barrel's elevation shows "
        "in them).",
    "interpreter-check-is-main":
        f"{LATER} (no test loads bind first into a sub-interpreter and calls it there).",
}

