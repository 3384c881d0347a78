"""Native extensions of py_orbitalquarry.

`py_orbitalquarry_exts.bind` publishes the native ballistics core to
trajectory engines through its `__pyx_capi__` table. Engine builds need
two things from this package:

- `get_include()`: the folder with the public headers (core records,
  logging, the C-API types and `trelix_import_capi()`);
- `get_library()`: the path of the `bind` shared object to link against.

`get_cmake_dir()` gives the folder of a CMake package that wraps both
(`find_package(py_orbitalquarry_exts CONFIG)`, `trelix_add_engine()`).
"""

import importlib.machinery
import os

__all__ = ["get_cmake_dir", "get_include", "get_library"]

_HERE = os.path.dirname(os.path.abspath(__file__))


def get_include():
    """Folder of the public C++ headers."""
    return os.path.join(_HERE, "include")


def get_library():
    """Path of the `bind` shared object (link engines against it)."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = os.path.join(_HERE, "bind" + suffix)
        if os.path.exists(candidate):
            return candidate
    raise FileNotFoundError("py_orbitalquarry_exts.bind is not built in " + _HERE)


def get_cmake_dir():
    """Folder of py_orbitalquarry_extsConfig.cmake (set it as
    `py_orbitalquarry_exts_DIR`, or pass it in `CMAKE_PREFIX_PATH`)."""
    return os.path.join(_HERE, "cmake")
