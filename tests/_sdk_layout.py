"""Checks that the SDK's helpers of an installation point at files that
exist, run with that installation's interpreter and environment (a wheel
install, an editable one, the source tree with bind installed in place)."""

import json
import os
import subprocess

# Each helper, and a file that must be where it points.
SCRIPT = r"""
import json, subprocess, sys
import py_orbitalquarry_exts as p
cli = lambda flag: subprocess.run([sys.executable, "-m", "py_orbitalquarry_exts", flag],
                                  capture_output=True, text=True, check=True).stdout.split()
print(json.dumps({
    "get_include": p.get_include(), "get_library": p.get_library(),
    "get_cmake_dir": p.get_cmake_dir(), "get_pkgconfig_dir": p.get_pkgconfig_dir(),
    "--includes": cli("--includes")[0][2:], "--libs": cli("--libs")[0],
    "--cmakedir": cli("--cmakedir")[0], "--pkgconfigdir": cli("--pkgconfigdir")[0],
}))
"""
EXPECTED = {
    "get_include": "capi.h", "--includes": "capi.h",
    "get_library": "", "--libs": "",
    "get_cmake_dir": "py_orbitalquarry_extsConfig.cmake",
    "--cmakedir": "py_orbitalquarry_extsConfig.cmake",
    "get_pkgconfig_dir": "py_orbitalquarry_exts.pc",
    "--pkgconfigdir": "py_orbitalquarry_exts.pc",
}


def check_sdk_helpers(python, env):
    done = subprocess.run([python, "-c", SCRIPT], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    paths = json.loads(done.stdout)
    missing = {name: os.path.join(path, EXPECTED[name]) for name, path in paths.items()
               if not os.path.isfile(os.path.join(path, EXPECTED[name]) if EXPECTED[name]
                                     else path)}
    assert missing == {}, missing
    # The command line and the functions agree.
    for function, flag in (("get_include", "--includes"), ("get_library", "--libs"),
                           ("get_cmake_dir", "--cmakedir"), ("get_pkgconfig_dir", "--pkgconfigdir")):
        assert os.path.samefile(paths[function], paths[flag]), (function, paths)
    return paths
