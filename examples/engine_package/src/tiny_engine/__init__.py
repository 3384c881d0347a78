"""A minimal trajectory engine on py_orbitalquarry_exts (see engine.cpp)."""

from ._core import drag

__all__ = ["drag"]
