#!/usr/bin/env bash
# The engine's threads under ThreadSanitizer: trelix-engine is built with
# -Ccmake.define.TRELIX_TSAN=ON (build folder build/tsan-engine/build) and
# installed on its own into build/tsan-engine/site, beside a link to the
# venv's bind (where the engine's run path looks for it), and runs a small
# workload (tsan_case.py) in the ordinary venv's interpreter, with the
# sanitizer runtime preloaded. The interpreter and bind are not
# instrumented: what is checked is the engine's own code (the threads, the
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
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
SITE="$BUILD/site"
"$VENV/bin/python" -m pip install -q --no-deps --no-build-isolation --upgrade --target "$SITE" \
    -Cbuild-dir="$BUILD/build" -Ccmake.define.TRELIX_TSAN=ON ./engine
platlib=$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
ln -sfn "$platlib/py_orbitalquarry_exts" "$SITE/py_orbitalquarry_exts"
if ! nm -D "$SITE"/trelix_engine/_native.*.so | grep __tsan_init >/dev/null; then
    echo "the engine in $SITE is not built with ThreadSanitizer" >&2
    exit 1
fi

CXX=${CXX:-g++}
libtsan=$("$CXX" -print-file-name=libtsan.so)
[ -e "$libtsan" ] || { echo "ThreadSanitizer runtime not found: $libtsan" >&2; exit 1; }
LOGS="$BUILD/logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"
status=0
LD_PRELOAD="$libtsan" PYTHONMALLOC=malloc \
    TSAN_OPTIONS="log_path=$LOGS/tsan:report_signal_unsafe=0:halt_on_error=0:suppressions=$ROOT/tests/sanitize/tsan.supp" \
    PYTHONPATH="$SITE" \
    "$VENV/bin/python" tests/sanitize/tsan_case.py || status=$?
if [ -n "$(find "$LOGS" -type f)" ]; then
    cat "$LOGS"/*
    echo "ThreadSanitizer reports above" >&2
    exit 1
fi
exit $status
