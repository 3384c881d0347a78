"""A minimal trajectory engine on py_orbitalquarry_exts (see engine.cpp)."""

# bind first: _core needs bind's shared object when the loader maps it.
# Installed beside bind, its run path finds it; anywhere else (the package
# used in place, bind in another site-packages) the loader takes the one
# this import has already loaded.
import py_orbitalquarry_exts.bind  # noqa: F401

from ._core import drag, fly

__all__ = ["drag", "fly"]
