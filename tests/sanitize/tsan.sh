#!/usr/bin/env bash
# The example engine's thread pool under ThreadSanitizer: the engine is
# built with -fsanitize=thread (build/tsan-engine) and runs a small
# workload (tsan_case.py) in the ordinary venv's interpreter, with the
# sanitizer runtime preloaded. The interpreter and bind are not
# instrumented: what is checked is the engine's own code (the pool, the
# batch and Monte Carlo bookkeeping, the lock hand-over of single calls).
# Part of CI (.ci/run); about half a minute with the build. Any report
# fails the run.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${TSAN_BUILD:-build/tsan-engine}
VENV=${VENV:-.venv}
cd "$ROOT"
case "$VENV" in /*) ;; *) VENV="$ROOT/$VENV" ;; esac

# BIND_BUILD: the build folder of bind's wheel (make's BUILD), when not build/.
make --no-print-directory install VENV="$VENV" ${BIND_BUILD:+BUILD="$BIND_BUILD"} >/dev/null
"$VENV/bin/cmake" -S engine -B "$BUILD" -G Ninja \
    -DPython_EXECUTABLE="$VENV/bin/python" \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -g -O1" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
"$VENV/bin/cmake" --build "$BUILD" >/dev/null

CXX=${CXX:-g++}
libtsan=$("$CXX" -print-file-name=libtsan.so)
[ -e "$libtsan" ] || { echo "ThreadSanitizer runtime not found: $libtsan" >&2; exit 1; }
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
LOGS="$BUILD/logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"
status=0
LD_PRELOAD="$libtsan" PYTHONMALLOC=malloc \
    TSAN_OPTIONS="log_path=$LOGS/tsan:report_signal_unsafe=0:halt_on_error=0" \
    PYTHONPATH="$BUILD" \
    "$VENV/bin/python" tests/sanitize/tsan_case.py || status=$?
if [ -n "$(find "$LOGS" -type f)" ]; then
    cat "$LOGS"/*
    echo "ThreadSanitizer reports above" >&2
    exit 1
fi
exit $status
