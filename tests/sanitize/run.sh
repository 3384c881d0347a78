#!/usr/bin/env bash
# The whole test suite against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the module and of the test module.
#
# The interpreter itself is the ordinary release build: the sanitizer
# runtimes are preloaded into it, and PYTHONMALLOC=malloc sends every Python
# allocation through the instrumented malloc so that out-of-bounds accesses
# and uses after free of Python objects are seen too.
#
# Leaks: LeakSanitizer runs once, at the end of the pytest session while the
# interpreter is still alive (tests/sanitize/lsan_session.py), not at process
# exit. At exit the interpreter deliberately leaves its own objects behind,
# and its release build has no frame pointers, so its allocation stacks are
# too short to be suppressed by name without also hiding ours. In the middle
# of a run everything the interpreter owns is still reachable, so whatever
# LeakSanitizer reports is unreachable memory: a native allocation or a
# Python object whose last reference was lost. lsan.supp lists the few
# known allocations of third-party code that are unreachable by design.
# Subprocesses started by tests inherit the sanitizers but skip the exit
# check (leak_check_at_exit=0).
#
# Usage: tests/sanitize/run.sh [pytest args...]
#   ASAN_VENV, ASAN_BUILD: venv and build directory (default build/asan/...)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${ASAN_BUILD:-build/asan}
VENV=${ASAN_VENV:-$BUILD/venv}
cd "$ROOT"

start=$(date +%s)
make --no-print-directory testmod engine VENV="$VENV" BUILD="$BUILD" \
    SKBUILD_ARGS="-Ccmake.define.TRELIX_SANITIZE=ON" \
    TESTMOD_ARGS="-DTRELIX_SANITIZE=ON" ENGINE_ARGS="-DTRELIX_SANITIZE=ON"
built=$(date +%s)

CXX=${CXX:-g++}
libasan=$("$CXX" -print-file-name=libasan.so)
libubsan=$("$CXX" -print-file-name=libubsan.so)
for lib in "$libasan" "$libubsan"; do
    [ -e "$lib" ] || { echo "sanitizer runtime not found: $lib" >&2; exit 1; }
done
# The module must really be the instrumented one.
so=$("$VENV/bin/python" -c 'import py_orbitalquarry_exts as p; print(p.get_library())')
if ! nm -D "$so" | grep __asan_init >/dev/null; then
    echo "$so is not built with AddressSanitizer" >&2
    exit 1
fi

# Reports go to files: a report written while pytest captures stderr would
# be lost when the sanitizer ends the process.
LOGS="$ROOT/$BUILD/sanitizer-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"

export TRELIX_SANITIZED=1
export TRELIX_TESTMOD_DIR="$ROOT/$BUILD/testmod"
# The example engine too, with the threads of its batch calls.
export TRELIX_ENGINE_DIR="$ROOT/$BUILD/engine"
export LD_PRELOAD="$libasan $libubsan"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="log_path=$LOGS/asan:detect_leaks=1:leak_check_at_exit=0:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitize/lsan.supp:print_suppressions=1:report_objects=1"
export UBSAN_OPTIONS="log_path=$LOGS/ubsan:print_stacktrace=1:halt_on_error=1"
export PYTHONPATH="$ROOT/tests/sanitize${PYTHONPATH:+:$PYTHONPATH}"
# Fewer repetitions per leak case: the sanitizers check every access
# anyway, and the interpreter runs several times slower here.
export TRELIX_LEAK_CALLS=${TRELIX_LEAK_CALLS:-2000}

# Tests that cannot run under the sanitizers. The allocator of
# AddressSanitizer ends the process on an allocation beyond its maximum size
# instead of letting operator new throw std::bad_alloc, so a test that
# provokes bad_alloc that way cannot run here.
DESELECT=(
    --deselect tests/test_wind_reader.py::test_reservation_failures_are_translated
)

# Fewer idle threads for LeakSanitizer to stop at the final check.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1

run_suite() {
    rm -rf "$LOGS"
    mkdir -p "$LOGS"
    status=0
    "$VENV/bin/python" tests/run_suite.py -q -p lsan_session "${DESELECT[@]}" "$@" || status=$?
}

run_suite "$@"
# LeakSanitizer's stop-the-world tracer itself occasionally crashes ("Tracer
# caught signal"), which ends the process without any finding. Only that
# case is run once more; any real report fails at once.
if [ $status -ne 0 ] && grep -l "Tracer caught signal" "$LOGS"/* >/dev/null 2>&1 &&
   ! grep -lE "ERROR: (AddressSanitizer|LeakSanitizer: detected)|runtime error" "$LOGS"/* >/dev/null 2>&1; then
    echo "LeakSanitizer's tracer crashed (no finding); running the suite once more"
    run_suite "$@"
fi
end=$(date +%s)
unset LD_PRELOAD
reports=$(find "$LOGS" -type f | sort)
if [ -n "$reports" ]; then
    for f in $reports; do
        echo "==== $f"
        cat "$f"
    done
    echo "sanitizer reports above ($(echo "$reports" | wc -l) files)"
    [ $status -ne 0 ] || status=1
fi
echo "sanitizer suite: build $((built - start)) s, tests $((end - built)) s, exit status $status"
exit $status
