"""Builds (when needed) and imports the example engine `trelix_example_engine`.

The engine is an ordinary CMake project (this folder) built against the
installed py_orbitalquarry_exts. `load_engine()` configures it once per
build folder, runs the (incremental) build on every call, so that a
reinstalled package relinks it, and imports the module from that folder.
"""

import importlib
import os
import shutil
import subprocess
import sys

SOURCE_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(SOURCE_DIR)
DEFAULT_BUILD_DIR = os.path.join(REPO_DIR, "build", "engine")
MODULE_NAME = "trelix_example_engine"


class EngineBuildError(RuntimeError):
    """The engine could not be configured or built."""


def _tool(name):
    # Prefer the tools installed next to this interpreter (the venv's cmake
    # and ninja from requirements-dev.txt), then PATH.
    here = os.path.join(os.path.dirname(sys.executable), name)
    if os.path.isfile(here) and os.access(here, os.X_OK):
        return here
    return shutil.which(name)


def _cached_python(build_dir):
    cache = os.path.join(build_dir, "CMakeCache.txt")
    try:
        with open(cache, encoding="utf-8", errors="replace") as handle:
            for line in handle:
                if line.startswith("Python_EXECUTABLE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        return None
    return ""


def _run(command, what):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        output = (result.stdout + result.stderr).strip().splitlines()
        tail = "\n".join(output[-30:])
        raise EngineBuildError(f"{what} failed ({' '.join(command)}):\n{tail}")


def build_engine(build_dir=None, announce=None):
    """Configures (first time, or for another interpreter) and builds the
    engine in `build_dir`; returns the folder. `announce(text)` is told
    before a first configuration. Raises EngineBuildError."""
    build_dir = os.path.abspath(build_dir or os.environ.get("TRELIX_ENGINE_DIR") or DEFAULT_BUILD_DIR)
    cmake = _tool("cmake")
    if cmake is None:
        raise EngineBuildError(
            "cmake was not found; install the build tools (pip install cmake ninja) "
            "or point TRELIX_ENGINE_DIR at a built engine"
        )
    python = os.path.abspath(sys.executable)
    cached = _cached_python(build_dir)
    if cached is None or os.path.abspath(cached) != python:
        if announce is not None:
            announce(f"building the example engine in {build_dir} ...")
        command = [cmake, "-S", SOURCE_DIR, "-B", build_dir, f"-DPython_EXECUTABLE={python}"]
        ninja = _tool("ninja")
        if cached is None and ninja is not None:
            command += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
        _run(command, "configuring the example engine")
    _run([cmake, "--build", build_dir], "building the example engine")
    return build_dir


def _built_module(build_dir):
    for name in sorted(os.listdir(build_dir)) if os.path.isdir(build_dir) else ():
        if name.startswith(MODULE_NAME + ".") and name.endswith(".so"):
            return name
    return None


def load_engine(build_dir=None, announce=None):
    """The imported engine module, built first where cmake is available."""
    if MODULE_NAME in sys.modules:
        return sys.modules[MODULE_NAME]
    folder = os.path.abspath(build_dir or os.environ.get("TRELIX_ENGINE_DIR") or DEFAULT_BUILD_DIR)
    try:
        build_engine(folder, announce)
    except EngineBuildError:
        # A prebuilt engine without build tools still serves.
        if _tool("cmake") is not None or _built_module(folder) is None:
            raise
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return importlib.import_module(MODULE_NAME)
