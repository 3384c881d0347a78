#!/usr/bin/env bash
# Memcheck run of the reader and core tests (too slow for CI: `make
# valgrind`).
#
# The module is built with debug information in its own venv and build
# directory; the interpreter runs with PYTHONMALLOC=malloc so that memcheck
# sees every Python allocation. Any invalid read or write, use of
# uninitialised memory, or definitely lost block fails the run with exit
# status 99 (the pytest status otherwise). The leak check sees the live
# interpreter (see valgrind_session.py), so no suppression of the
# interpreter's exit-time leaks is needed; valgrind.supp holds what remains
# to suppress in third-party code.
#
# Usage: tests/sanitize/valgrind.sh [pytest args...]   (default: the reader
#   and core test files)
#   VALGRIND_VENV, VALGRIND_BUILD: venv and build directory
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${VALGRIND_BUILD:-build/valgrind}
VENV=${VALGRIND_VENV:-$BUILD/venv}
cd "$ROOT"
command -v valgrind >/dev/null || { echo "valgrind not found (apt-get install valgrind)" >&2; exit 1; }

start=$(date +%s)
make --no-print-directory testmod VENV="$VENV" BUILD="$BUILD" \
    SKBUILD_ARGS="-Ccmake.build-type=RelWithDebInfo" \
    TESTMOD_ARGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo"
built=$(date +%s)

if [ $# -eq 0 ]; then
    set -- tests/test_config_atmo_readers.py tests/test_coriolis_reader.py \
        tests/test_wind_reader.py tests/test_shot_reader.py tests/test_converters.py \
        tests/test_interp_keys.py tests/test_error_layer.py tests/test_core_*.py \
        tests/test_hostile.py tests/test_threads.py
fi

VALGRIND=(valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite
    --show-leak-kinds=definite --error-exitcode=99 --num-callers=40
    --suppressions="$ROOT/tests/sanitize/valgrind.supp" --trace-children=no)

# The set-up must still see what it is for: 50 Python objects that nothing
# owns any more must be reported as definitely lost, and nothing else (a
# copy of an address left in a dead stack slot may keep one or two found).
probe=$(PYTHONMALLOC=malloc "${VALGRIND[@]}" "$VENV/bin/python" -c '
import ctypes, gc, os, sys
make = ctypes.pythonapi.PyFloat_FromDouble
make.restype = ctypes.c_size_t
make.argtypes = [ctypes.c_double]
addresses = [make(12345.678 + i) for i in range(50)]
del addresses
gc.collect()
sys.stdout.flush()
os._exit(0)' 2>&1) && probe_status=0 || probe_status=$?
lost=$(grep -oP 'definitely lost: [0-9,]+ bytes in \K[0-9,]+' <<<"$probe" | tr -d , || true)
if [ $probe_status -ne 99 ] || [ -z "$lost" ] || [ "$lost" -lt 45 ] || [ "$lost" -gt 50 ]; then
    echo "$probe" | grep -E "definitely lost|ERROR SUMMARY" >&2
    echo "valgrind probe: the deliberate leak was not reported as expected" >&2
    exit 1
fi
probed=$(date +%s)

LOG="$ROOT/$BUILD/memcheck.log"
export TRELIX_TESTMOD_DIR="$ROOT/$BUILD/testmod"
export TRELIX_VALGRIND=1
export PYTHONMALLOC=malloc
export PYTHONPATH="$ROOT/tests/sanitize${PYTHONPATH:+:$PYTHONPATH}"
# Fewer generated cases: every one runs some 30 times slower here.
export TRELIX_HOSTILE_EXAMPLES=${TRELIX_HOSTILE_EXAMPLES:-30}

# operator new cannot throw under valgrind (it aborts the process), so the
# test that provokes std::bad_alloc with a huge reservation cannot run.
status=0
"${VALGRIND[@]}" --log-file="$LOG" "$VENV/bin/python" -m pytest -q -p valgrind_session -p no:cacheprovider \
    --deselect tests/test_wind_reader.py::test_reservation_failures_are_translated \
    "$@" || status=$?
end=$(date +%s)

grep -E "ERROR SUMMARY|definitely lost|Invalid (read|write)" "$LOG" || true
echo "valgrind: build $((built - start)) s, probe $((probed - built)) s, tests $((end - probed)) s, exit status $status (log: $LOG)"
exit $status
