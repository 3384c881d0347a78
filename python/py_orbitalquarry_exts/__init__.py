"""Native extensions of py_orbitalquarry.

`py_orbitalquarry_exts.bind` publishes the native ballistics core to
trajectory engines through its `__pyx_capi__` table. Engine builds find
what they need next to the installed `bind`:

- `get_include()`: the folder with the public C++ headers (core records,
  logging, the C-API types and `trelix_import_capi()`);
- `get_library()`: the path of the `bind` shared object to link against;
- `get_cmake_dir()`: the folder of the CMake package
  (`find_package(py_orbitalquarry_exts CONFIG)`, `trelix_add_engine()`);
- `get_pkgconfig_dir()`: the folder of `py_orbitalquarry_exts.pc`.

`python -m py_orbitalquarry_exts --help` prints the same for build scripts.
"""

import importlib.util
import os

__all__ = ["__version__", "get_cmake_dir", "get_include", "get_library", "get_pkgconfig_dir"]

# Declared for type checkers; set by __getattr__ below on first use.
__version__: str


def __getattr__(name: str) -> str:
    # __version__ is read when first asked for: importing importlib.metadata
    # costs an engine's every start tens of milliseconds.
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib.metadata

    try:
        version = importlib.metadata.version("py_orbitalquarry_exts")
    except importlib.metadata.PackageNotFoundError:  # imported from a checkout, not installed
        version = "0+unknown"
    globals()["__version__"] = version
    return version


def get_library() -> str:
    """Path of the `bind` shared object (link engines against it).

    Found through the import system without importing `bind`, so that it
    holds wherever the installation put the module (a regular install, or an
    editable one whose Python files stay in the source tree)."""
    spec = importlib.util.find_spec(__name__ + ".bind")
    if spec is None or not spec.origin or not os.path.isfile(spec.origin):
        raise FileNotFoundError(
            "py_orbitalquarry_exts.bind is not built or not installed "
            "(pip install py_orbitalquarry_exts, or pip install . in its checkout)"
        )
    return spec.origin


def _installed(*parts: str) -> str:
    return os.path.join(os.path.dirname(get_library()), *parts)


def get_include() -> str:
    """Folder of the public C++ headers (installed next to `bind`)."""
    return _installed("include")


def get_cmake_dir() -> str:
    """Folder of py_orbitalquarry_extsConfig.cmake (set it as
    `py_orbitalquarry_exts_DIR`, or pass it in `CMAKE_PREFIX_PATH`)."""
    return _installed("cmake")


def get_pkgconfig_dir() -> str:
    """Folder of py_orbitalquarry_exts.pc (add it to `PKG_CONFIG_PATH`)."""
    return _installed("pkgconfig")
