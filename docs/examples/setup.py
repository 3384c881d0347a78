import py_orbitalquarry_exts as sdk
from setuptools import Extension, setup

setup(
    packages=[],
    ext_modules=[Extension(
        "my_engine._core", ["engine.cpp"],
        include_dirs=[sdk.get_include()],
        extra_compile_args=["-std=c++17"],
        extra_link_args=[sdk.get_library(),
                         "-Wl,-rpath,$ORIGIN/../py_orbitalquarry_exts"],
        language="c++",
    )],
)
