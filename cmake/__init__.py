"""Folder of the CMake package py_orbitalquarry_exts (installed next to bind;
scikit-build-core finds it through the package's `cmake.root` entry point)."""
